#!/usr/bin/env bash
# The Debian packages as a user gets them (libkiv2, libkiv-dev, kiv-tools, python3-kiv): built
# by CPack from the build tree, unpacked without root privileges into one scratch root, the
# programs run against the kivsim they carry, and the C examples built against the unpacked
# header with find_package, with pkg-config and with a bare cc line and run there too, their
# output checked line by line; the C interface's cases, the Python proof and the Python package
# (imported by Debian's python3) against the unpacked library. Also their control fields, their
# layout, the symbols file, the hardening and lintian's verdict.
#
#   package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail

build=$1
source=$2
version=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-package-test.XXXXXX")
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
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
declare -A debs
for package in libkiv2 libkiv-dev kiv-tools; do
    debs[$package]="$scratch/out/${package}_${version}_${arch}.deb"
    [ -f "${debs[$package]}" ] ||
        { ls "$scratch/out" >&2; fail "cpack made no ${package}_${version}_${arch}.deb"; }
done
debs[python3-kiv]="$scratch/out/python3-kiv_${version}_all.deb"
[ -f "${debs[python3-kiv]}" ] ||
    { ls "$scratch/out" >&2; fail "cpack made no python3-kiv_${version}_all.deb"; }
deb=${debs[kiv-tools]}

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kiv-tools ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Recommends)" = "libusb-1.0-0, libssl3" ] || fail "Recommends: $(field Recommends)"
depends=$(field Depends)
# From the binaries, each with a version: the C and C++ runtimes, Qt, zlib, OpenSSL (kivsim).
for library in libc6 libstdc++6 libgcc-s1 libqt6core6 libqt6gui6 libqt6widgets6 libqt6dbus6 \
    zlib1g libssl3; do
    [[ ", $depends," =~ ", $library (>= "[^\)]+")," ]] ||
        fail "Depends lacks a versioned $library: $depends"
done
# Loaded at run time only: recommended, never required.
for library in libusb-1.0-0; do
    [[ ", $depends," != *", $library"[\ ,]* ]] || fail "Depends names $library: $depends"
done
dpkg-deb -I "$deb" postinst | grep -q 'udevadm control --reload-rules' ||
    fail "postinst does not reload the udev rules"
# The programs hold the pad library themselves: libkiv.so exports the C interface alone.
[[ "$depends" != *libkiv* ]] || fail "kiv-tools depends on the library: $depends"

library_field() { dpkg-deb -f "${debs[libkiv2]}" "$1"; }
[ "$(library_field Section)" = libs ] || fail "libkiv2's Section: $(library_field Section)"
[ "$(library_field Multi-Arch)" = same ] || fail "libkiv2's Multi-Arch: $(library_field Multi-Arch)"
[ "$(library_field Recommends)" = "libssl3, libusb-1.0-0" ] ||
    fail "libkiv2's Recommends: $(library_field Recommends)"
[[ ", $(library_field Depends)," =~ ", libqt6gui6 (>= "[^\)]+")," ]] ||
    fail "libkiv2 Depends lacks a versioned libqt6gui6: $(library_field Depends)"
for library in libusb-1.0-0 libssl3 libkiv; do
    [[ ", $(library_field Depends)," != *", $library"[\ ,]* ]] ||
        fail "libkiv2 Depends names $library: $(library_field Depends)"
done
[ "$(dpkg-deb -I "${debs[libkiv2]}" shlibs)" = "libkiv 2 libkiv2 (>= $version)" ] ||
    fail "libkiv2's shlibs: $(dpkg-deb -I "${debs[libkiv2]}" shlibs)"
dpkg-deb -I "${debs[libkiv2]}" triggers | grep -qx 'activate-noawait ldconfig' ||
    fail "libkiv2 does not trigger ldconfig"
# The symbols file is the ABI baseline the library is checked against.
[ "$(dpkg-deb -I "${debs[libkiv2]}" symbols)" = "$(cat "$source/sdk/capi/abi/kiv.symbols")" ] ||
    fail "libkiv2's symbols file is not sdk/capi/abi/kiv.symbols: $(dpkg-deb -I "${debs[libkiv2]}" symbols)"
