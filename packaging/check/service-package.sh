#!/usr/bin/env bash
# Checks the tarnvale-server package on this machine as an operator meets it, without systemd
# running: dpkg runs the maintainer scripts with stand-ins on PATH that record every call
# (deb-systemd-helper, deb-systemd-invoke, invoke-rc.d and systemctl); the first two then do
# their real work, and systemctl is packaging/check/fake-systemctl, which leaves the unit files
# to the real systemctl and runs the units itself, waiting for their READY=1. In a mount
# namespace of the check's own, /run/systemd/system exists (systemd "runs") and policy-rc.d
# allows every action.
#   1. A first installation: the user and group tarnvale, the catalogue folder (0750), the
#      conffiles; the logrotate file valid (logrotate -d); the unit neither enabled nor started.
#   2. The operator lays out a catalogue, sets --listen in /etc/default/tarnvale-server (an
#      option that the unit's command line must not hold too), enables and starts the service
#      and an instance of the template. www-data cannot read the catalogue; once in the group
#      tarnvale, as the README says, it reads a list but not the database, and nginx with the
#      README's own configuration serves the list and passes a report to the service.
#   3. An upgrade with both running: each is restarted, and runs the new program file, not the
#      deleted old one; the operator's conffile is kept.
#   4. Removal: both stopped, the unit masked, the catalogue kept. A reinstallation unmasks it
#      and starts it again.
#   5. Purge with debconf's answer "keep" (the default): the enable link, its state and the
#      conffiles are gone, the catalogue folder is left as it was.
#   6. A first installation with the operator's preset "enable", beside the kept catalogue:
#      enabled and started, serving it. Purge with the answer "delete": the catalogue is gone.
#   Answers are given as an operator preseeds them, with debconf-set-selections.
# invoke-rc.d is never called: the package has no init script.
#   packaging/check/service-package.sh PACKAGE.deb
# The upgrade comes from the same package repacked with a lower version. Needs root, and
# refuses to run when tarnvale-server is installed or /var/lib/tarnvale exists, as it purges
# the package and that folder.
set -euo pipefail

deb=$(realpath "${1:?the tarnvale-server package}")
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[ "$(id -u)" = 0 ] || fail "needs root: it installs the package"
if [ -z "${TARNVALE_CHECK_NAMESPACE:-}" ]; then
    if [[ "$(dpkg-query -W -f='${Status}' tarnvale-server 2>/dev/null)" == *" installed" ]] ||
        [ -e /var/lib/tarnvale ]; then
        fail "tarnvale-server is installed or /var/lib/tarnvale exists; this check purges both"
    fi
    # In a mount namespace of its own, so that what it mounts below is seen by nothing else.
    exec unshare --mount --propagation private env TARNVALE_CHECK_NAMESPACE=1 bash "$0" "$@"
fi

source "$here/../../tests/server/loopback.sh"
for tool in dpkg-deb nginx curl runuser python3 unshare logrotate debconf-set-selections; do
    command -v "$tool" >/dev/null || fail "needs $tool (scripts/setup.sh installs it)"
done

tmp=$(mktemp -d)
chmod 755 "$tmp" # nginx's workers read their configuration's folders
export FAKE_SYSTEMD_STATE=$tmp/systemd
mkdir "$FAKE_SYSTEMD_STATE"
calls=$FAKE_SYSTEMD_STATE/calls
touch "$calls"
stubs=$tmp/bin
mkdir "$stubs"
cp "$here/fake-systemctl" "$stubs/systemctl"
for tool in deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"$FAKE_SYSTEMD_STATE/calls"\nexec /usr/bin/%s "$@"\n' \
        "$tool" "$tool" >"$stubs/$tool"
done
printf '#!/bin/sh\necho "invoke-rc.d $*" >>"$FAKE_SYSTEMD_STATE/calls"\nexit 1\n' \
    >"$stubs/invoke-rc.d"
