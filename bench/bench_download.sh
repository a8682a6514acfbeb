#!/usr/bin/env bash
# Download benchmark: a file served by nginx on loopback, fetched RUNS times by curl -o, by
# curl piped into sha256sum (the same work as ours done by standard tools: fetch and hash) and
# by bench_download (the download window's path, checking the file's size and SHA-256 as for an
# entry that lists them), in turn, in the same run.
#
#   bench/bench_download.sh [BUILD_DIR] [SIZE_MIB...]     e.g. bench/bench_download.sh build 1024 4096
#
# Reports per size the median time of each, the throughput ratios (curl's time / ours, and
# curl | sha256sum's time / ours) with their spread, the CPU-time ratio to curl -o and the peak
# RSS of each (/usr/bin/time); the last line says whether the targets hold (ours at least 1.0x
# curl -o and 1.0x curl | sha256sum, at most 64 MiB). The pipeline is timed from before curl
# starts to sha256sum's end, so its figure holds the start of two small programs (a few ms);
# ours, from the request to the window's close. Needs nginx (nginx-light) and curl
# (scripts/setup.sh). Everything lives in one temporary folder, removed at the end; nginx is
# stopped by its pid.
set -euo pipefail

build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1024)
runs=${RUNS:-5}
bench=$(cd "$build" && pwd)/bench/bench_download
[ -x "$bench" ] || { echo "no $bench: build the bench_download target first" >&2; exit 2; }
for tool in nginx curl /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnvale-bench.XXXXXX")
chmod 755 "$work"
nginx_pid=""
cleanup() {
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# Room for the served file, curl's copy and ours, plus a margin.
largest=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -1)
avail_mib=$(df -Pm "$work" | awk 'NR==2 {print $4}')
if [ "$avail_mib" -lt $((largest * 3 + 512)) ]; then
    echo "not enough room in $work: ${avail_mib} MiB free, $((largest * 3 + 512)) MiB needed" >&2
    exit 2
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18642)
mkdir -p "$work/www/tarnvale/uploads/bench" "$work/out" "$work/logs"
cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work/logs/body;
    proxy_temp_path $work/logs/proxy;
    fastcgi_temp_path $work/logs/fastcgi;
    uwsgi_temp_path $work/logs/uwsgi;
    scgi_temp_path $work/logs/scgi;
    types { application/octet-stream bin; }
    server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
