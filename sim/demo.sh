#!/usr/bin/env bash
# `make demo`: kivsim plays its default pads in a fresh directory, the console programs
# that have been built run against them, and the pads' screens are left to look at.
#
#   sim/demo.sh [BUILD_DIR]
#
# To show another program, add it to PROGRAMS (with its arguments; @picture@ stands for the
# picture padcast sends); programs that are not built are skipped.
set -euo pipefail

build=${1:-build}
bin="$build/bin"
picture="$(dirname "$0")/../utilities/padcast/demo/landscape.png"
signature="$(dirname "$0")/../docs/signature.hid.txt"

# In this order: the Identify programs last, so that the pads keep showing their
# identification screens after the demo (padcast's picture is listed with the screens just
# before them). Each window program follows its console twin: with a
# display it shows its message box (the demo goes on once it is closed), without one it writes
# the box's text to stderr. inkview runs offscreen for a few seconds and its table is printed.
# sign lists the pads, then captures the signature kivsim's signer writes on the colour pad
# and taps OK with, its events printed. "python" runs the Python package's example over the
# library: the pads listed, a picture shown on the first free one and three of its samples.
PROGRAMS=(
    "wipecon"
    "wipe"
    "refreshcon"
    "refresh"
    "rebootcon"
    "reboot /force"
    "inkview"
    "sign"
    "python"
    "padcast @picture@"
    "rollcall"
    "Identify"
)

if [ ! -x "$bin/kivsim" ]; then
    echo "demo: $bin/kivsim is not built (run make build)" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kivsim-demo.XXXXXX")
sim="$work/sim"
"$bin/kivsim" --dir "$sim" --quiet > "$work/kivsim.out" 2> "$work/kivsim.log" &
kivsim=$!
stop() {
    kill -TERM "$kivsim" 2> /dev/null || true
    wait "$kivsim" 2> /dev/null || true
}
trap stop EXIT

for _ in $(seq 1 300); do
    grep -q '^ready ' "$work/kivsim.out" 2> /dev/null && break
    if ! kill -0 "$kivsim" 2> /dev/null; then
        echo "demo: kivsim did not start:" >&2
        cat "$work/kivsim.log" >&2
        exit 1
    fi
    sleep 0.1
done
grep -q '^ready ' "$work/kivsim.out" || { echo "demo: kivsim did not get ready" >&2; exit 1; }

export KIV_SIM_DIR="$sim"
echo "== kivsim serves $sim with these pads:"
"$bin/kivsim" ctl "$sim" list

# One table line of inkview's test hook, a row a line: cells joined by " | ", the path last.
print_table() {
    sed -e 's/.*"rows":\[//' -e 's/},{/}\n{/g' |
        sed -e 's/^{"cells":\[//' -e 's/\],"tip":"\([^"]*\)".*$/  (\1)/' -e 's/","/ | /g' -e 's/"//g'
}

# inkview offscreen for three seconds: the table while the pens move, and after closing.
show_inkview() {
    local table="$work/inkview.jsonl"
    QT_QPA_PLATFORM=offscreen KIV_INKVIEW_REPORT="$table" KIV_INKVIEW_CLOSE_MS=3000 \
        "$bin/inkview" || echo "(inkview exited with status $?)"
    echo "Orvane Kiv Series - Pen Data: Device | Status | Rdy | Sw | X | Y | P | T | Sequ"
    grep -v '"disconnected"' "$table" | tail -n 1 | print_table
    echo "after closing:"
    tail -n 1 "$table" | print_table
}

# sign lists the pads, then captures without a window: the signer writes a recorded signature
# on the colour pad, then taps the centre of OK on its 800x480 screen, where sign's prompt puts
# it. The capture's events (--events) are printed as they come.
show_sign() {
    echo "sign --list:"
    "$bin/sign" --list || echo "(sign --list exited with status $?)"
    echo "sign --events, while kivsim's signer writes on the colour pad:"
    "$bin/kivsim" ctl "$sim" sign colour "$signature" then tap 659,421 > /dev/null
    "$bin/sign" --headless --pad kivsim/colour/hid --timeout 30 --svg "$work/signature.svg" \
        --events &&
        echo "the signature's SVG went to $work/signature.svg" ||
        echo "(sign exited with status $?)"
}

# The example as an integrator runs it, with the library of this build.
show_python() {
    local library=("$build"/lib/libkiv.so.2)
    if [ ! -e "${library[0]}" ] || ! command -v python3 > /dev/null; then
        echo "(no libkiv.so.2 in $build/lib or no python3)"
        return
    fi
    KIV_LIBRARY="${library[0]}" PYTHONPATH="$(dirname "$0")/../bindings/python" \
        python3 "$(dirname "$0")/../examples/python/pen_and_picture.py" "$picture" 3 ||
        echo "(the Python example exited with status $?)"
}

for entry in "${PROGRAMS[@]}"; do
    read -r -a command <<< "$entry"
    if [[ ${command[0]} == python ]]; then
        echo
        echo "== python3 examples/python/pen_and_picture.py landscape.png 3"
        show_python
        continue
    fi
    if [ ! -x "$bin/${command[0]}" ]; then
        continue
    fi
    echo
    echo "== ${command[*]/@picture@/landscape.png}"
    arguments=("${command[@]:1}")
    if [[ ${command[0]} == inkview ]]; then
        show_inkview
        continue
    fi
    if [[ ${command[0]} == sign ]]; then
        show_sign
        continue
    fi
    "$bin/${command[0]}" "${arguments[@]/@picture@/$picture}" ||
        echo "(${command[0]} exited with status $?)"
    if [[ ${command[0]} == padcast ]]; then
        "$bin/kivsim" ctl "$sim" list | grep 'screen:'
    fi
    # The pads are back on the bus once their restart after a hardware reset is over.
    if [[ ${command[0]} == reboot* ]]; then
        sleep 1
    fi
done

echo
echo "== The pads' screens (they stay after the demo):"
for screen in "$sim"/*/screen.png; do
    echo "  $screen"
done