chmod 755 "$stubs"/*
systemctl=("$stubs/systemctl")
# The scripts start and stop units only where systemd runs (/run/systemd/system exists), and
# deb-systemd-invoke only what /usr/sbin/policy-rc.d allows (a container's may forbid
# everything): in this namespace, that folder is made, and a policy-rc.d that allows all and
# records its calls stands in for the machine's.
if [ ! -d /run/systemd/system ]; then
    mkdir -p /run/systemd
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd
    mkdir /run/systemd/system
fi
if [ -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\necho "policy-rc.d $*" >>"$FAKE_SYSTEMD_STATE/calls"\nexit 0\n' \
        >"$stubs/policy-rc.d"
    chmod 755 "$stubs/policy-rc.d"
    mount --bind "$stubs/policy-rc.d" /usr/sbin/policy-rc.d
fi

preset=/etc/systemd/system-preset/90-tarnvale-server.preset
preset_folder_made=no
[ -d "$(dirname "$preset")" ] || preset_folder_made=yes
wants=/etc/systemd/system/multi-user.target.wants/tarnvale-server.service
added_to_group=no
# The answer to the purge's question, as an operator preseeds it: true deletes the catalogue.
purge_answer() {
    echo "tarnvale-server tarnvale-server/purge-catalogue boolean $1" | debconf-set-selections
}
cleanup() {
    set +e
    [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")"
    "${systemctl[@]}" stop 'tarnvale-server*' >/dev/null 2>&1
    # This check made /var/lib/tarnvale (it refuses to run when it exists): it goes too.
    purge_answer true 2>/dev/null
    PATH=$stubs:$PATH DEBIAN_FRONTEND=noninteractive dpkg --purge tarnvale-server >/dev/null 2>&1
    rm -rf /var/lib/tarnvale
    [ "$added_to_group" = yes ] && gpasswd -d www-data tarnvale >/dev/null
    rm -f "$preset"
    [ "$preset_folder_made" = no ] || rmdir "$(dirname "$preset")" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

# Runs dpkg with the stand-ins first on PATH, as apt would run it. The calls it made are those
# recorded since.
package() {
    mark=$(wc -l <"$calls")
    PATH=$stubs:$PATH DEBIAN_FRONTEND=noninteractive dpkg "$@" >"$tmp/dpkg.out" 2>&1 ||
        { cat "$tmp/dpkg.out" >&2; fail "dpkg $*"; }
}
recent() { tail -n "+$((mark + 1))" "$calls"; }
expect_call() { grep -q -x -F -- "$1" <(recent) || { recent >&2; fail "no call: $1"; }; }
expect_no_call() { ! grep -q -x -F -- "$1" <(recent) || { recent >&2; fail "called: $1"; }; }
main_pid() { cat "$FAKE_SYSTEMD_STATE/$1.pid"; }
running() { "${systemctl[@]}" --quiet is-active "$1"; }
# The body of a GET, or nothing with a failure status.
get() { curl -s -f --max-time 10 "$1"; }

# The older version, for the upgrade: this package with its version lowered.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$tmp/older"
sed -i "s/^Version: .*/Version: ${version}~older1/" "$tmp/older/DEBIAN/control"
dpkg-deb --root-owner-group -b "$tmp/older" "$tmp/older.deb" >/dev/null
rm -rf "$tmp/older"

read -r port instance_port nginx_port < <(loopback_free_ports 3 | xargs)
[ -n "$nginx_port" ] || fail "no free ports"

echo "-- first installation"
package -i "$tmp/older.deb"
user=$(getent passwd tarnvale) || fail "no user tarnvale"
uid=$(echo "$user" | cut -d: -f3)
[ "$uid" -lt 1000 ] || fail "tarnvale is no system user: $user"
getent group tarnvale >/dev/null || fail "no group tarnvale"
[ "$(stat -c '%a %U %G' /var/lib/tarnvale)" = "750 tarnvale tarnvale" ] ||
    fail "/var/lib/tarnvale: $(stat -c '%a %U %G' /var/lib/tarnvale)"
grep -q '^ /etc/default/tarnvale-server ' <(dpkg-query -W -f='${Conffiles}\n' tarnvale-server) ||
    fail "/etc/default/tarnvale-server is no conffile"
logrotated=/etc/logrotate.d/tarnvale-server
grep -q "^ $logrotated " <(dpkg-query -W -f='${Conffiles}\n' tarnvale-server) ||
    fail "$logrotated is no conffile"
logrotate -d -s "$tmp/logrotate.state" "$logrotated" >"$tmp/logrotate.out" 2>&1 ||
    { cat "$tmp/logrotate.out" >&2; fail "logrotate -d refuses $logrotated"; }
