#!/bin/sh
# kivsim over many back-to-back padcast runs: RUNS runs of padcast sending the demo picture to
# kivsim's default pads (three HID, one TLS), kivsim's resident memory (VmRSS) and open file
# descriptors sampled every 100 runs, and at the end `kivsim ctl DIR list` must show no pad
# still opened by anyone.
#   bench/soak_padcast.sh [BUILD_DIR] [RUNS]
# Every run must exit 0 and print nothing (padcast is silent when all goes well); the first
# that does not stops the soak with its output.
set -eu
build=${1:-build}
runs=${2:-1000}
root=$(cd "$(dirname "$0")/.." && pwd)
picture="$root/utilities/padcast/demo/landscape.png"
work=$(mktemp -d "${TMPDIR:-/tmp}/soak-padcast.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/bin/kivsim" --dir "$work/sim" --quiet >"$work/ready" &
sim_pid=$!
until grep -q ready "$work/ready" 2>/dev/null; do sleep 0.1; done

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$sim_pid/status"; }
fds() { ls "/proc/$sim_pid/fd" | wc -l; }
echo "$runs padcast runs against kivsim's default pads"
printf '%5s  %9s  %4s  %s\n' runs "kivsim kB" fds seconds
printf '%5s  %9s  %4s  %s\n' 0 "$(rss)" "$(fds)" 0
start=$(date +%s)
run=1
while [ "$run" -le "$runs" ]; do
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM KIV_SIM_DIR="$work/sim" \
        "$build/bin/padcast" "$picture" >"$work/out" 2>&1 || status=$?
    if [ "$status" -ne 0 ] || [ -s "$work/out" ]; then
        echo "run $run: exit $status, output:" >&2
        cat "$work/out" >&2
        exit 1
    fi
    if [ $((run % 100)) -eq 0 ]; then
        kill -0 "$sim_pid" || { echo "kivsim died" >&2; exit 1; }
        printf '%5s  %9s  %4s  %s\n' "$run" "$(rss)" "$(fds)" $(($(date +%s) - start))
    fi
    run=$((run + 1))
done

# Nobody holds a pad any more, and every pad shows the picture.
"$build/bin/kivsim" ctl "$work/sim" list >"$work/list"
cat "$work/list"
if grep -E 'opens [1-9]' "$work/list"; then
    echo "a pad is still opened after the last run" >&2
    exit 1
fi
if grep -E 'screen: .*\(white\)' "$work/list"; then
    echo "a pad does not show the picture" >&2
    exit 1
fi
echo "$runs runs, every one exited 0 silently; no pad left opened"