dev_field() { dpkg-deb -f "${debs[libkiv-dev]}" "$1"; }
[ "$(dev_field Depends)" = "libkiv2 (= $version)" ] || fail "libkiv-dev Depends: $(dev_field Depends)"
[ "$(dev_field Multi-Arch)" = same ] || fail "libkiv-dev's Multi-Arch: $(dev_field Multi-Arch)"
python_field() { dpkg-deb -f "${debs[python3-kiv]}" "$1"; }
[ "$(python_field Architecture)" = all ] || fail "python3-kiv's Architecture: $(python_field Architecture)"
[ "$(python_field Section)" = python ] || fail "python3-kiv's Section: $(python_field Section)"
[ "$(python_field Depends)" = "libkiv2 (= $version), python3 (>= 3.11)" ] ||
    fail "python3-kiv Depends: $(python_field Depends)"

echo "== layout"
root="$scratch/root"
for package in "${!debs[@]}"; do
    dpkg-deb -x "${debs[$package]}" "$root"
done
# Each package holds its own files: the library alone in libkiv2, nothing of it in kiv-tools.
lib="$root/usr/lib/$multiarch"
library_files=$(dpkg-deb -c "${debs[libkiv2]}")
grep -q "usr/lib/$multiarch/libkiv.so.2 -> " <<< "$library_files" ||
    fail "libkiv2 lacks usr/lib/$multiarch/libkiv.so.2"
! grep -q 'usr/include\|libkiv.so ' <<< "$library_files" || fail "libkiv2 holds development files"
! grep -q 'libkiv' <<< "$(dpkg-deb -c "$deb")" || fail "kiv-tools holds library files"
[ "$(readlink "$lib/libkiv.so")" = libkiv.so.2 ] || fail "libkiv.so does not link to libkiv.so.2"
for file in include/kiv/kiv.h lib/$multiarch/pkgconfig/kiv.pc lib/$multiarch/cmake/Kiv/KivConfig.cmake \
    lib/$multiarch/cmake/Kiv/KivConfigVersion.cmake share/doc/libkiv-dev/examples/CMakeLists.txt \
    share/doc/libkiv-dev/examples/Makefile share/doc/libkiv-dev/examples/list_pads.c \
    share/doc/libkiv-dev/examples/pen_samples.c share/doc/libkiv-dev/examples/capture_signature.c \
    share/doc/libkiv-dev/html/index.html; do
    [ -f "$root/usr/$file" ] || fail "/usr/$file is missing"
done
# The API reference: its main page and the header's calls, capture included.
grep -q 'Hello pad' "$root/usr/share/doc/libkiv-dev/html/index.html" ||
    fail "the API reference's main page lacks its hello pad"
grep -rqs 'kiv_capture_start' "$root/usr/share/doc/libkiv-dev/html" ||
    fail "the API reference does not document kiv_capture_start"
# The C header alone, and nothing that brings C++, Qt or OpenSSL to a consumer.
headers=$(cd "$root/usr/include" && find . -type f | sort)
[ "$headers" = ./kiv/kiv.h ] || fail "libkiv-dev installs headers besides kiv/kiv.h: $headers"
! grep -q '^Requires' "$lib/pkgconfig/kiv.pc" || fail "kiv.pc requires: $(grep '^Requires' "$lib/pkgconfig/kiv.pc")"
! grep -rqi 'qt6\|openssl\|cxx_std\|CXX_STANDARD' "$lib/cmake/Kiv" ||
    fail "the CMake package brings: $(grep -rhi 'qt6\|openssl\|cxx_std\|CXX_STANDARD' "$lib/cmake/Kiv")"

echo "== hardening"
# Stack protector, fortified calls, read-only relocations bound at load: the library and the
# programs, as Debian builds them.
for binary in "$lib/libkiv.so.2" "$root"/usr/lib/kiv/* "$root/usr/bin/kivsim"; do
    name=${binary#"$root"}
    dynamic=$(readelf -d "$binary")
    grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' <<< "$dynamic" || fail "$name is not bound at load (-z now)"
    readelf -lW "$binary" | grep -q GNU_RELRO || fail "$name has no RELRO segment (-z relro)"
    imports=$(nm -D --undefined-only "$binary" | awk '{print $2}')
    grep -q '^__stack_chk_fail' <<< "$imports" || fail "$name has no stack protector"
    grep -q '^__[a-z]*_chk' <<< "$(grep -v '^__stack_chk' <<< "$imports")" ||
        fail "$name calls no fortified function (_FORTIFY_SOURCE)"
    ! grep -q 'NEEDED.*libkiv' <<< "$dynamic" || [[ $name == */libkiv.so.2 ]] ||
        fail "$name links libkiv.so"
