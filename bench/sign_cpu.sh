#!/bin/sh
# sign's CPU time, headless, while kivsim's signer writes on a pad at 1000 samples a second:
# utime + stime from /proc over a fixed time, as a share of one core (target: under 5 %).
# kivsim's own share is printed beside it: it is the pad's, not sign's.
#   bench/sign_cpu.sh [BUILD_DIR] [SECONDS]
set -eu
build=${1:-build}
seconds=${2:-30}
rate=1000
work=$(mktemp -d "${TMPDIR:-/tmp}/sign-cpu.XXXXXX")
sim_pid=
sign_pid=
cleanup() {
    if [ -n "$sign_pid" ]; then kill "$sign_pid" 2>/dev/null; wait "$sign_pid" 2>/dev/null || true; fi
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A signature as long as the run and then some, one sample a millisecond: loops in the signing
# area of a 320 x 200 screen over a 10000 x 6400 tablet, lifted for 50 ms every 2 s.
awk -v n=$(((seconds + 10) * rate)) 'BEGIN {
    print "N: sign_cpu"; print "I: 3 2b7a 00a1"
    for (i = 0; i < n; i++) {
        down = (i % 2000) >= 50
        x = int(2000 + 6000 * ((i % 20000) / 20000) + 600 * sin(i / 40))
        y = int(2600 + 600 * cos(i / 40))
        p = down ? 600 : 0
        printf "E: %d.%06d 7 01 %02x %02x %02x %02x %02x %02x\n", i / 1000, (i % 1000) * 1000,
            128 + (down ? 16 : 0) + int(p / 256), p % 256, int(x / 256), x % 256, int(y / 256), y % 256
    }
}' > "$work/signature.hid.txt"

"$build/bin/kivsim" --dir "$work/sim" --quiet --pad "mono,penrate=$rate,tablet=9999x6399" >"$work/ready" &
sim_pid=$!
until grep -q ready "$work/ready" 2>/dev/null; do sleep 0.1; done
"$build/bin/kivsim" ctl "$work/sim" sign mono "$work/signature.hid.txt" >/dev/null

KIV_SIM_DIR="$work/sim" "$build/bin/sign" --headless --svg "$work/s.svg" >/dev/null 2>&1 &
sign_pid=$!
sleep 3 # connected, prompt shown, pen moving

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
sign_start=$(ticks "$sign_pid")
sim_start=$(ticks "$sim_pid")
sleep "$seconds"
sign_end=$(ticks "$sign_pid")
sim_end=$(ticks "$sim_pid")
hz=$(getconf CLK_TCK)
awk -v v=$((sign_end - sign_start)) -v s=$((sim_end - sim_start)) -v hz="$hz" -v t="$seconds" \
    -v r="$rate" 'BEGIN {
        printf "1 pad at %d samples/s, %d s: sign %.1f %% of one core, kivsim %.1f %%\n",
               r, t, 100 * v / hz / t, 100 * s / hz / t }'