grep -q "try-reload-or-restart tarnvale-server.service" "$logrotated" ||
    fail "$logrotated does not signal the service after a rotation"
[ ! -e "$wants" ] || fail "enabled without being asked"
expect_no_call "systemctl --quiet --system start tarnvale-server.service"
running tarnvale-server.service && fail "started without being asked"

echo "-- the operator's catalogue, options and start"
admin() { runuser -u tarnvale -- sh -c 'cd /var/lib/tarnvale && umask 027 && exec /usr/bin/tarnvale-server "$@"' tarnvale-admin "$@"; }
admin demo /var/lib/tarnvale >/dev/null
sed -i "s|^TARNVALE_OPTIONS=.*|TARNVALE_OPTIONS=\"--listen 127.0.0.1:$port --trusted-proxy 127.0.0.1 --per-address 1000\"|" \
    /etc/default/tarnvale-server
"${systemctl[@]}" enable --now tarnvale-server >/dev/null 2>&1 ||
    { cat "$FAKE_SYSTEMD_STATE"/tarnvale-server.service.log >&2; fail "the service did not start"; }
[ -L "$wants" ] || fail "systemctl enable made no link"
"${systemctl[@]}" start "tarnvale-server@$instance_port" ||
    { cat "$FAKE_SYSTEMD_STATE"/tarnvale-server@*.log >&2; fail "the instance did not start"; }
