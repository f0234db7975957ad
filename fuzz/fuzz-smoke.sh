#!/bin/sh
# Every fuzz target of a build for a short, fixed number of runs, JOBS at a time, each from a
# scratch copy of its committed seeds in fuzz/corpus/:
#   fuzz/fuzz-smoke.sh BUILD_DIR [JOBS]
# Each target's log is BUILD_DIR/fuzz-smoke/TARGET.log; a failing target's log is printed.
set -eu
build=$1
jobs=${2:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
export root build
status=0
find "$build/fuzz" -maxdepth 1 -name 'fuzz_*' -type f -perm -u+x | sort |
    xargs -r -n 1 -P "$jobs" sh -c '
        target=$1; name=$(basename "$target")
        scratch="$build/fuzz-smoke/$name"; log="$build/fuzz-smoke/$name.log"
        rm -rf "$scratch"; mkdir -p "$scratch"
        if [ -d "$root/fuzz/corpus/$name" ]; then cp "$root/fuzz/corpus/$name"/* "$scratch"/; fi
        if "$target" -runs=20000 -seed=1 "$scratch" > "$log" 2>&1; then
            echo "== $name: $(grep -o "Done [0-9]* runs.*" "$log")"
        else
            echo "== $name FAILED:"; cat "$log"; exit 255
        fi' sh || status=1
exit $status