done

[ ! -e "$root/etc" ] || fail "the package puts files under /etc: $(find "$root/etc")"
rules="$root/usr/lib/udev/rules.d/70-kiv-pads.rules"
cmp -s "$rules" "$source/packaging/70-kiv-pads.rules" || fail "missing or changed: $rules"
programs=(wipecon wipe refreshcon refresh rebootcon reboot rollcall Identify padcast inkview sign)
for program in "${programs[@]}"; do
    [ -x "$root/usr/lib/kiv/$program" ] || fail "/usr/lib/kiv/$program is missing"
    ! readelf -d "$root/usr/lib/kiv/$program" | grep -q 'RPATH\|RUNPATH' ||
        fail "/usr/lib/kiv/$program has a RUNPATH"
    [ "$(readlink "$root/usr/bin/kiv-$program")" = "../lib/kiv/$program" ] ||
        fail "/usr/bin/kiv-$program does not link to ../lib/kiv/$program"
done
[ -x "$root/usr/bin/kivsim" ] || fail "/usr/bin/kivsim is missing"
# Every command has its own name, a manual page, and no debugging symbols.
for command in "$root"/usr/bin/*; do
    name=$(basename "$command")
    [[ $name == kiv-* || $name == kivsim ]] || fail "/usr/bin/$name may shadow a system command"
    [ -f "$root/usr/share/man/man1/$name.1.gz" ] || fail "no manual page for $name"
    ! file -L "$command" | grep -q 'not stripped' || fail "$name is not stripped"
done
for entry in "$source"/packaging/desktop/*.desktop; do
    installed="$root/usr/share/applications/$(basename "$entry")"
    cmp -s "$entry" "$installed" || fail "missing or changed: $installed"
    command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [ -x "$root/usr/bin/$command" ] || fail "$(basename "$entry") runs $command, not installed"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
        fail "$(basename "$entry") names icon $icon, not installed"
done
[ -f "$root/usr/share/doc/kiv-tools/copyright" ] || fail "no copyright file"
# Every module of the Python package, its type marker, nothing compiled, nothing elsewhere.
site=usr/lib/python3/dist-packages
python_files=$(dpkg-deb -c "${debs[python3-kiv]}" | awk '$6 !~ /\/$/ {print $6}' | sed 's|^\./||')
expected_python=$(cd "$source/bindings/python" && find kiv -name '*.py' -o -name py.typed | sed "s|^|$site/|")
[ "$(grep "^$site/" <<< "$python_files" | sort)" = "$(sort <<< "$expected_python")" ] ||
    fail "python3-kiv holds $(grep "^$site/" <<< "$python_files"), not every module of bindings/python/kiv"
! grep -v "^$site/kiv/\|^usr/share/doc/python3-kiv/" <<< "$python_files" ||
    fail "python3-kiv holds files outside its folders"
grep -qx usr/share/doc/python3-kiv/examples/pen_and_picture.py <<< "$python_files" ||
    fail "python3-kiv lacks its example"
! dpkg-deb -c "${debs[libkiv-dev]}" | grep -q '\.py$' || fail "libkiv-dev holds the Python example"

echo "== the unpacked programs against the unpacked kivsim"
[ "$("$root/usr/bin/kivsim" --version)" = "kivsim $version" ] ||
    fail "kivsim --version says \"$("$root/usr/bin/kivsim" --version)\""
sim="$scratch/sim"
# The pen rests still: pen_samples prints the same sample however the reports fall in time.
"$root/usr/bin/kivsim" --dir "$sim" --quiet --trace "$source/sim/traces/still.hid.txt" > "$scratch/kivsim.out" 2> "$scratch/kivsim.log" &
kivsim_pid=$!
for _ in $(seq 1 300); do
    grep -q '^ready ' "$scratch/kivsim.out" && break
    kill -0 "$kivsim_pid" 2> /dev/null || { cat "$scratch/kivsim.log" >&2; fail "kivsim died"; }
    sleep 0.1
done
grep -q '^ready ' "$scratch/kivsim.out" || fail "kivsim was not ready within 30 s"

# The whole output, byte for byte; the header line is padded to a fixed width. Arguments
# change nothing.
expected() {
    printf '%s\n%s%35s\n\n' "$1" "Tablets found:" ""
    printf '2b7a:00a1:0100  - KIV-M320   fw: 1.0a - %s\n' "$2"
    printf '2b7a:00a5:0203  - KIV-C800   fw: 1.10.7 - %s\n' "$2"
    printf '2b7a:00a2:0105  - KIV-M640   fw: 2.05.3 - %s\n' "$2"
    printf 'kivsim/tls/tls - KIV-T800   fw: 3.02.7 - %s\n' "$2"
    printf '\n'
}
run() {
    local program=$1
    shift
    env -u KIV_DEBUG -u KIV_OPENSSL_DIR -u LD_LIBRARY_PATH KIV_SIM_DIR="$sim" \
        "$root/usr/bin/$program" "$@" \
        > "$scratch/$program.out" 2> "$scratch/$program.err" ||
        fail "$program exited with $?: $(cat "$scratch/$program.err")"
    [ ! -s "$scratch/$program.err" ] || fail "$program wrote to stderr: $(cat "$scratch/$program.err")"
}
compare() {
    if ! diff -u "$scratch/$1.expected" "$scratch/$1.out"; then
        fail "$1's output differs (above: - expected, + got)"
    fi
}
expected "Orvane Kiv Series - Identify Tablets" ok > "$scratch/kiv-rollcall.expected"
expected "Orvane Kiv Series - Clear Tablet Screens" done > "$scratch/kiv-wipecon.expected"
# A pad's screen as kivsim lists it: "(white)", "(picture in ...)", "(white (erased))".
screen() {
    "$root/usr/bin/kivsim" ctl "$sim" list |
        awk -v pad="$1:" '$1 == pad { found = 1; next } /^[^ ]/ { found = 0 } found && $1 == "screen:"'
}
run kiv-rollcall --version
compare kiv-rollcall
for pad in mono colour a2 tls; do
    screen "$pad" | grep -q '(picture ' || fail "rollcall painted no picture on $pad: $(screen "$pad")"
done
run kiv-wipecon --help /force
compare kiv-wipecon
for pad in mono colour a2 tls; do
    screen "$pad" | grep -q '(white (erased))' || fail "wipecon did not clear $pad: $(screen "$pad")"
done

echo "== the examples built against the unpacked packages"
examples="$root/usr/share/doc/libkiv-dev/examples"
strict="-Wall -Wextra -pedantic -Werror"
# With find_package(Kiv); with pkg-config, the examples' own Makefile; and the bare cc line.
cmake -S "$examples" -B "$scratch/examples-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_C_FLAGS="$strict" > "$scratch/examples-cmake.log" 2>&1 &&
    cmake --build "$scratch/examples-cmake" -j2 >> "$scratch/examples-cmake.log" 2>&1 ||
    { cat "$scratch/examples-cmake.log" >&2; fail "the examples do not build with find_package"; }
cp -r "$examples" "$scratch/examples-make"
PKG_CONFIG_PATH="$lib/pkgconfig" make -C "$scratch/examples-make" -j2 CFLAGS="-O2 $strict" \
    > "$scratch/examples-make.log" 2>&1 ||
    { cat "$scratch/examples-make.log" >&2; fail "the examples do not build with pkg-config"; }
mkdir "$scratch/examples-cc"
for c_file in "$examples"/*.c; do
    name=$(basename "$c_file" .c)
    # shellcheck disable=SC2046,SC2086
    PKG_CONFIG_PATH="$lib/pkgconfig" cc -std=c99 $strict "$c_file" \
        $(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --cflags --libs kiv) \
        -o "$scratch/examples-cc/$name" 2> "$scratch/examples-cc.log" ||
        { cat "$scratch/examples-cc.log" >&2; fail "$name.c does not build with cc -std=c99"; }
done
for built in "$scratch"/examples-cmake "$scratch"/examples-make "$scratch"/examples-cc; do
    for c_file in "$examples"/*.c; do
        [ -x "$built/$(basename "$c_file" .c)" ] || fail "$(basename "$built") did not build $(basename "$c_file")"
    done
done
example_env=(env -u KIV_DEBUG -u KIV_OPENSSL_DIR KIV_SIM_DIR="$sim" LD_LIBRARY_PATH="$lib")
# waitfor FILE PATTERN: up to 60 s until a line of FILE matches.
waitfor() {
    for _ in $(seq 1 600); do
        grep -qE -- "$2" "$1" && return 0
        sleep 0.1
    done
    fail "no line \"$2\" within 60 s: $(cat "$1")"
}
expect_output() {
    if ! diff -u "$scratch/expected" "$1"; then
        fail "$2's output differs (above: - expected, + got)"
    fi
}

# list_pads: the pads with their facts, then the watch: mono unplugged and plugged again.
cat > "$scratch/expected" << 'EXPECTED'
4 pads
KIV-M320 (2b7a:00a1, HID) at kivsim/mono/hid
  firmware 1.0a, serial KIVM320000001
  screen 320x200 monochrome, tablet 9600x6000, pressure 1023, 200 reports/s
KIV-C800 (2b7a:00a5, HID with bulk pipe) at kivsim/colour/hid
  firmware 1.10.7, serial KIVC800000002
  screen 800x480 colour, tablet 25400x15240, pressure 4095, 200 reports/s
KIV-M640 (2b7a:00a2, HID) at kivsim/a2/hid
  firmware 2.05.3, serial KV00000003
  screen 640x480 monochrome, tablet 12800x9600, pressure 1023, 150 reports/s
KIV-T800 (2b7a:00a9, TLS) at kivsim/tls/tls
  firmware 3.02.7, serial KIVT800000009
  screen 800x480 colour, tablet 25400x15240, pressure 4095, 200 reports/s
watching for 300 s
left: 2b7a:00a1 (HID) at kivsim/mono/hid
arrived: 2b7a:00a1 (HID) at kivsim/mono/hid
done
EXPECTED
for built in "$scratch"/examples-cmake "$scratch"/examples-cc; do
    out="$scratch/list_pads.out"
    "${example_env[@]}" "$built/list_pads" 300 > "$out" 2> "$scratch/list_pads.err" &
    example_pid=$!
    waitfor "$out" '^watching for 300 s$'
    "$root/usr/bin/kivsim" ctl "$sim" unplug mono > /dev/null
    waitfor "$out" '^left: '
    "$root/usr/bin/kivsim" ctl "$sim" plug mono > /dev/null
    waitfor "$out" '^arrived: '
    kill -TERM "$example_pid"
    status=0
    wait "$example_pid" || status=$?
    [ "$status" -eq 0 ] || fail "list_pads ($built) ended with $status: $(cat "$scratch/list_pads.err")"
    [ ! -s "$scratch/list_pads.err" ] || fail "list_pads wrote to stderr: $(cat "$scratch/list_pads.err")"
    expect_output "$out" "list_pads ($(basename "$built"))"
    "$root/usr/bin/kivsim" ctl "$sim" wait present mono > /dev/null || fail "mono did not come back"
done

# pen_samples: a picture on the pad named, then its resting pen, on a HID and on a TLS pad.
picture="$source/utilities/padcast/demo/landscape.png"
# The trace's sample: its status byte 0x84 is in range without the tip switch.
sample='x 5000 y 2500 pressure 1200 hovering'
for case in "2b7a:00a1|mono|KIV-M320|320x200; tablet 9600x6000, pressure 1023" \
    "2b7a:00a9|tls|KIV-T800|800x480; tablet 25400x15240, pressure 4095"; do
    IFS='|' read -r which pad model facts <<< "$case"
    ! screen "$pad" | grep -q '(picture ' || fail "$pad shows a picture before pen_samples runs"
    "${example_env[@]}" "$scratch/examples-make/pen_samples" "$which" "$picture" 3 \
        > "$scratch/pen_samples.out" 2> "$scratch/pen_samples.err" ||
        fail "pen_samples $which exited with $?: $(cat "$scratch/pen_samples.err")"
    [ ! -s "$scratch/pen_samples.err" ] || fail "pen_samples wrote to stderr: $(cat "$scratch/pen_samples.err")"
    printf '%s\n' "$model: $picture shown on $facts" "pen on" "$sample" "$sample" "$sample" \
        > "$scratch/expected"
    expect_output "$scratch/pen_samples.out" "pen_samples $which"
    screen "$pad" | grep -q '(picture ' || fail "pen_samples $which: $pad shows $(screen "$pad")"
done

# capture_signature: the prompt on the first free pad (mono); kivsim's signer writes a loop on it,
# then taps OK, the centre of the third button on its 320x200 screen. No Qt application of its
# own: the library makes one for the prompt's text.
"$root/usr/bin/kivsim" ctl "$sim" sign mono "$source/sim/traces/loop.hid.txt" then tap 264,175 \
    > /dev/null
"${example_env[@]}" "$scratch/examples-cc/capture_signature" "$scratch/signature.svg" \
    > "$scratch/capture.out" 2> "$scratch/capture.err" ||
    fail "capture_signature exited with $?: $(cat "$scratch/capture.err")"
[ ! -s "$scratch/capture.err" ] || fail "capture_signature wrote to stderr: $(cat "$scratch/capture.err")"
printf 'signed\n' > "$scratch/expected"
expect_output "$scratch/capture.out" capture_signature
[ "$(stat -c %a "$scratch/signature.svg")" = 600 ] ||
    fail "the signature's SVG is $(stat -c %a "$scratch/signature.svg"), not 0600"
grep -q '<path' "$scratch/signature.svg" || fail "the signature's SVG has no ink: $(cat "$scratch/signature.svg")"
! screen mono | grep -q '(picture ' || fail "capture_signature left mono showing $(screen mono)"

echo "== the C interface through the unpacked library"
# The C interface's cases, linked against libkiv.so's exports alone, with the unpacked library.
cases="$build/bin/capi_installed_e2e_tests"
[ -x "$cases" ] || fail "$cases is not built"
LD_LIBRARY_PATH="$lib" ldd "$cases" | grep -q "libkiv.so.2 => $lib/libkiv.so.2" ||
    fail "$cases does not load the unpacked library: $(LD_LIBRARY_PATH="$lib" ldd "$cases" | grep libkiv)"
# One process a case, as ctest runs them: OpenSSL is loaded once per process, and one case
# needs it unloadable.
cases_run=0
while read -r case; do
    env -u KIV_SIM_DIR -u KIV_DEBUG -u KIV_OPENSSL_DIR LD_LIBRARY_PATH="$lib" "$cases" \
        --gtest_brief=1 --gtest_filter="$case" > "$scratch/capi.out" 2>&1 ||
        { cat "$scratch/capi.out" >&2; fail "the C interface's case $case failed"; }
    cases_run=$((cases_run + 1))
done < <("$cases" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
[ "$cases_run" -gt 10 ] || fail "only $cases_run of the C interface's cases found"
# And from Python's ctypes.
python3 "$source/tests/capi/capi_ctypes_test.py" "$lib/libkiv.so.2" "$root/usr/bin/kivsim" \
    > "$scratch/ctypes.out" 2>&1 || { cat "$scratch/ctypes.out" >&2; fail "the Python proof failed"; }

echo "== the Python package from the unpacked root"
# libkiv found by its soname on the loader's path, as on an installed system.
env -u KIV_DEBUG -u KIV_LIBRARY KIV_SIM_DIR="$sim" LD_LIBRARY_PATH="$lib" PYTHONPATH="$root/$site" \
    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import kiv
print(kiv.__file__)
for pad in kiv.pads():
    print(pad.usb_id, pad.model)
with kiv.open("2b7a:00a5") as pad:
    print(sum(1 for _, sample in zip(range(5), pad.pen_samples(timeout=10))), "samples")
' > "$scratch/python.out" 2>&1 || fail "the Python package failed: $(cat "$scratch/python.out")"
printf '%s\n' "$root/$site/kiv/__init__.py" "2b7a:00a1:0100 KIV-M320" "2b7a:00a5:0203 KIV-C800" \
    "2b7a:00a2:0105 KIV-M640" "2b7a:00a9:0000 KIV-T800" "5 samples" > "$scratch/python.expected"
compare python

echo "== lintian"
# Errors and warnings both fail; the warnings the package keeps are overridden, each with its
# reason, in the package's lintian overrides.
if ! lintian --fail-on error,warning --display-level '>=warning' "${debs[@]}" > "$scratch/lintian.out" 2>&1; then
    cat "$scratch/lintian.out" >&2
    fail "lintian reports the lines above"
fi
cat "$scratch/lintian.out"

echo "1 passed, 0 failed"
