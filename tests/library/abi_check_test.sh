#!/usr/bin/env bash
# The ABI check (sdk/capi/abi/abi_check.py) catches each kind of incompatible change planted in
# a copy of the header or in a stand-in library, lets additions pass and lists them, and its
# refresh keeps the baseline unless the soname moved.
#
#   abi_check_test.sh PYTHON ABI_CHECK LIBRARY HEADER BASELINE_DIR CC
set -euo pipefail

python=$1
abi_check=$2
library=$3
header=$4
baseline=$5
cc=$6

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-abi-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# check NAME LIBRARY HEADER EXPECT(pass|fail) PATTERN: the check's verdict and a line of its
# output.
check() {
    local name=$1 lib=$2 hdr=$3 expect=$4 pattern=$5 status=0
    "$python" "$abi_check" check "$lib" "$hdr" "$baseline" --cc "$cc" > "$scratch/out" 2>&1 ||
        status=$?
    if [ "$expect" = pass ] && [ "$status" -ne 0 ]; then
        fail "$name: the check failed: $(cat "$scratch/out")"
    elif [ "$expect" = fail ] && [ "$status" -ne 1 ]; then
        fail "$name: the check did not fail (exit $status): $(cat "$scratch/out")"
    elif ! grep -qE -- "$pattern" "$scratch/out"; then
        fail "$name: no line matching \"$pattern\": $(cat "$scratch/out")"
    fi
}

# ---- the header's types, planted in a copy of kiv.h -----------------------------------------
# name, sed expression, verdict, the line that names it.
header_cases=(
    "field moved|s/    uint16_t vendor_id;/    uint16_t vendor_id_moved;/; s/    uint16_t product_id;/    uint16_t vendor_id;/; s/vendor_id_moved/product_id/|fail|INCOMPATIBLE: field kiv_pad_info\.(vendor|product)_id"
    "field resized|s/char model\[16\]/char model[20]/|fail|INCOMPATIBLE: field kiv_pad_info\.model: 264 16 -> 264 20"
    "field removed|/uint16_t resolution;/d|fail|INCOMPATIBLE: field kiv_pad_info\.resolution removed"
    "enum value changed|s/KIV_ERROR_IO = -10/KIV_ERROR_IO = -19/|fail|INCOMPATIBLE: constant KIV_ERROR_IO: -10 -> -19"
    "enum constant removed|/KIV_RESET_HARDWARE = 1 /d|fail|INCOMPATIBLE: constant KIV_RESET_HARDWARE removed"
    "array element grown|s/    uint8_t flags; /    uint8_t flags; uint64_t extra; /|fail|INCOMPATIBLE: type struct\.kiv_pen_sample: 32 8 -> 40 8"
    "sized struct grown at its end|s/^                       are known \*\//&\n    uint32_t added_field;/|pass|added: (type struct\.kiv_pad_info grew from 360 to 368 bytes|field kiv_pad_info\.added_field)"
    "constant added|s/KIV_ERROR_INTERNAL = -18 /KIV_ERROR_INTERNAL = -18, KIV_ERROR_ADDED = -19 /|pass|added: constant KIV_ERROR_ADDED -19"
)
for case in "${header_cases[@]}"; do
    IFS='|' read -r name expression expect pattern <<< "$case"
    sed "$expression" "$header" > "$scratch/kiv.h"
    cmp -s "$header" "$scratch/kiv.h" && { fail "$name: the plant changed nothing"; continue; }
    check "$name" "$library" "$scratch/kiv.h" "$expect" "$pattern"
done

# ---- the exports, planted in a stand-in library ---------------------------------------------
symbols=$(sed -n 's/^ \(kiv_[a-z0-9_]*\)@.*/\1/p' "$baseline/kiv.symbols")
node=$(sed -n 's/^ kiv_[a-z0-9_]*@\([^ ]*\) .*/\1/p' "$baseline/kiv.symbols" | head -1)
soname=$(head -1 "$baseline/kiv.symbols" | cut -d' ' -f1)
first=$(head -1 <<< "$symbols")
# stand_in NAME SONAME SCRIPT FUNCTIONS...: a library defining FUNCTIONS, versioned by SCRIPT.
stand_in() {
    local name=$1 so=$2 script=$3
    shift 3
    printf 'void %s(void) {}\n' "$@" > "$scratch/$name.c"
    printf '%s\n' "$script" > "$scratch/$name.map"
    "$cc" -shared -fPIC -o "$scratch/$name.so" "$scratch/$name.c" -Wl,-soname,"$so" \
        -Wl,--version-script="$scratch/$name.map"
}
all_but_first=$(tail -n +2 <<< "$symbols")
global() { printf '%s;' "$@"; }

