#!/usr/bin/env bash
# Installs what building, running and testing Tarnvale needs on Debian 12 (bookworm).
# Run as root, or with sudo available. Safe to run again.
set -euo pipefail

packages=(
    # client
    g++ cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
    fonts-dejavu-core
    # the SHA-256 of downloads (libcrypto)
    libssl-dev
    # catalogue service
    libmicrohttpd-dev libsqlite3-dev sqlite3 libpq-dev libsystemd-dev
    # its PostgreSQL store's tests start a throwaway server (the client programs too)
    postgresql
    # fuzzers (tests/fuzz/run.sh)
    clang-14 libclang-rt-14-dev
    # the style gates (scripts/style.sh): clang-tidy brings run-clang-tidy
    clang-format clang-tidy
    # screenshots, benchmarks
    xvfb xdotool imagemagick openbox x11-utils wrk nginx-light curl time strace
    # the folder-dependency check, the screenshots' demo service
    python3
    # the screen-reader check (tests/a11y): a session bus, the accessibility bus, pyatspi
    dbus at-spi2-core python3-pyatspi
    # the moderators' sudo rule and its test (tests/server/sudo_rule.sh)
    sudo
    # packages and their checks (systemd-analyze checks the service's unit)
    dpkg-dev file lintian desktop-file-utils appstream systemd
    # the service package's logrotate file, checked with logrotate -d
    logrotate
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
