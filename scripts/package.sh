#!/usr/bin/env bash
# Builds the Debian packages "tarnvale" and "tarnvale-server" from the Release tree in build/,
# checks them with lintian (errors fail, warnings are printed), then installs them on this
# machine:
#   - tarnvale-server through its maintainer scripts, without systemd running: install,
#     upgrade with the service running, remove, purge, the layout nginx reads as www-data
#     (packaging/check/service-package.sh);
#   - both with apt, then runs the installed programs once: tarnvale-server --version, its
#     units checked by systemd-analyze, and tarnvale started offscreen for a few seconds with a
#     temporary home folder, where its settings file must appear.
# The packages are purged again at the end unless KEEP_INSTALLED=1.
#   bash scripts/package.sh            (after scripts/test.sh, or on its own)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target tarnvale tarnvale-server tarnvale-data
rm -f build/tarnvale*.deb
(cd build && cpack -G DEB)
debs=(build/tarnvale_*.deb build/tarnvale-server_*.deb)

echo "== desktop-file-validate, appstreamcli"
desktop-file-validate build/packaging/*.desktop
appstreamcli validate --no-net build/packaging/*.metainfo.xml

echo "== lintian"
# On CI it runs as root, which lintian only remarks on.
lintian --fail-on error "${debs[@]}"

echo "== tarnvale-server's maintainer scripts, units and layout"
$sudo bash packaging/check/service-package.sh build/tarnvale-server_*.deb

echo "== install"
installed=0
# The purge deletes the catalogue folder only when asked to (debconf): asked, when this
# installation made it.
catalogue_was_there=no
[ ! -e /var/lib/tarnvale ] || catalogue_was_there=yes
cleanup() {
    if [ "$installed" = 1 ] && [ "${KEEP_INSTALLED:-0}" != 1 ]; then
        if [ "$catalogue_was_there" = no ]; then
            echo "tarnvale-server tarnvale-server/purge-catalogue boolean true" |
                $sudo debconf-set-selections
        fi
        DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y tarnvale tarnvale-server >/dev/null
    fi
    [ -z "${home:-}" ] || rm -rf "$home"
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
    "${debs[@]/#/./}" >/dev/null
installed=1

echo "== installed tarnvale-server --version"
/usr/bin/tarnvale-server --version

echo "== installed units: systemd-analyze verify and security"
bash packaging/verify-unit.sh /lib/systemd/system/tarnvale-server.service \
    /lib/systemd/system/tarnvale-server@.service

echo "== installed tarnvale, offscreen"
home=$(mktemp -d)
status=0
env -u XDG_CONFIG_HOME HOME="$home" QT_QPA_PLATFORM=offscreen timeout 5 /usr/bin/tarnvale || status=$?
# 124: still running when the time was up, which is what a good start looks like.
if [ "$status" != 124 ]; then
    echo "the installed tarnvale ended early with status $status" >&2
    exit 1
fi
if [ ! -f "$home/.config/Tarnvale/settings" ]; then
    echo "the installed tarnvale did not create ~/.config/Tarnvale/settings" >&2
    exit 1
fi
echo "started; settings file: $(cat "$home/.config/Tarnvale/settings")"
