#!/usr/bin/env bash
# Checks the service's systemd unit with systemd-analyze: verify must say nothing (an unknown
# key or a bad value is only a warning to systemd, and fails here), and the exposure score of
# its sandbox must stay at or below 2.0 of 10.
#   packaging/verify-unit.sh UNIT [BINARY]
# BINARY stands in for /usr/bin/tarnvale-server, for a build tree where it is not installed;
# without it the man page is looked up too, as on an installed machine.
set -euo pipefail
unit=${1:?unit file}
binary=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
copy=$tmp/tarnvale-server.service
man=yes
if [ -n "$binary" ]; then
    sed "s|/usr/bin/tarnvale-server|$binary|g" "$unit" >"$copy"
    man=no
else
    cp "$unit" "$copy"
fi
out=$(systemd-analyze verify --man="$man" "$copy" 2>&1) || { printf '%s\n' "$out" >&2; exit 1; }
if [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    exit 1
fi
systemd-analyze security --offline=true --threshold=20 "$copy" | tail -n 1
