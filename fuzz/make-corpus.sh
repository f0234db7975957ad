#!/bin/sh
# Remakes the fuzz targets' seed files under fuzz/corpus/ from a running kivsim:
#   fuzz/make-corpus.sh [BUILD_DIR]
# BUILD_DIR (default build) must hold kivsim and kiv_make_fuzz_corpus
# (`cmake --build build --target kivsim kiv_make_fuzz_corpus`). kiv_make_fuzz_corpus writes the
# report descriptors of every preset and encryption, input reports read from the HID pads in
# each pen mode, the TLS pad's answers and frames, and a PNG and a JPEG for fuzz_picture_end;
# it runs under strace, whose record of the sim backend's socket gives fuzz_sim_wire its frames,
# both ways. padcast's command lines (its manual page's examples), fuzz_sim_pad's texts and
# fuzz_picture_end's GIF are kept files, not made here. Files
# of the same name are overwritten; any other file (a crash's reproducer) stays.
set -eu
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
corpus="$root/fuzz/corpus"
trace="$root/sim/traces/loop.hid.txt"
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-corpus.XXXXXX")
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/bin/kivsim" --dir "$work/sim" --quiet \
    --pad "mono,penmodes=0+1+3,trace=$trace" --pad "colour,trace=$trace" \
    --pad "a2,penmodes=0+1+3,trace=$trace" --pad "a2,name=sealed,encryption=v2,trace=$trace" \
    --pad "tls,trace=$trace" >"$work/ready" &
sim_pid=$!
until grep -q ready "$work/ready" 2>/dev/null; do sleep 0.1; done

KIV_SIM_DIR="$work/sim" strace -f -qq -xx -s 65536 -e trace=sendto,recvfrom -o "$work/wire" \
    "$build/bin/kiv_make_fuzz_corpus" "$build/bin/kivsim" "$corpus"

# One seed per frame type the backend sent, and the first few chunks it received (replies
# and pushed reports, several frames at a time), each at most 4 KiB.
python3 - "$work/wire" "$corpus/fuzz_sim_wire" <<'EOF'
import os, re, sys
wire, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
call = re.compile(r'(sendto|recvfrom)\(\d+, "((?:\\x[0-9a-f]{2})*)"')
sent, received = {}, []
for line in open(wire):
    m = call.search(line)
    if not m or not m.group(2):
        continue
    data = bytes.fromhex(m.group(2).replace('\\x', ''))[:4096]
    if m.group(1) == 'sendto':
        if len(data) > 4:
            sent.setdefault(data[4], data)
    elif len(received) < 12 and data not in received:
        received.append(data)
for kind, data in sent.items():
    open(os.path.join(out, 'sent-type%02x' % kind), 'wb').write(data)
for n, data in enumerate(received):
    open(os.path.join(out, 'received-%02d' % n), 'wb').write(data)
EOF
for target in "$corpus"/*/; do
    echo "$(basename "$target"): $(ls "$target" | wc -l) files, $(du -sh "$target" | cut -f1)"
done
