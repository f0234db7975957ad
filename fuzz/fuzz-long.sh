#!/bin/sh
# Runs libFuzzer targets from the committed seed corpus, one after another:
#   fuzz/fuzz-long.sh FUZZ_BUILD_DIR SECONDS [TARGET...] [-- LIBFUZZER_FLAGS...]
# Each target starts from a scratch copy of fuzz/corpus/TARGET (the committed seeds are never
# grown in place) under FUZZ_BUILD_DIR/fuzz-long/TARGET, runs for SECONDS (0: no time limit,
# e.g. with -runs=N among the flags), and its log goes to FUZZ_BUILD_DIR/fuzz-long/TARGET.log.
# Without TARGETs, every fuzz_* binary runs. The first crash stops the run; its reproducer's
# path is printed (replay it with `FUZZ_BUILD_DIR/fuzz/TARGET REPRODUCER`).
set -eu
build=$1
seconds=$2
shift 2
targets=
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    targets="$targets $1"
    shift
done
[ $# -gt 0 ] && shift # the flags after --
root=$(cd "$(dirname "$0")/.." && pwd)
out="$build/fuzz-long"
mkdir -p "$out"
if [ -z "$targets" ]; then
    for f in "$build"/fuzz/fuzz_*; do
        [ -x "$f" ] && targets="$targets $(basename "$f")"
    done
fi
for name in $targets; do
    scratch="$out/$name"
    rm -rf "$scratch" "$out/$name.artifacts"
    mkdir -p "$scratch" "$out/$name.artifacts"
    [ -d "$root/fuzz/corpus/$name" ] && cp "$root/fuzz/corpus/$name"/* "$scratch"/
    echo "== $name: $(ls "$scratch" | wc -l) seeds, ${seconds}s $*"
    if ! "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$out/$name.artifacts/" "$@" "$scratch" >"$out/$name.log" 2>&1; then
        tail -n 40 "$out/$name.log"
        echo "$name failed; reproducer: $(ls "$out/$name.artifacts"/* 2>/dev/null || echo none)"
        exit 1
    fi
    grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$out/$name.log" ||
        true
    echo "corpus after the run: $(ls "$scratch" | wc -l) files"
done