# shellcheck disable=SC2046
stand_in same "$soname" "$node { global: kiv_*; local: *; };" $symbols
check "the baseline's exports" "$scratch/same.so" "$header" pass "ABI as the baseline"
# shellcheck disable=SC2046
stand_in removed "$soname" "$node { global: kiv_*; local: *; };" $all_but_first
check "symbol removed" "$scratch/removed.so" "$header" fail "INCOMPATIBLE: symbol $first@$node removed"
# shellcheck disable=SC2046
stand_in moved "$soname" "$node { global: $(global $all_but_first) local: *; }; KIV_9.9 { global: $first; } $node;" $symbols
check "symbol in another node" "$scratch/moved.so" "$header" fail "INCOMPATIBLE: symbol $first@$node now in version node KIV_9.9"
# shellcheck disable=SC2046
stand_in added "$soname" "$node { global: kiv_*; local: *; };" $symbols kiv_added_call
check "symbol added" "$scratch/added.so" "$header" pass "added: symbol kiv_added_call@$node"
# shellcheck disable=SC2046
stand_in soname libkiv.so.99 "$node { global: kiv_*; local: *; };" $symbols
check "soname moved alone" "$scratch/soname.so" "$header" fail "INCOMPATIBLE: soname libkiv.so.99, the baseline's is $soname"

# ---- refresh ---------------------------------------------------------------------------------
refresh() {
    "$python" "$abi_check" refresh "$1" "$header" "$scratch/baseline" --cc "$cc" \
        --package-version 9.8.7 > "$scratch/out" 2>&1
}
rm -rf "$scratch/baseline" && cp -r "$baseline" "$scratch/baseline"
refresh "$scratch/added.so" || fail "refresh refused an addition: $(cat "$scratch/out")"
grep -qxF " kiv_added_call@$node 9.8.7" "$scratch/baseline/kiv.symbols" ||
    fail "refresh did not add kiv_added_call: $(cat "$scratch/baseline/kiv.symbols")"
[ "$(grep -vF kiv_added_call "$scratch/baseline/kiv.symbols")" = "$(cat "$baseline/kiv.symbols")" ] ||
    fail "refresh changed the baseline's lines: $(diff "$baseline/kiv.symbols" "$scratch/baseline/kiv.symbols")"

rm -rf "$scratch/baseline" && cp -r "$baseline" "$scratch/baseline"
if refresh "$scratch/removed.so"; then
    fail "refresh took a removed symbol under the same soname"
fi
grep -q "Refused: $soname keeps its soname" "$scratch/out" || fail "refresh's refusal: $(cat "$scratch/out")"
diff -r "$baseline" "$scratch/baseline" > /dev/null || fail "a refused refresh changed the baseline"

# shellcheck disable=SC2046
stand_in major libkiv.so.99 "KIV_99.0 { global: kiv_*; local: *; };" $all_but_first
rm -rf "$scratch/baseline" && cp -r "$baseline" "$scratch/baseline"
refresh "$scratch/major.so" || fail "refresh refused a new soname: $(cat "$scratch/out")"
[ "$(head -1 "$scratch/baseline/kiv.symbols")" = "libkiv.so.99 libkiv99 #MINVER#" ] ||
    fail "refresh under a new soname: $(head -1 "$scratch/baseline/kiv.symbols")"
! grep -q "@$node \|^ $first@" "$scratch/baseline/kiv.symbols" ||
    fail "refresh under a new soname kept the old symbols: $(cat "$scratch/baseline/kiv.symbols")"

[ "$failures" -eq 0 ] || exit 1
echo "${#header_cases[@]} header plants and 5 library plants judged; refresh adds, refuses, restarts"
