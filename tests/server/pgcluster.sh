#!/usr/bin/env bash
# A throwaway PostgreSQL server for the service's tests.
#   pgcluster.sh start STATE   initdb into a new temporary folder, start the server on a free
#                              loopback port (its unix socket in that folder too) and write
#                              STATE/url (a superuser's URL with its password) and STATE/dir
#   pgcluster.sh stop STATE    stop it and remove the folder and STATE
#   pgcluster.sh crash STATE   kill the server's processes at once (SIGKILL), as a crash would
#   pgcluster.sh restart STATE start it again on the same port (recovering after a crash)
# As root the server runs as the postgres user, which initdb needs. It syncs its writes as a
# production server does (fsync on). A server that cannot be found or started is a failure.
set -euo pipefail
source "$(dirname "$0")/loopback.sh"

command=${1:?start or stop}
state=${2:?state folder}

bindir=${TARNVALE_PG_BINDIR:-}
if [ -z "$bindir" ]; then
    # Debian keeps each major version's programs apart; the newest installed one is taken.
    bindir=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin -type d 2>/dev/null |
        sort -V | tail -n 1)
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
    echo "pgcluster: no PostgreSQL server programs (initdb) found; scripts/setup.sh installs them" >&2
    exit 1
fi

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
    as_owner=(runuser -u postgres --)
fi

stop() {
    [ -f "$state/dir" ] || return 0
    local dir
    dir=$(cat "$state/dir")
    if [ -f "$dir/data/postmaster.pid" ]; then
        "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
            "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t 10 stop >/dev/null 2>&1 || true
    fi
    case $dir in /tmp/tarnvale-pg.*) rm -rf "$dir" ;; esac
    rm -rf "$state"
}

start_server() { # dir port
    "${as_owner[@]}" "$bindir/pg_ctl" -D "$1/data" -l "$1/server.log" -w -t 60 \
        -o "-p $2 -k $1 -c listen_addresses=127.0.0.1 -c fsync=on -c synchronous_commit=on -c max_connections=300 -c shared_buffers=32MB" \
        start >/dev/null
}

case $command in
stop)
    stop
    ;;
crash)
    dir=$(cat "$state/dir")
    main=$(head -n 1 "$dir/data/postmaster.pid")
    # The server's main process and the processes it started, by their ids.
    kill -KILL "$main" $(pgrep -P "$main") 2>/dev/null || true
    while kill -0 "$main" 2>/dev/null; do sleep 0.05; done
    ;;
restart)
    start_server "$(cat "$state/dir")" "$(cat "$state/port")"
    ;;
start)
    stop # what an interrupted run left behind
    dir=$(mktemp -d /tmp/tarnvale-pg.XXXXXX)
    mkdir -p "$state"
    echo "$dir" >"$state/dir"
    password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    printf '%s\n' "$password" >"$dir/password"
    chmod 700 "$dir"
    [ ${#as_owner[@]} -eq 0 ] || chown -R postgres: "$dir"
    # Local (unix socket) connections are trusted; TCP ones need the password, as in production.
    "${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U tarnvale --pwfile="$dir/password" \
        --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync \
        >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    started=
    for port in $(loopback_free_ports 10); do
        if start_server "$dir" "$port"; then
            started=$port
            break
        fi
    done
    if [ -z "$started" ]; then
        cat "$dir/server.log" >&2 2>/dev/null || true
        echo "pgcluster: the server did not start" >&2
        exit 1
    fi
    echo "postgresql://tarnvale:$password@127.0.0.1:$started/postgres" >"$state/url"
    echo "$started" >"$state/port"
    echo "PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') on 127.0.0.1:$started, data in $dir"
    ;;
*)
    echo "usage: pgcluster.sh start|stop|crash|restart STATE" >&2
    exit 2
    ;;
esac
