#!/usr/bin/env bash
# Remakes the README's pictures from a build: inkview's window while kivsim's default pads
# draw (Qt's own grab of the window on the offscreen platform), the identification screen
# that rollcall paints on the colour pad, and sign's window and PNG after kivsim's signer
# wrote on the colour pad and tapped OK.
#
#   docs/make-screenshots.sh [BUILD_DIR]      (needs kivsim, inkview, rollcall and sign built)
set -euo pipefail

build=${1:-build}
bin="$build/bin"
here=$(cd "$(dirname "$0")" && pwd)
for program in kivsim inkview rollcall sign; do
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
# kivsim's signer on the colour pad: a recorded signature, then a tap on OK's centre on its 800x480
# screen, where sign's prompt puts it. The steps wait until sign listens.
"$bin/kivsim" ctl "$work/sim" sign colour "$here/signature.hid.txt" then tap 659,421 > /dev/null
# Under an X server when xvfb-run is there, as a user sees the window; offscreen otherwise.
display=(env QT_QPA_PLATFORM=offscreen)
if command -v xvfb-run > /dev/null; then
    display=(xvfb-run -a env QT_QPA_PLATFORM=xcb)
fi
"${display[@]}" KIV_SIGN_GRAB="$here/sign.png" "$bin/sign" --pad kivsim/colour/hid \
    --timeout 60 --png "$here/signature.png" --width 400

"$bin/rollcall" > /dev/null
cp "$work/sim/colour/screen.png" "$here/identify-screen.png"
echo "wrote $here/inkview.png, $here/identify-screen.png, $here/sign.png and $here/signature.png"
