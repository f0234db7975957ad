#!/bin/sh
# inkview's CPU time while four kivsim pads (three HID, one TLS) send pen reports fast:
# utime + stime from /proc over a fixed time, offscreen unless QT_QPA_PLATFORM says, as a share of one core. kivsim's
# own share is printed beside it: it is the pads', not the viewer's.
# Under a real X server: xvfb-run -a env QT_QPA_PLATFORM=xcb bench/inkview_cpu.sh ...
#   bench/inkview_cpu.sh [BUILD_DIR] [REPORTS_PER_SECOND] [SECONDS]
set -eu
build=${1:-build}
rate=${2:-500}
seconds=${3:-30}
work=$(mktemp -d "${TMPDIR:-/tmp}/inkview-cpu.XXXXXX")
sim_pid=
view_pid=
cleanup() {
    if [ -n "$view_pid" ]; then kill "$view_pid" 2>/dev/null; wait "$view_pid" 2>/dev/null || true; fi
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/bin/kivsim" --dir "$work/sim" --quiet \
    --pad "mono,penrate=$rate,penmodes=0+1+3" --pad "colour,penrate=$rate" \
    --pad "a2,penrate=$rate,penmodes=0+1+3" --pad "tls,penrate=$rate" >"$work/ready" &
sim_pid=$!
until grep -q ready "$work/ready" 2>/dev/null; do sleep 0.1; done

QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} KIV_SIM_DIR="$work/sim" "$build/bin/inkview" >/dev/null 2>&1 &
view_pid=$!
sleep 5 # connected, TLS handshake done, pens moving

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
view_start=$(ticks "$view_pid")
sim_start=$(ticks "$sim_pid")
sleep "$seconds"
view_end=$(ticks "$view_pid")
sim_end=$(ticks "$sim_pid")
hz=$(getconf CLK_TCK)
awk -v v=$((view_end - view_start)) -v s=$((sim_end - sim_start)) -v hz="$hz" -v t="$seconds" \
    -v r="$rate" 'BEGIN {
        printf "4 pads at %d reports/s, %d s: inkview %.1f %% of one core, kivsim %.1f %%\n",
               r, t, 100 * v / hz / t, 100 * s / hz / t }'