spread() { sort -g | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.2f %.2f %.2f\n", a[1], m, a[NR]}'; }

# Per size: median wall time of each; the throughput ratio curl/ours taken pair by pair (each
# run of ours against the curl run just before it, so that a machine whose speed drifts still
# compares like with like) as min / median / max; the same for CPU time (user + system), which
# a machine busy with other work disturbs less; the highest peak RSS of each.
printf '%-6s %-8s %-8s %-8s %-16s %-16s %-16s %-9s %-9s\n' size curl_s sum_s ours_s 'curl/ours' 'sum/ours' 'cpu curl/ours' curl_MiB ours_MiB
worst_ratio="" worst_sum_ratio="" worst_rss=0
for mib in "${sizes[@]}"; do
    name="Big${mib}.BIN"                       # saved under this name, requested lower-cased
    served="$work/www/tarnvale/uploads/bench/big${mib}.bin"
    head -c "$((mib * 1048576))" /dev/urandom >"$served"
    url="http://127.0.0.1:$port/tarnvale/uploads/bench/big${mib}.bin"
    # What the mod list entry would list: checked by ours, compared with the pipeline's.
    sha=$(sha256sum "$served" | cut -d' ' -f1)
    : >"$work/curl_t"; : >"$work/sum_t"; : >"$work/ours_t"; : >"$work/pair"; : >"$work/sum_pair"
    : >"$work/cpu_pair"; : >"$work/curl_m"; : >"$work/ours_m"
    for _ in $(seq "$runs"); do
        /usr/bin/time -f '%M %U %S' -o "$work/time" curl -s -o "$work/out/curl.bin" -w '%{time_total}\n' "$url" >"$work/line"
        read -r curl_rss curl_u curl_s_cpu <"$work/time"; curl_t=$(cat "$work/line")
        cmp -s "$served" "$work/out/curl.bin" || { echo "curl's copy differs" >&2; exit 1; }
        rm -f "$work/out/curl.bin"

        start=$(date +%s.%N)
        curl -s "$url" | sha256sum >"$work/sum"
        end=$(date +%s.%N)
        sum_t=$(awk -v s="$start" -v e="$end" 'BEGIN {print e - s}')
        [ "$(cut -d' ' -f1 "$work/sum")" = "$sha" ] || { echo "curl | sha256sum differs" >&2; exit 1; }

        /usr/bin/time -f '%M %U %S' -o "$work/time" "$bench" "http://127.0.0.1:$port" Bench "$name" "$work/out" \
            "$((mib * 1048576))" "$sha" >"$work/line" 2>"$work/logs/bench.err" \
            || { cat "$work/logs/bench.err" >&2; exit 1; }
        read -r ours_rss ours_u ours_s_cpu <"$work/time"; ours_t=$(awk '{print $4}' "$work/line")
        cmp -s "$served" "$work/out/$name" || { echo "our copy differs" >&2; exit 1; }
        rm -f "$work/out/$name"

        echo "$curl_t" >>"$work/curl_t"; echo "$sum_t" >>"$work/sum_t"; echo "$ours_t" >>"$work/ours_t"
        awk -v c="$sum_t" -v o="$ours_t" 'BEGIN {print c / o}' >>"$work/sum_pair"
        echo "$curl_rss" >>"$work/curl_m"; echo "$ours_rss" >>"$work/ours_m"
        awk -v c="$curl_t" -v o="$ours_t" 'BEGIN {print c / o}' >>"$work/pair"
        awk -v c="$curl_u $curl_s_cpu" -v o="$ours_u $ours_s_cpu" \
            'BEGIN {split(c, a, " "); split(o, b, " "); print (a[1] + a[2]) / (b[1] + b[2] > 0 ? b[1] + b[2] : 0.01)}' >>"$work/cpu_pair"
        [ -z "${VERBOSE:-}" ] || echo "run ${mib}M: curl ${curl_t}s cpu $curl_u+$curl_s_cpu, curl | sha256sum ${sum_t}s, ours ${ours_t}s cpu $ours_u+$ours_s_cpu" >&2
    done
    curl_s=$(median <"$work/curl_t"); sum_s=$(median <"$work/sum_t"); ours_s=$(median <"$work/ours_t")
    curl_m=$(sort -n "$work/curl_m" | tail -1); ours_m=$(sort -n "$work/ours_m" | tail -1)
    read -r pmin pmed pmax < <(spread <"$work/pair")
    read -r smin smed smax < <(spread <"$work/sum_pair")
    read -r cmin cmed cmax < <(spread <"$work/cpu_pair")
    printf '%-6s %-8.3f %-8.3f %-8.3f %-16s %-16s %-16s %-9.1f %-9.1f\n' "${mib}M" "$curl_s" "$sum_s" "$ours_s" \
        "$pmin/$pmed/$pmax" "$smin/$smed/$smax" "$cmin/$cmed/$cmax" \
        "$(awk -v k="$curl_m" 'BEGIN {print k / 1024}')" "$(awk -v k="$ours_m" 'BEGIN {print k / 1024}')"
    worst_ratio=$(awk -v w="$worst_ratio" -v r="$pmed" 'BEGIN {print (w == "" || r < w) ? r : w}')
    worst_sum_ratio=$(awk -v w="$worst_sum_ratio" -v r="$smed" 'BEGIN {print (w == "" || r < w) ? r : w}')
    worst_rss=$(( ours_m > worst_rss ? ours_m : worst_rss ))
    rm -f "$served"
done
echo "($runs runs each, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); times are medians of the transfer alone)"
# The last line: the lowest median ratios over the sizes, and whether the targets hold.
awk -v r="$worst_ratio" -v s="$worst_sum_ratio" -v k="$worst_rss" 'BEGIN {
    mib = k / 1024; ok = (r >= 1.0 && s >= 1.0 && mib <= 64)
    printf "ours (SHA-256 checked) vs curl: %.2fx (target >= 1.00x), vs curl | sha256sum: %.2fx (target >= 1.00x), peak RSS %.1f MiB (target <= 64): %s\n", r, s, mib, ok ? "holds" : "does not hold" }'
