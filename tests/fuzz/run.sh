#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang into build-fuzz/ and runs each one for a bounded
# time on its seed corpus (tests/fuzz/corpus/<name>/) plus what earlier runs found, as many at
# once as there are cores.
#   bash tests/fuzz/run.sh            10 seconds per harness (CI)
#   bash tests/fuzz/run.sh 600        longer runs
#   bash tests/fuzz/run.sh 600 fuzz_form fuzz_utf8    only these harnesses
# A failed property or a sanitizer report ends that harness; the input is saved under
# build-fuzz/fuzz-artifacts/ and, once the others are done, the script exits 1.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [seconds per harness] [harness...]" >&2; exit 2; }
shift $(( $# > 0 ? 1 : 0 ))
only=("$@")

bash scripts/setup.sh

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_FUZZ=ON \
    -DCMAKE_CXX_COMPILER=clang++-14 -DTARNVALE_SANITIZE=OFF >/dev/null
if [ ${#only[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$(nproc)" --target "${only[@]}"
else
    cmake --build "$dir" -j "$(nproc)" --target fuzzers
fi

mkdir -p "$dir/fuzz-artifacts" "$dir/fuzz-corpus"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
harnesses=("$dir"/fuzz/fuzz_*)
[ ${#only[@]} -eq 0 ] || harnesses=("${only[@]/#/$dir/fuzz/}")

# One harness per core at a time; each is single-threaded, so the run takes its time divided by
# the number of cores. Each one's verdict goes to its own file, reported in order at the end.
fuzz_one() {
    local harness=$1 name seeds work log
    name=$(basename "$harness")
    seeds=tests/fuzz/corpus/$name
    work=$dir/fuzz-corpus/$name
    log=$dir/fuzz-artifacts/$name.log
    mkdir -p "$work"
    # New inputs go to the first folder (in the build tree); the seeds stay as they are.
    if "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$dir/fuzz-artifacts/$name-" "$work" "$seeds" >"$log" 2>&1; then
        echo "$name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" || echo done)" \
            >"$log.verdict"
    else
        echo "$name: FAILED (log: $log)" >"$log.verdict"
    fi
}
cores=$(nproc)
for harness in "${harnesses[@]}"; do
    rm -f "$dir/fuzz-artifacts/$(basename "$harness").log.verdict"
    while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
    fuzz_one "$harness" &
done
wait

status=0
for harness in "${harnesses[@]}"; do
    log=$dir/fuzz-artifacts/$(basename "$harness").log
    if [ ! -f "$log.verdict" ]; then
        echo "$(basename "$harness"): no verdict (log: $log)"
        status=1
        continue
    fi
    cat "$log.verdict"
    if grep -q ': FAILED' "$log.verdict"; then
        tail -n 40 "$log"
        status=1
    fi
done
exit "$status"
