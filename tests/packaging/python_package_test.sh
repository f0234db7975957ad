#!/usr/bin/env bash
# python3-kiv as a user gets it: built by CPack from the build tree, unpacked without root
# privileges into one scratch root with the library and the tools, its control fields and
# layout checked, and the package imported from there by Debian's python3 and run against the
# unpacked kivsim.
#
#   python_package_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-python-package-test.XXXXXX")
kivsim_pid=
cleanup() {
    if [ -n "$kivsim_pid" ]; then
        kill -TERM "$kivsim_pid" 2> /dev/null || true
        wait "$kivsim_pid" 2> /dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" > "$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb="$scratch/out/python3-kiv_${version}_all.deb"
[ -f "$deb" ] || { ls "$scratch/out" >&2; fail "cpack made no python3-kiv_${version}_all.deb"; }

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = python3-kiv ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = all ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = python ] || fail "Section: $(field Section)"
[ "$(field Depends)" = "libkiv1 (= $version), python3 (>= 3.11)" ] ||
    fail "Depends: $(field Depends)"

echo "== layout"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
site=./usr/lib/python3/dist-packages/kiv
for file in __init__.py _library.py _pad.py py.typed; do
    grep -qx "$site/$file" <<< "$contents" || fail "$site/$file is missing: $contents"
done
! grep -q '__pycache__\|\.pyc$' <<< "$contents" || fail "compiled files in the package"
outside=$(grep -v '/$' <<< "$contents" | grep -v "^$site/\|^\./usr/share/doc/python3-kiv/" || true)
[ -z "$outside" ] || fail "files outside the package's folders: $outside"
[ -z "$(comm -23 <(cd "$(dirname "$0")/../../bindings/python" && find kiv -name '*.py' | sort) \
    <(sed -n 's|^\./usr/lib/python3/dist-packages/||p' <<< "$contents" | sort))" ] ||
    fail "not every module of bindings/python/kiv is packaged"

echo "== imported from the unpacked root against its kivsim"
root="$scratch/root"
for package in "$deb" "$scratch/out/"libkiv1_*"_${arch}.deb" "$scratch/out/"kiv-tools_*"_${arch}.deb"; do
    dpkg-deb -x "$package" "$root"
done
sim="$scratch/sim"
"$root/usr/bin/kivsim" --dir "$sim" --quiet --pad mono --pad colour > "$scratch/kivsim.out" 2>&1 &
kivsim_pid=$!
for _ in $(seq 1 300); do
    grep -q '^ready ' "$scratch/kivsim.out" && break
    sleep 0.1
done
grep -q '^ready ' "$scratch/kivsim.out" || fail "kivsim was not ready within 30 s"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The library found by its soname on the loader's path, as on an installed system.
output=$(cd "$scratch" && env -u KIV_LIBRARY -u KIV_DEBUG PYTHONPATH="$root/usr/lib/python3/dist-packages" \
    LD_LIBRARY_PATH="$root/usr/lib/$multiarch" KIV_SIM_DIR="$sim" /usr/bin/python3 -c '
import kiv
print(kiv.__file__)
for pad in kiv.pads():
    print(pad.usb_id, pad.model)
with kiv.open("2b7a:00a5") as pad:
    print(len([s for _, s in zip(range(5), pad.pen_samples(timeout=10))]), "samples")
' 2>&1) || fail "the package failed: $output"
expected="$root/usr/lib/python3/dist-packages/kiv/__init__.py
2b7a:00a1:0100 KIV-M320
2b7a:00a5:0203 KIV-C800
5 samples"
[ "$output" = "$expected" ] || fail "the package printed:
$output
expected:
$expected"
echo "1 passed, 0 failed"
