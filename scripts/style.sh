#!/usr/bin/env bash
# The style gates: every C++ file as .clang-format lays it out, and .clang-tidy's checks clean
# on the client, the service and the protocol. clang-tidy reads the compile database of a
# build that has already run (the generated headers must exist), by default build/ as
# scripts/test.sh leaves it; nothing is built again.
#   bash scripts/style.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

bash scripts/setup.sh

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

if [ ! -f "$dir/compile_commands.json" ]; then
    echo "no $dir/compile_commands.json: build first (bash scripts/test.sh)" >&2
    exit 1
fi
# The tests and benchmarks are left out: their functions are tables of cases and Qt Test's
# macros, long on purpose, and what they link is checked here already.
# The build's flags are GCC's: clang passes over the warning names it does not know.
run-clang-tidy -quiet -p "$dir" -j "$(nproc)" -extra-arg=-Wno-unknown-warning-option \
    "^$PWD/(src|server|protocol)/.*\.cpp$"
