#!/usr/bin/env bash
# The folder check fails on what it is there to catch: a room of the service that includes a
# higher one, a folder it does not know, and a cycle; and passes a tree that runs one way.
set -euo pipefail
deps=${1:?path to deps.py}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

layout() { # layout FILE INCLUDE...: a source file that includes the given headers
    local file=$tree/$1; shift
    mkdir -p "$(dirname "$file")"
    : >"$file"
    for include in "$@"; do echo "#include \"$include\"" >>"$file"; done
}
expect() { # expect 0|1 WHAT
    local want=$1 status=0
    python3 "$deps" "$tree" >"$tree.out" 2>&1 || status=$?
    if [ "$status" -ne "$1" ]; then
        cat "$tree.out" >&2
        echo "FAIL: $2: exit $status, expected $want" >&2
        exit 1
    fi
    rm -f "$tree.out"
}

layout server/base/text.h
layout server/store/store.h base/text.h
layout server/commands/main.cpp store/store.h base/text.h
expect 0 "a tree whose includes run down"

layout server/base/text.h store/store.h
expect 1 "base including the store"
layout server/base/text.h

layout server/lounge/thing.h
layout server/commands/main.cpp lounge/thing.h
expect 1 "a room without a layer"
rm -r "$tree/server/lounge"
layout server/commands/main.cpp store/store.h

layout src/catalogue/a.h downloads/b.h
layout src/downloads/b.h catalogue/a.h
expect 1 "two windows' folders including each other"
echo "folder check: every case as expected"
