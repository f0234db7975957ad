#!/bin/sh
# inkview's memory and lag over a long run: against four kivsim pads (three HID, one TLS)
# sending pen reports fast, one pad unplugged and plugged back every REPLUG seconds (the pads
# take turns), the ink window of row INK_ROW open if given, and every minute the resident memory
# (VmRSS) of inkview and of kivsim and the oldest a pad's value was when its row showed it.
#   bench/soak_inkview.sh [BUILD_DIR] [MINUTES] [REPORTS_PER_SECOND] [REPLUG_SECONDS] [INK_ROW]
# Offscreen unless QT_QPA_PLATFORM says; under a real X server:
#   xvfb-run -a env QT_QPA_PLATFORM=xcb bench/soak_inkview.sh build 10 1000 10 0
# Prints one line a minute and the change from minute 1 to the end; fails if either process
# died on the way, a pad's row is not connected at the end, or ink samples were dropped.
set -eu
build=${1:-build}
minutes=${2:-10}
rate=${3:-500}
replug=${4:-10}
ink_row=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/soak-inkview.XXXXXX")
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

# The table hook tells at the end whether every row came back; it writes only on changes of
# the table's texts, so its file stays small beside what it shows.
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} KIV_SIM_DIR="$work/sim" \
    KIV_INKVIEW_REPORT="$work/table" KIV_INKVIEW_INK="$ink_row" \
    "$build/bin/inkview" >"$work/inkview.out" 2>&1 &
view_pid=$!

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
threads() { awk '/^Threads/ { print $2 }' "/proc/$1/status"; }
alive() {
    for pid in "$view_pid" "$sim_pid"; do
        kill -0 "$pid" 2>/dev/null || { echo "process $pid died" >&2; exit 1; }
    done
}
# The largest lag the table's lines report after line $1, and the line count.
lag_after() {
    awk -v from="$1" 'NR > from && match($0, /"lagMs":[0-9]+/) {
            v = substr($0, RSTART + 8, RLENGTH - 8) + 0; if (v > m) m = v }
        END { printf "%d %d\n", m, NR }' "$work/table"
}
lines=0
sample() {
    alive
    set -- "$1" $(lag_after "$lines")
    lines=$3
    printf '%4s  %10s  %7s  %4s  %10s  %4s  %6s\n' "$1" "$(rss "$view_pid")" \
        "$(threads "$view_pid")" "$(fds "$view_pid")" "$(rss "$sim_pid")" "$(fds "$sim_pid")" "$2"
}

echo "inkview (${QT_QPA_PLATFORM:-offscreen}), 4 kivsim pads at $rate reports/s, a replug every" \
    "${replug}s, ink window: ${ink_row:-none}, ${minutes} min"
printf '%4s  %10s  %7s  %4s  %10s  %4s  %6s\n' min "inkview kB" threads fds "kivsim kB" fds "lag ms"
sleep 5
sample 0 >"$work/series" # not in a pipe: sample keeps its place in the table
tail -n 1 "$work/series"
pads="mono colour a2 tls"
turn=0
elapsed=0
minute=1
while [ "$minute" -le "$minutes" ]; do
    sleep "$replug"
    elapsed=$((elapsed + replug))
    set -- $pads
    shift $((turn % 4))
    "$build/bin/kivsim" ctl "$work/sim" replug "$1" >/dev/null
    turn=$((turn + 1))
    if [ "$elapsed" -ge $((minute * 60)) ]; then
        sample "$minute" >>"$work/series"
        tail -n 1 "$work/series"
        minute=$((minute + 1))
    fi
done
sleep 5 # the last pad back
alive
awk 'NR == 2 { v = $2; s = $5 } END {
        printf "minute 1 to %d: inkview %+d kB, kivsim %+d kB\n", $1, $2 - v, $5 - s }' \
    "$work/series"

awk 'match($0, /"lagMs":[0-9]+/) { n++; v = substr($0, RSTART + 8, RLENGTH - 8) + 0
        if (v > 100) over++; if (v > m) m = v }
    END { printf "lag: at most %d ms; over 100 ms in %d of %d table lines\n", m, over, n }' \
    "$work/table"

# Every row connected again: the table's last report before the close names each pad's state
# (the close itself releases them).
connected=$(tail -n 1 "$work/table" | grep -o '"connected[^"]*"' | wc -l)
kill -TERM "$view_pid"
wait "$view_pid" || true
view_pid=
dropped=$(tail -n 1 "$work/table" | grep -o '"droppedSamples":[0-9]*' | cut -d: -f2)
echo "rows connected at the end: $connected of 4; ink samples dropped: ${dropped:-?}"
[ "$connected" -eq 4 ] && [ "${dropped:-1}" -eq 0 ]
