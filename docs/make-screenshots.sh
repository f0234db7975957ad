#!/usr/bin/env bash
# Remakes the README's pictures from a build: inkview's window while kivsim's default pads
# draw (Qt's own grab of the window on the offscreen platform), and the identification screen
# that rollcall paints on the colour pad.
#
#   docs/make-screenshots.sh [BUILD_DIR]      (needs kivsim, inkview and rollcall built)
set -euo pipefail

build=${1:-build}
bin="$build/bin"
here=$(cd "$(dirname "$0")" && pwd)
for program in kivsim inkview rollcall; do
    [ -x "$bin/$program" ] || { echo "make-screenshots: $bin/$program is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-screenshots.XXXXXX")
"$bin/kivsim" --dir "$work/sim" --quiet > "$work/kivsim.out" 2>&1 &
sim=$!
cleanup() {
    kill -TERM "$sim" 2> /dev/null || true
    wait "$sim" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 1 300); do
    grep -q '^ready ' "$work/kivsim.out" && break
    sleep 0.1
done
export KIV_SIM_DIR="$work/sim"

QT_QPA_PLATFORM=offscreen KIV_INKVIEW_REPORT="$work/table.jsonl" KIV_INKVIEW_CLOSE_MS=2500 \
    KIV_INKVIEW_GRAB="$here/inkview.png" "$bin/inkview"
"$bin/rollcall" > /dev/null
cp "$work/sim/colour/screen.png" "$here/identify-screen.png"
echo "wrote $here/inkview.png and $here/identify-screen.png"