maps=$(cat /var/lib/tarnvale/tarnvale/maps.txt)
[ "$(get "http://127.0.0.1:$port/tarnvale/maps.txt")" = "$maps" ] || fail "the service serves no list"
[ "$(get "http://127.0.0.1:$instance_port/tarnvale/maps.txt")" = "$maps" ] ||
    fail "the instance serves no list"
[ "$(stat -c '%a %U' /var/lib/tarnvale/tarnvale.sqlite)" = "600 tarnvale" ] ||
    fail "the database: $(stat -c '%a %U' /var/lib/tarnvale/tarnvale.sqlite)"

echo "-- www-data and nginx"
list=/var/lib/tarnvale/tarnvale/maps.txt
! runuser -u www-data -- cat "$list" >/dev/null 2>&1 || fail "www-data reads the catalogue outside the group"
[[ " $(id -nG www-data) " == *" tarnvale "* ]] || { adduser --quiet www-data tarnvale && added_to_group=yes; }
[ "$(runuser -u www-data -- cat "$list")" = "$maps" ] || fail "www-data cannot read $list"
! runuser -u www-data -- cat /var/lib/tarnvale/tarnvale.sqlite >/dev/null 2>&1 ||
    fail "www-data reads the database"
# The README's nginx example as installed, on free ports.
# awk reads to the end: leaving early would end zcat with SIGPIPE, a failure under pipefail.
site=$(zcat /usr/share/doc/tarnvale-server/README.md.gz |
    awk '/^## Serving the same folder with nginx/ {s=1} s && /^```nginx/ {b=1; next} b && /^```/ {b=0; s=0} b')
grep -q '^    root /var/lib/tarnvale;' <<<"$site" || fail "the README's nginx example has another root"
mkdir "$tmp/nginx"
chown www-data "$tmp/nginx"
cat >"$tmp/nginx.conf" <<CONF
user www-data;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
$(nginx_temp_paths "$tmp/nginx")
$(sed -e "s|listen 80;|listen 127.0.0.1:$nginx_port;|" -e "s|127.0.0.1:8642|127.0.0.1:$port|" <<<"$site")
}
CONF
nginx -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" || fail "nginx did not start"
for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
    sleep 0.1
done
[ "$(get "http://127.0.0.1:$nginx_port/tarnvale/maps.txt")" = "$maps" ] ||
    { cat "$tmp/nginx-error.log" >&2; fail "nginx does not serve the list"; }
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$nginx_port/tarnvale.sqlite")
[ "$status" = 404 ] || fail "nginx answers $status for the database"
reply=$(curl -s -f --max-time 10 -d 'action=badmod&version=Full&mod=Snowy%20Gulch' \
    "http://127.0.0.1:$nginx_port/tarnvale/request.php") || fail "no report through nginx"
[[ "$(admin reports --json)" == *'"Snowy Gulch"'* ]] || fail "the report through nginx was not stored ($reply)"
kill "$(cat "$tmp/nginx.pid")"
rm -f "$tmp/nginx.pid"

echo "-- upgrade with the service and an instance running"
old_pids="$(main_pid tarnvale-server.service) $(main_pid "tarnvale-server@$instance_port.service")"
package -i "$deb"
expect_call "systemctl --quiet --system restart tarnvale-server.service"
expect_call "systemctl try-restart tarnvale-server@*.service"
binary=$(stat -c %i /usr/bin/tarnvale-server)
for unit in tarnvale-server.service "tarnvale-server@$instance_port.service"; do
    pid=$(main_pid "$unit")
    running "$unit" || fail "$unit does not run after the upgrade"
    case " $old_pids " in *" $pid "*) fail "$unit was not restarted" ;; esac
    exe=$(readlink "/proc/$pid/exe")
    [ "$exe" = /usr/bin/tarnvale-server ] || fail "$unit runs $exe"
    [ "$(stat -L -c %i "/proc/$pid/exe")" = "$binary" ] || fail "$unit runs another file"
done
grep -q -- "--listen 127.0.0.1:$port" /etc/default/tarnvale-server || fail "the conffile was replaced"
[ "$(get "http://127.0.0.1:$port/tarnvale/maps.txt")" = "$maps" ] || fail "no list after the upgrade"

echo "-- removal"
package -r tarnvale-server
expect_call "systemctl stop tarnvale-server.service tarnvale-server@*.service"
running tarnvale-server.service && fail "the service still runs"
running "tarnvale-server@$instance_port.service" && fail "the instance still runs"
[ "$(readlink /etc/systemd/system/tarnvale-server.service)" = /dev/null ] || fail "not masked"
[ -f "$list" ] || fail "the catalogue went with the removal"
package -i "$deb"
[ ! -L /etc/systemd/system/tarnvale-server.service ] || fail "still masked after reinstalling"
running tarnvale-server.service || fail "not started again after reinstalling"

echo "-- purge, keeping the catalogue"
# Stopped first, so that the database's bytes are final (a stop checkpoints it).
"${systemctl[@]}" stop tarnvale-server.service
database=$(sha256sum </var/lib/tarnvale/tarnvale.sqlite)
purge_answer false
package -P tarnvale-server
for gone in "$wants" /etc/systemd/system/tarnvale-server.service /etc/default/tarnvale-server \
    "$logrotated" /var/lib/systemd/deb-systemd-helper-enabled/tarnvale-server.service.dsh-also; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "$gone is left after the purge"
done
running tarnvale-server.service && fail "the service runs after the purge"
[ "$(cat "$list")" = "$maps" ] || fail "the purge answered \"keep\" took the lists"
[ "$(sha256sum </var/lib/tarnvale/tarnvale.sqlite)" = "$database" ] ||
    fail "the purge answered \"keep\" changed the database"
# The answer went with the package.
! debconf-show tarnvale-server 2>/dev/null | grep -q purge-catalogue ||
    fail "the purge left its debconf answer"

echo "-- first installation with the operator's preset"
# The options written before installing too, kept by dpkg, so that the service it starts
# takes a free port.
mkdir -p "$(dirname "$preset")"
echo 'enable tarnvale-server.service' >"$preset"
echo "TARNVALE_OPTIONS=\"--listen 127.0.0.1:$port\"" >/etc/default/tarnvale-server
package --force-confdef --force-confold -i "$deb"
[ -L "$wants" ] || fail "not enabled although the preset asks"
expect_call "systemctl --quiet --system start tarnvale-server.service"
[ "$(get "http://127.0.0.1:$port/tarnvale/maps.txt")" = "$maps" ] ||
    fail "the kept catalogue is not served after installing again"

echo "-- purge, deleting the catalogue"
purge_answer true
package -P tarnvale-server
[ ! -e /var/lib/tarnvale ] || fail "the purge answered \"delete\" left /var/lib/tarnvale"
! grep -q '^invoke-rc.d' "$calls" || fail "invoke-rc.d was called"
echo "maintainer scripts, units and layout: all checks passed"
