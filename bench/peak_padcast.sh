#!/bin/sh
# padcast's peak resident memory (GNU time's maximum RSS) and exit status for PNGs that are
# small on disk and large decoded: each is made here from zero samples by zlib, then sent by
# padcast -silent to a kivsim with a monochrome and a colour pad.
#   bench/peak_padcast.sh [BUILD_DIR]
# A file whose decode would take more than its bound is refused (exit status 81) at the
# program's own size; the others show what their decode costs.
set -eu
build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/peak-padcast.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# NAME WIDTH HEIGHT DEPTH COLOURTYPE: a PNG whose rows are a filter byte and zeros.
make_png() {
    python3 - "$work/$1.png" "$2" "$3" "$4" "$5" <<'PY'
import struct, sys, zlib
path, width, height, depth, colour = sys.argv[1], *map(int, sys.argv[2:])
channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
row = bytes(1 + (width * channels * depth + 7) // 8)
packer = zlib.compressobj(9)
data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
palette = chunk(b"PLTE", b"\0\0\0\xff\xff\xff") if colour == 3 else b""
with open(path, "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + palette + chunk(b"IDAT", data)
              + chunk(b"IEND", b""))
PY
}

make_png grey16-14000 14000 14000 16 0
make_png grey8-14000 14000 14000 8 0
make_png rgb8-14000 14000 14000 8 2
make_png rgba8-5000 5000 5000 8 6
make_png rgba8-4000x3000 4000 3000 8 6
make_png rgb16-3000 3000 3000 16 2
make_png grey8-4000x3000 4000 3000 8 0

"$build/bin/kivsim" --dir "$work/sim" --pad mono --pad colour --quiet >"$work/ready" &
sim_pid=$!
until grep -q ready "$work/ready" 2>/dev/null; do sleep 0.1; done
printf '%-20s %10s %8s %6s\n' file size_KiB peak_MiB status
for file in "$work"/*.png; do
    status=0
    KIV_SIM_DIR="$work/sim" QT_QPA_PLATFORM=offscreen /usr/bin/time -f %M -o "$work/rss" \
        "$build/bin/padcast" -silent "$file" 2>/dev/null || status=$?
    printf '%-20s %10d %8d %6d\n' "$(basename "$file" .png)" "$(($(stat -c %s "$file") / 1024))" \
        "$(($(tail -1 "$work/rss") / 1024))" "$status"
done
