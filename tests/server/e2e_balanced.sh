#!/usr/bin/env bash
# End to end: two tarnvale-server instances share one PostgreSQL database behind nginx as a
# load balancer, which serves the catalogue's files itself and passes the request script to
# the instances. Reports are posted through nginx over several connections at once, from
# another loopback address than nginx's own; then:
#   - every answered report is stored exactly once (counted by its unique mod name);
#   - both instances answered some;
#   - each stored report names the real client (taken from X-Forwarded-For, nginx being a
#     trusted proxy), not nginx;
#   - files come from nginx, and the request script's page through it.
# Usage: e2e_balanced.sh TARNVALE_SERVER PG_URL_FILE [REPORTS]
set -euo pipefail

server_bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/loopback.sh"
server_url=$(cat "$2")
reports=${3:-400}
parallel=8
client_address=127.0.0.2

for tool in nginx curl psql; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

e2e_scratch "$server_bin" "$server_url" tarnvale_e2e

# The limits stay on, raised for one client's load: every report here comes from one address.
# Each instance keeps its own count, so behind N instances a client gets up to N times each.
# The second instance names the database with the URL's other scheme, postgres://.
urls=("$db_url" "postgres://${db_url#postgresql://}")
ports=()
for i in 1 2; do
    "$server_bin" --catalogue "$tmp/catalogue" --listen 127.0.0.1:0 --database "${urls[$((i - 1))]}" \
        --trusted-proxy 127.0.0.1 --report-rate 100000/min --form-rate 100000/min \
        >"$tmp/server$i.out" 2>"$tmp/server$i.err" &
    pids+=($!)
done
for i in 1 2; do
    port=$(service_port "$tmp/server$i.out") || { cat "$tmp/server$i.err" >&2; fail "instance $i did not start"; }
    ports+=("$port")
done

nginx_port=$(loopback_free_ports 1)
[ -n "$nginx_port" ] || fail "no free port for nginx"
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<CONF
worker_processes 2;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 256; }
http {
    log_format upstream '\$upstream_addr \$status';
$(nginx_temp_paths "$tmp/nginx")
    types { text/plain txt; application/zip zip; text/html html; }
    upstream tarnvale {
        server 127.0.0.1:${ports[0]};
        server 127.0.0.1:${ports[1]};
    }
    server {
        listen 127.0.0.1:$nginx_port;
        root $tmp/catalogue;
        location = / { try_files /index.html =404; }
        location /tarnvale/ { }
        location ~ /\. { return 404; }
        location = /tarnvale/request.php {
            access_log $tmp/nginx/upstream.log upstream;
            proxy_pass http://tarnvale;
            proxy_set_header Host \$host;
            proxy_set_header X-Forwarded-For \$remote_addr;
            proxy_http_version 1.0;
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
base=http://127.0.0.1:$nginx_port

# Files from nginx, the request script's page through it.
curl -s --max-time 10 "$base/tarnvale/pcmods2.txt" -o "$tmp/list"
cmp -s "$tmp/list" "$tmp/catalogue/tarnvale/pcmods2.txt" || fail "the mod list through nginx differs"
page=$(curl -s --max-time 10 "$base/tarnvale/request.php?action=bugreport&version=html")
case $page in *"<html>"*) ;; *) fail "no bug-report page through nginx" ;; esac

# The reports, $parallel connections at a time, each with its own mod name.
seq 1 "$reports" | xargs -P "$parallel" -I{} curl -s -o /dev/null --max-time 30 \
    --interface "$client_address" -w '{} %{http_code}\n' \
    --data 'action=badmod&version=2.1211&mod=e2e-{}' "$base/tarnvale/request.php" \
    >"$tmp/answers" || true
answered=$(awk '$2 == 200 { print "e2e-" $1 }' "$tmp/answers" | sort)
count=$(printf '%s\n' "$answered" | grep -c . || true)
[ "$count" -eq "$reports" ] ||
    fail "$count of $reports reports answered; replies: $(awk '{ print $2 }' "$tmp/answers" | sort | uniq -c | tr '\n' ' ')"

psql -At "$db_url" -c "SELECT convert_from(f.value, 'UTF8') FROM fields f JOIN requests r ON r.id = f.request
    WHERE r.action = 'badmod' AND convert_from(f.name, 'UTF8') = 'mod'" | sort >"$tmp/stored"
duplicates=$(uniq -d "$tmp/stored" | head -5)
[ -z "$duplicates" ] || fail "stored more than once: $duplicates"
missing=$(comm -23 <(printf '%s\n' "$answered") "$tmp/stored" | head -5)
[ -z "$missing" ] || fail "answered but not stored: $missing"
clients=$(psql -At "$db_url" -c "SELECT DISTINCT convert_from(client, 'UTF8') FROM requests")
[ "$clients" = "$client_address" ] || fail "stored clients are '$clients', not $client_address"

served=$(awk '$2 == 200 { print $1 }' "$tmp/nginx/upstream.log" | sort | uniq -c)
instances=$(printf '%s\n' "$served" | grep -c . || true)
[ "$instances" -eq 2 ] || fail "only one instance answered: $served"

echo "$count of $reports reports answered, each stored once; answered by instance:"
printf '%s\n' "$served"
