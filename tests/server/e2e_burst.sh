#!/usr/bin/env bash
# A burst through the documented two-instance setup: two tarnvale-server instances on one
# PostgreSQL database behind nginx, which keeps its connections to them alive (the server
# README's configuration), take 400 clients at once from one address asking for the home page
# (which nginx passes to the instances) for a while. Not one reply may be 502 (nginx could not
# reach an instance: the limits counted nginx as one client), 503 or another 5xx, as nginx's
# log and wrk's count of other statuses show.
# Usage: e2e_burst.sh TARNVALE_SERVER PG_URL_FILE [SECONDS]
set -euo pipefail

server_bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/loopback.sh"
server_url=$(cat "$2")
seconds=${3:-20}

for tool in nginx wrk psql; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

e2e_scratch "$server_bin" "$server_url" tarnvale_burst

# The instances with the README's options: nginx trusted, every other limit at its default.
ports=()
for i in 1 2; do
    "$server_bin" --catalogue "$tmp/catalogue" --listen 127.0.0.1:0 --database "$db_url" \
        --trusted-proxy 127.0.0.1 >"$tmp/server$i.out" 2>"$tmp/server$i.err" &
    pids+=($!)
done
for i in 1 2; do
    port=$(service_port "$tmp/server$i.out") || { cat "$tmp/server$i.err" >&2; fail "instance $i did not start"; }
    ports+=("$port")
done

nginx_port=$(loopback_free_ports 1)
[ -n "$nginx_port" ] || fail "no free port for nginx"
mkdir -p "$tmp/nginx"
# The README's configuration, on loopback, with enough connections for the burst: each of
# nginx's workers holds its clients' connections and as many to the instances.
cat >"$tmp/nginx.conf" <<CONF
worker_processes 2;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
    log_format status '\$status \$upstream_status';
$(nginx_temp_paths "$tmp/nginx")
    types { text/plain txt; application/zip zip; text/html html; }
    upstream tarnvale {
        server 127.0.0.1:${ports[0]};
        server 127.0.0.1:${ports[1]};
        keepalive 64;
    }
    server {
        listen 127.0.0.1:$nginx_port;
        root $tmp/catalogue;
        access_log $tmp/nginx/access.log status;
        location /tarnvale/ { }
        location ~ /\. { return 404; }
        location ~ ^/(tarnvale/request\.php|index\.html)?$ {
            proxy_pass http://tarnvale;
            proxy_set_header Host \$host;
            proxy_set_header X-Forwarded-For \$remote_addr;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            client_max_body_size 64k;
        }
        location / { return 404; }
    }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" -e "$tmp/nginx/error.log"
for _ in $(seq 50); do
    [ -f "$tmp/nginx.pid" ] && break
    sleep 0.1
done

wrk -t2 -c400 -d"${seconds}s" --timeout 10s "http://127.0.0.1:$nginx_port/" >"$tmp/wrk.out" 2>&1 ||
    { cat "$tmp/wrk.out" >&2; fail "wrk did not run"; }
cat "$tmp/wrk.out"

requests=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$tmp/wrk.out")
other=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$tmp/wrk.out")
errors=$(sed -n 's/^ *Socket errors: *//p' "$tmp/wrk.out")
echo "nginx's statuses (to the client, from the instance):"
awk '{ print $1, $2 }' "$tmp/nginx/access.log" | sort | uniq -c
refused=$(awk '$1 ~ /^5/ || $2 ~ /5[0-9][0-9]/' "$tmp/nginx/access.log" | wc -l)
# 400 connections from one address are far more than one client opens: the instances may
# answer one of its requests 429 while it has as many under way as it may have connections
# (counted per instance). Every status other than 2xx that wrk saw must be one of those.
limited=$(awk '$1 == 429' "$tmp/nginx/access.log" | wc -l)

[ "${requests:-0}" -gt 0 ] || fail "no request was answered"
[ "$refused" -eq 0 ] || fail "$refused replies were 502, 503 or another 5xx"
[ "${other:-0}" -le "$limited" ] || fail "$other replies were not 2xx, only $limited of them 429"
# Connections wrk could not open or that nginx cut are failures too; time-outs as well.
[ -z "$errors" ] || fail "socket errors: $errors"
echo "$requests requests through nginx in ${seconds} s: no 502, no 503 ($limited answered 429)"
