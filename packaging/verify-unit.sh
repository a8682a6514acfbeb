#!/usr/bin/env bash
# Checks the service's systemd units with systemd-analyze: verify must say nothing (an unknown
# key or a bad value is only a warning to systemd, and fails here), and the exposure score of
# each one's sandbox must stay at or below 2.0 of 10. A template unit (name@.service) is
# checked as its instance name@8642.service.
#   packaging/verify-unit.sh [--binary BINARY] UNIT...
# BINARY stands in for /usr/bin/tarnvale-server, for a build tree where it is not installed;
# without it the man page is looked up too, as on an installed machine.
set -euo pipefail
binary=""
if [ "${1:-}" = --binary ]; then
    binary=${2:?binary}
    shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [--binary BINARY] UNIT..." >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
for unit in "$@"; do
    name=$(basename "$unit")
    copy=$tmp/$name
    man=yes
    if [ -n "$binary" ]; then
        sed "s|/usr/bin/tarnvale-server|$binary|g" "$unit" >"$copy"
        man=no
    else
        cp "$unit" "$copy"
    fi
    checked=$tmp/${name/@./@8642.}
    if ! out=$(systemd-analyze verify --man="$man" "$checked" 2>&1) || [ -n "$out" ]; then
        printf '%s: systemd-analyze verify:\n%s\n' "$name" "$out" >&2
        status=1
        continue
    fi
    # The score's line, with its figure, whether it passes or not.
    if ! systemd-analyze security --offline=true --threshold=20 "$checked" | tail -n 1; then
        status=1
    fi
done
exit "$status"
