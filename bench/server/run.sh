#!/usr/bin/env bash
# Load test of the catalogue service on loopback, bounded in time (about a minute in all):
#   1. a list GET, against tarnvale-server and against nginx serving the same folder, in the
#      same run, once as the client sends it (one request per connection) and once with
#      keep-alive;
#   2. report POSTs to the request script, each stored durably before its reply, once with the
#      SQLite store and once with the PostgreSQL store (a throwaway server on loopback, syncing
#      its log as in production); afterwards each database must hold at least as many reports
#      as were answered.
# Usage: bench/server/run.sh [BUILD_DIR] (default build-bench, a Release build).
# Both servers keep an access log in a file, as the service does by default;
# BENCH_ACCESS_LOG=off measures them without. The service's metrics are read every second
# during each run, as a monitoring server would (BENCH_METRICS=off: not read; they are
# counted always).
# Targets: list GETs over kept-alive connections at least nginx's rate, one request per
# connection at least 0.8 of it; at least 1000 report POSTs per second on either store.
# bench/server/syscalls.sh counts the system calls of a kept-alive GET beside nginx's.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/server/loopback.sh

build=${1:-build-bench}
duration=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-16}

if [ ! -x "$build/tarnvale-server" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target tarnvale-server -j 2
fi
server_bin=$(realpath "$build/tarnvale-server")
for tool in wrk nginx sqlite3 psql curl; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d)
chmod 755 "$tmp" # nginx workers run as an unprivileged user
server_pid= nginx_started= pg_started= scraper_pid=
cleanup() {
    # Each step whatever the one before did: under set -e, a failing last command of an &&
    # list (a server that had already exited) would end the clean-up there.
    if [ -n "$scraper_pid" ]; then
        kill "$scraper_pid" 2>/dev/null || true
        wait "$scraper_pid" 2>/dev/null || true
    fi
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if [ -n "$pg_started" ]; then
        bash tests/server/pgcluster.sh stop "$tmp/pg" >/dev/null || true
    fi
    if [ -n "$nginx_started" ] && [ -f "$tmp/nginx.pid" ]; then
        kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
    fi
    sleep 0.2
    rm -rf "$tmp"
}
trap cleanup EXIT

"$server_bin" demo "$tmp/catalogue" >/dev/null
list=/tarnvale/pcmods2.txt

# Every report comes from one address here: the limits on forms are lifted, as an operator
# does for a load test.
raised_limits="--report-rate off --submission-rate off --form-rate off"
# Limits given in BENCH_SERVER_ARGS (to measure the service with them) replace these.
case " ${BENCH_SERVER_ARGS:-} " in *-rate*) raised_limits= ;; esac
# The access log, on by default in the service: both servers write a line per request to a
# file of their own, with the duration (BENCH_ACCESS_LOG=off: neither logs).
if [ "${BENCH_ACCESS_LOG:-on}" = off ]; then
    log_args=(--no-access-log)
    nginx_log="access_log off;"
else
    log_args=(--access-log "$tmp/access.log")
    nginx_log="log_format timed '\$remote_addr - \$remote_user [\$time_local] \"\$request\" \$status \$body_bytes_sent \"\$http_referer\" \"\$http_user_agent\" \$request_time'; access_log $tmp/nginx/access.log timed;"
fi
start_server() { # further options...; sets server_pid and port
    # shellcheck disable=SC2086 # BENCH_SERVER_ARGS: further options, split at blanks
    rm -f "$tmp/server.out" # the last instance's, which names another port
    "$server_bin" --catalogue "$tmp/catalogue" --listen 127.0.0.1:0 $raised_limits "${log_args[@]}" "$@" ${BENCH_SERVER_ARGS:-} >"$tmp/server.out" 2>&1 &
    server_pid=$!
    port=$(service_port "$tmp/server.out") || { cat "$tmp/server.out"; exit 1; }
    if [ "${BENCH_METRICS:-on}" != off ]; then
        (while :; do curl -s -o /dev/null "http://127.0.0.1:$port/metrics" || true; sleep 1; done) &
        scraper_pid=$!
    fi
}
stop_server() {
    if [ -n "$scraper_pid" ]; then
        kill "$scraper_pid"
        wait "$scraper_pid" 2>/dev/null || true
        scraper_pid=
    fi
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}
start_server

# nginx on a free loopback port with a private configuration and temp folders.
nginx_port=$(loopback_free_ports 1)
[ -n "$nginx_port" ] || { echo "no free port for nginx" >&2; exit 1; }
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
    $nginx_log
$(nginx_temp_paths "$tmp/nginx")
    types { text/plain txt; application/zip zip; text/html html; }
    server {
        listen 127.0.0.1:$nginx_port;
        root $tmp/catalogue;
        location / { return 404; }
        location /tarnvale/ { }
        location ~ /\. { return 404; }
    }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" -e "$tmp/nginx/error.log"
nginx_started=1
sleep 0.3

rate() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'; }
errors() { grep -E 'Non-2xx|Socket errors' || true; }

run_get() { # name url extra-args...
    local name=$1 url=$2
    shift 2
    wrk -t 2 -c "$connections" -d "${duration}s" "$@" "$url" >"$tmp/wrk.out" 2>&1
    local r
    r=$(rate <"$tmp/wrk.out")
    printf '  %-34s %10s req/s  %s\n' "$name" "$r" "$(errors <"$tmp/wrk.out" | tr '\n' ' ')" >&2
    echo "$r"
}

