#!/usr/bin/env bash
# The Debian packages as a user gets them (libkiv1, libkiv-dev, kiv-tools, python3-kiv): built
# by CPack from the build tree, unpacked without root privileges into one scratch root, the
# programs run against the kivsim they carry, the examples built against the unpacked headers
# with find_package and with pkg-config and run there too, and the Python package imported from
# there by Debian's python3. Also their control fields, their layout and lintian's verdict.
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
for package in libkiv1 libkiv-dev kiv-tools; do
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
# The tools link the library of the same build.
[[ ", $depends," =~ ", libkiv1 (= $version)," ]] || fail "Depends lacks libkiv1 (= $version): $depends"

library_field() { dpkg-deb -f "${debs[libkiv1]}" "$1"; }
[ "$(library_field Section)" = libs ] || fail "libkiv1's Section: $(library_field Section)"
[[ ", $(library_field Depends)," =~ ", libqt6gui6 (>= "[^\)]+")," ]] ||
    fail "libkiv1 Depends lacks a versioned libqt6gui6: $(library_field Depends)"
[ "$(dpkg-deb -I "${debs[libkiv1]}" shlibs)" = "libkiv 1 libkiv1 (>= $version)" ] ||
    fail "libkiv1's shlibs: $(dpkg-deb -I "${debs[libkiv1]}" shlibs)"
dpkg-deb -I "${debs[libkiv1]}" triggers | grep -qx 'activate-noawait ldconfig' ||
    fail "libkiv1 does not trigger ldconfig"
dev_depends=$(dpkg-deb -f "${debs[libkiv-dev]}" Depends)
[[ ", $dev_depends," =~ ", libkiv1 (= $version)," ]] || fail "libkiv-dev Depends: $dev_depends"
python_field() { dpkg-deb -f "${debs[python3-kiv]}" "$1"; }
[ "$(python_field Architecture)" = all ] || fail "python3-kiv's Architecture: $(python_field Architecture)"
[ "$(python_field Section)" = python ] || fail "python3-kiv's Section: $(python_field Section)"
[ "$(python_field Depends)" = "libkiv1 (= $version), python3 (>= 3.11)" ] ||
    fail "python3-kiv Depends: $(python_field Depends)"

echo "== layout"
root="$scratch/root"
for package in "${!debs[@]}"; do
    dpkg-deb -x "${debs[$package]}" "$root"
done
# Each package holds its own files: the library alone in libkiv1, nothing of it in kiv-tools.
lib="$root/usr/lib/$multiarch"
library_files=$(dpkg-deb -c "${debs[libkiv1]}")
grep -q "usr/lib/$multiarch/libkiv.so.1 -> " <<< "$library_files" ||
    fail "libkiv1 lacks usr/lib/$multiarch/libkiv.so.1"
! grep -q 'usr/include\|libkiv.so ' <<< "$library_files" || fail "libkiv1 holds development files"
! grep -q 'libkiv' <<< "$(dpkg-deb -c "$deb")" || fail "kiv-tools holds library files"
[ "$(readlink "$lib/libkiv.so")" = libkiv.so.1 ] || fail "libkiv.so does not link to libkiv.so.1"
for file in include/kiv/Kiv.h lib/$multiarch/pkgconfig/kiv.pc lib/$multiarch/cmake/Kiv/KivConfig.cmake \
    lib/$multiarch/cmake/Kiv/KivConfigVersion.cmake share/doc/libkiv-dev/examples/CMakeLists.txt; do
    [ -f "$root/usr/$file" ] || fail "/usr/$file is missing"
done
# Every header an installed header includes is installed too.
while read -r header; do
    for included in $(sed -n 's/^#include "\(.*\)"/\1/p' "$header"); do
        [ -f "$root/usr/include/kiv/$included" ] ||
            fail "${header#$root} includes $included, which is not installed"
    done
done < <(find "$root/usr/include/kiv" -name '*.h')
[ ! -e "$root/etc" ] || fail "the package puts files under /etc: $(find "$root/etc")"
rules="$root/usr/lib/udev/rules.d/70-kiv-pads.rules"
cmp -s "$rules" "$source/packaging/70-kiv-pads.rules" || fail "missing or changed: $rules"
programs=(wipecon wipe refreshcon refresh rebootcon reboot rollcall Identify padcast inkview sign)
for program in "${programs[@]}"; do
    [ -x "$root/usr/lib/kiv/$program" ] || fail "/usr/lib/kiv/$program is missing"
    # libkiv.so.1 comes from the loader's default path, not from a build tree's.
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
"$root/usr/bin/kivsim" --dir "$sim" --quiet > "$scratch/kivsim.out" 2> "$scratch/kivsim.log" &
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
    env -u KIV_DEBUG -u KIV_OPENSSL_DIR KIV_SIM_DIR="$sim" LD_LIBRARY_PATH="$lib" \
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
# With find_package(Kiv); and with pkg-config, the example's own Makefile.
cmake -S "$examples" -B "$scratch/examples-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
    > "$scratch/examples-cmake.log" 2>&1 &&
    cmake --build "$scratch/examples-cmake" -j2 >> "$scratch/examples-cmake.log" 2>&1 ||
    { cat "$scratch/examples-cmake.log" >&2; fail "the examples do not build with find_package"; }
cp -r "$examples" "$scratch/examples-make"
PKG_CONFIG_PATH="$lib/pkgconfig" make -C "$scratch/examples-make" -j2 CXXFLAGS=-O0 \
    > "$scratch/examples-make.log" 2>&1 ||
    { cat "$scratch/examples-make.log" >&2; fail "the examples do not build with pkg-config"; }
example() {
    local binary=$1
    shift
    env -u KIV_DEBUG KIV_SIM_DIR="$sim" LD_LIBRARY_PATH="$lib" "$binary" "$@" \
        > "$scratch/example.out" 2> "$scratch/example.err" ||
        fail "$(basename "$binary") exited with $?: $(cat "$scratch/example.err")"
}
for built in "$scratch/examples-cmake" "$scratch/examples-make"; do
    example "$built/list_pads"
    for pad in "2b7a:00a1 KIV-M320 firmware 1.0a" "2b7a:00a5 KIV-C800 firmware 1.10" \
        "2b7a:00a2 KIV-M640 firmware 2.05" "kivsim/tls/tls KIV-T800 firmware 3.02"; do
        grep -qxF "$pad" "$scratch/example.out" ||
            fail "list_pads ($built) did not list \"$pad\": $(cat "$scratch/example.out")"
    done
done
rm -f "$sim/mono/screen.png"
example "$scratch/examples-make/send_picture" "$source/utilities/padcast/demo/landscape.png"
[ -s "$sim/mono/screen.png" ] || fail "send_picture left no picture on the pad: $(cat "$scratch/example.out")"
screen mono | grep -q '(picture ' || fail "send_picture: mono shows $(screen mono)"
example "$scratch/examples-cmake/pen_samples" 5
[ "$(grep -cE '^x [0-9]+ y [0-9]+ pressure [0-9]+ sw [01]$' "$scratch/example.out")" -eq 5 ] ||
    fail "pen_samples printed no 5 samples: $(cat "$scratch/example.out")"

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
