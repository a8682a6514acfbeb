#!/usr/bin/env bash
# System calls per kept-alive list GET, for tarnvale-server and for nginx serving the same
# folder, counted with `strace -c -f` over every thread and process of each. Each server is
# run twice, with FEW and with FEW + COUNT requests on one kept-alive connection (curl), and the
# difference divided by COUNT, so that starting and stopping are not counted. Both keep an
# access log in a file with the same fields, as in bench/server/run.sh.
# Usage: bench/server/syscalls.sh [BUILD_DIR] (default build-bench, a Release build).
# Target: at most 9 system calls a request for the service.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/server/loopback.sh

build=${1:-build-bench}
count=${SYSCALLS_REQUESTS:-2000}
few=200

if [ ! -x "$build/tarnvale-server" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target tarnvale-server -j 2
fi
server_bin=$(realpath "$build/tarnvale-server")
for tool in strace nginx curl; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d)
chmod 755 "$tmp" # nginx workers run as an unprivileged user
traced=
cleanup() {
    if [ -n "$traced" ]; then
        kill "$traced" 2>/dev/null || true
        wait "$traced" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

"$server_bin" demo "$tmp/catalogue" >/dev/null
list=/tarnvale/pcmods2.txt

# COUNT GETs of the list on one connection, which curl keeps alive between them.
gets() { # port count
    local i
    for ((i = 0; i < $2; i++)); do
        echo "url = \"http://127.0.0.1:$1$list\""
        echo "output = \"/dev/null\""
    done >"$tmp/curl.conf"
    curl -s -K "$tmp/curl.conf"
}

# The calls of every row of an strace -c summary (% time, seconds, usecs/call, calls, [errors,]
# syscall), added up.
total_calls() { awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { n += $4 } END { print n + 0 }' "$1"; }

# The service under strace; prints the number of calls after REQUESTS GETs.
service_calls() { # requests
    rm -f "$tmp/server.out" "$tmp/strace.out"
    strace -c -f -o "$tmp/strace.out" -- "$server_bin" --catalogue "$tmp/catalogue" \
        --listen 127.0.0.1:0 --access-log "$tmp/access.log" >"$tmp/server.out" 2>&1 &
    traced=$!
    local port pid
    port=$(service_port "$tmp/server.out") || { cat "$tmp/server.out" >&2; exit 1; }
    pid=$(ps -o pid= --ppid "$traced" | tr -d ' ')
    gets "$port" "$1"
    kill "$pid"
    wait "$traced" || true
    traced=
    total_calls "$tmp/strace.out"
}

# nginx in one process (no master, one worker's work done by it), under strace.
nginx_port=$(loopback_free_ports 1)
[ -n "$nginx_port" ] || { echo "no free port for nginx" >&2; exit 1; }
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
    log_format timed '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent "\$http_referer" "\$http_user_agent" \$request_time';
    access_log $tmp/nginx/access.log timed;
$(nginx_temp_paths "$tmp/nginx")
    types { text/plain txt; application/zip zip; text/html html; }
    server {
        listen 127.0.0.1:$nginx_port;
        root $tmp/catalogue;
        location / { return 404; }
        location /tarnvale/ { }
    }
}
CONF
nginx_calls() { # requests
    rm -f "$tmp/strace.out"
    strace -c -f -o "$tmp/strace.out" -- nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" \
        -e "$tmp/nginx/error.log" &
    traced=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
        sleep 0.1
    done
    local pid
    pid=$(ps -o pid= --ppid "$traced" | tr -d ' ')
    gets "$nginx_port" "$1"
    kill -QUIT "$pid"
    wait "$traced" || true
    traced=
    total_calls "$tmp/strace.out"
}

s1=$(service_calls "$few")
s2=$(service_calls "$((few + count))")
n1=$(nginx_calls "$few")
n2=$(nginx_calls "$((few + count))")
awk -v s1="$s1" -v s2="$s2" -v n1="$n1" -v n2="$n2" -v c="$count" 'BEGIN {
    s = (s2 - s1) / c; n = (n2 - n1) / c
    printf "system calls per kept-alive list GET over %d requests: tarnvale-server %.1f, nginx %.1f (target <= 9 for the service) %s\n", c, s, n, (s <= 9 ? "ok" : "MISSED")
}'