size=$(stat -c %s "$tmp/catalogue$list")
echo "list GET $list ($size bytes), ${duration}s each, $connections connections, 2 wrk threads, access log ${BENCH_ACCESS_LOG:-on}, metrics read ${BENCH_METRICS:-on}" >&2
ours_close=$(run_get "tarnvale-server, connection close" "http://127.0.0.1:$port$list" -H "Connection: close")
nginx_close=$(run_get "nginx, connection close" "http://127.0.0.1:$nginx_port$list" -H "Connection: close")
ours_keep=$(run_get "tarnvale-server, keep-alive" "http://127.0.0.1:$port$list")
nginx_keep=$(run_get "nginx, keep-alive" "http://127.0.0.1:$nginx_port$list")

# Report POSTs as the client sends them.
# Each about a mod of its own: the service stores a repeat of an open report only once.
cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Connection"] = "close"
local threads = 0
function setup(thread)
    threads = threads + 1
    thread:set("id", threads)
end
local sent = 0
function request()
    sent = sent + 1
    return wrk.format(nil, nil, nil, "action=brokenlink&version=2.1211&mod=Snowy+Gulch+" .. id ..
        "-" .. sent .. "&link=http:%2F%2F127.0.0.1:8642%2Ftarnvale%2Fuploads%2FMod+Squad%2FSnowyGulch.zip")
end
LUA
run_posts() { # name; prints the rate, writes the number of replies to $tmp/answered
    wrk -t 2 -c "$connections" -d "${duration}s" -s "$tmp/post.lua" \
        "http://127.0.0.1:$port/tarnvale/request.php" >"$tmp/wrk.out" 2>&1
    sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$tmp/wrk.out" >"$tmp/answered"
    local r median
    r=$(rate <"$tmp/wrk.out")
    # The store's own time per form, from its histogram: the bound of the bucket that holds the
    # median form.
    median=$(curl -s "http://127.0.0.1:$port/metrics" | awk '
        /^tarnvale_store_seconds_count / { n = $2 }
        /^tarnvale_store_seconds_bucket/ { match($0, /le="[^"]*"/); le[++k] = substr($0, RSTART + 4, RLENGTH - 5); c[k] = $2 }
        END { for (i = 1; i <= k; i++) if (c[i] >= n / 2) { print le[i] "s"; exit } }')
    printf '  %-34s %10s req/s  store median <= %s  %s\n' "$1" "$r" "${median:-?}" "$(errors <"$tmp/wrk.out" | tr '\n' ' ')" >&2
    echo "$r"
}
posts=$(run_posts "report POST, durable, SQLite")
answered=$(cat "$tmp/answered")
stop_server
stored=$(sqlite3 "$tmp/catalogue/tarnvale.sqlite" "SELECT count(*) FROM requests")

# The same against PostgreSQL on loopback: a throwaway server with fsync and
# synchronous_commit on, as in production.
bash tests/server/pgcluster.sh start "$tmp/pg" >/dev/null
pg_started=1
start_server --database "$(cat "$tmp/pg/url")"
pg_posts=$(run_posts "report POST, durable, PostgreSQL")
pg_answered=$(cat "$tmp/answered")
stop_server
pg_stored=$(psql -At "$(cat "$tmp/pg/url")" -c "SELECT count(*) FROM requests")

echo >&2
awk -v oc="$ours_close" -v nc="$nginx_close" -v ok="$ours_keep" -v nk="$nginx_keep" \
    -v p="$posts" -v a="$answered" -v s="$stored" \
    -v pp="$pg_posts" -v pa="$pg_answered" -v ps="$pg_stored" 'BEGIN {
    rc = oc / nc; rk = ok / nk
    printf "list GET, one request per connection: %.0f vs nginx %.0f req/s = %.2f of nginx (target 0.80) %s\n", oc, nc, rc, (rc >= 0.8 ? "ok" : "MISSED")
    printf "list GET, keep-alive:                 %.0f vs nginx %.0f req/s = %.2f of nginx (target 1.00) %s\n", ok, nk, rk, (rk >= 1.0 ? "ok" : "MISSED")
    printf "report POSTs, SQLite:     %.0f per second (target 1000) %s; %d answered, %d stored (stored >= answered) %s\n", p, (p >= 1000 ? "ok" : "MISSED"), a, s, (s >= a ? "ok" : "LOST")
    printf "report POSTs, PostgreSQL: %.0f per second (target 1000) %s; %d answered, %d stored (stored >= answered) %s\n", pp, (pp >= 1000 ? "ok" : "MISSED"), pa, ps, (ps >= pa ? "ok" : "LOST")
    # The last line: the ratios against nginx in this run, the POST rates against their target
    # and each other, and whether every target holds.
    held = rc >= 0.8 && rk >= 1.0 && p >= 1000 && s >= a && pp >= 1000 && ps >= pa
    printf "ratio to nginx: %.2f one request per connection, %.2f keep-alive; POSTs %.2fx (SQLite) and %.2fx (PostgreSQL) the 1000/s target, PostgreSQL %.2f of SQLite: %s\n", rc, rk, p / 1000, pp / 1000, pp / p, (held ? "targets hold" : "a target is MISSED")
}'
