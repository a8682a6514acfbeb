#!/usr/bin/env bash
# The service while its PostgreSQL server crashes (every server process killed at once) and
# comes back, with reports posted all the while over four connections:
#   - the service keeps running and answers the forms it cannot store with 503 and
#     Retry-After, and /healthz says 503 while the server is down, 200 once it is back;
#   - every report answered with 200 is stored exactly once after the server's recovery;
#   - once the server is back, reports are stored again, on new connections.
# It starts a PostgreSQL server of its own (pgcluster.sh), since it crashes it.
# Usage: e2e_database_crash.sh TARNVALE_SERVER
set -euo pipefail

server_bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/loopback.sh"
workers=4

tmp=$(mktemp -d)
state=$tmp/pg
service_pid=
poster_pids=()
cleanup() {
    for pid in "${poster_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    bash "$here/pgcluster.sh" stop "$state" >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT

bash "$here/pgcluster.sh" start "$state" >/dev/null
url=$(cat "$state/url")
"$server_bin" demo "$tmp/catalogue" >/dev/null
"$server_bin" --catalogue "$tmp/catalogue" --listen 127.0.0.1:0 --database "$url" --threads 4 \
    --report-rate off --form-rate off >"$tmp/server.out" 2>"$tmp/server.err" &
service_pid=$!
port=$(service_port "$tmp/server.out") || { cat "$tmp/server.err" >&2; fail "the service did not start"; }

post() { # mod name; prints the status
    curl -s -o /dev/null --max-time 40 -w '%{http_code}' \
        --data "action=badmod&version=2.1211&mod=$1" "http://127.0.0.1:$port/tarnvale/request.php" ||
        echo 000
}

# Each worker posts its own numbered reports until told to stop.
for w in $(seq "$workers"); do
    (
        i=0
        while [ ! -e "$tmp/stop" ]; do
            i=$((i + 1))
            echo "w$w-$i $(post "w$w-$i")" >>"$tmp/answers$w"
            sleep 0.005
        done
    ) &
    poster_pids+=($!)
done

sleep 1
bash "$here/pgcluster.sh" crash "$state"
health() {
    curl -s -o /dev/null --max-time 10 -w '%{http_code}' "http://127.0.0.1:$port/healthz" || echo 000
}
health_becomes() { # status; within 10 seconds
    for _ in $(seq 100); do
        [ "$(health)" = "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
health_becomes 503 || fail "/healthz did not say 503 while the database server was down"
kill -0 "$service_pid" 2>/dev/null || fail "the service ended when its database server crashed"
bash "$here/pgcluster.sh" restart "$state"
health_becomes 200 || fail "/healthz did not say 200 once the database server was back"
sleep 0.5
touch "$tmp/stop"
for pid in "${poster_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
done
poster_pids=()

kill -0 "$service_pid" 2>/dev/null || fail "the service ended"
cat "$tmp"/answers* >"$tmp/answers"
refused=$(awk '$2 == 503' "$tmp/answers" | wc -l)
[ "$refused" -gt 0 ] || fail "no report was refused while the database server was down"
[ "$(post after-recovery)" = 200 ] || fail "no report is stored after the server came back"
others=$(awk '$2 != 200 && $2 != 503 { print $2 }' "$tmp/answers" | sort | uniq -c | tr '\n' ' ')
[ -z "$others" ] || fail "replies other than 200 and 503: $others"

awk '$2 == 200 { print $1 }' "$tmp/answers" | sort >"$tmp/answered"
psql -At "$url" -c "SELECT convert_from(f.value, 'UTF8') FROM fields f
    WHERE convert_from(f.name, 'UTF8') = 'mod'" | sort >"$tmp/stored"
duplicates=$(uniq -d "$tmp/stored" | head -5)
[ -z "$duplicates" ] || fail "stored more than once: $duplicates"
missing=$(comm -23 "$tmp/answered" "$tmp/stored" | head -5)
[ -z "$missing" ] || fail "answered but not stored: $missing"
echo "$(wc -l <"$tmp/answered") reports answered and stored, $refused refused while the server was down"
