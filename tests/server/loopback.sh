# Helpers for the scripts that run the service, nginx or PostgreSQL on loopback; source it.

# Prints up to COUNT ports that nothing answers on, picked at random below the ephemeral
# range: runs leave thousands of closed client ports behind in that range, and one of those
# cannot be bound.
loopback_free_ports() { # count
    local low _ port found=0
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range || low=32768
    for port in $(shuf -i 10000-$((low - 1)) -n 50); do
        [ "$found" -lt "$1" ] || break
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            found=$((found + 1))
        fi
    done
}

# Waits up to 10 s for a service started with --listen 127.0.0.1:0 to name its port on its
# standard output, kept in FILE, and prints the port; fails when none comes.
service_port() { # file
    local port
    for _ in $(seq 100); do
        port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$1" 2>/dev/null)
        if [ -n "$port" ]; then
            echo "$port"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# The lines of an nginx configuration's http block that keep its temporary folders in DIR.
nginx_temp_paths() { # dir
    local kind
    for kind in client_body proxy fastcgi uwsgi scgi; do
        printf '    %s_temp_path %s/%s;\n' "$kind" "$1" "${kind#client_}"
    done
}

# Ends the script with a reason.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# For the scripts that run instances behind nginx on one PostgreSQL database: a scratch folder
# nginx's workers can read (tmp), a database of its own named NAME_<pid> on the server at
# SERVER_URL (db_url) holding nothing yet, and a demo catalogue in tmp/catalogue. What the
# script starts goes into pids; on exit those, nginx (tmp/nginx.pid) and the database go.
e2e_scratch() { # tarnvale-server server_url name
    server_url=$2
    tmp=$(mktemp -d)
    chmod 755 "$tmp" # nginx's workers run as an unprivileged user and read the catalogue
    db=$3_$$
    db_url="${server_url%/*}/$db"
    pids=()
    trap e2e_cleanup EXIT
    psql -q "$server_url" -c "CREATE DATABASE $db" >/dev/null
    "$1" demo "$tmp/catalogue" >/dev/null
}

e2e_cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -f "$tmp/nginx.pid" ]; then
        kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
    fi
    psql -q "$server_url" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
    sleep 0.2
    rm -rf "$tmp"
}
