#!/usr/bin/env bash
# libkiv.so exports the C interface alone, every function under its version node, and the
# programs do not load it: each holds the pad library's pieces itself.
#
#   library_symbols_test.sh LIBRARY HEADER PROGRAM...
set -euo pipefail

library=$1
header=$2
shift 2

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

exported=$(nm -D --defined-only --with-symbol-versions "$library" | awk '$2 != "A" {print $3}')
[ -n "$exported" ] || { echo "FAIL: $library exports nothing" >&2; exit 1; }

# Only kiv_ functions, each in the header's version node: no C++ name (Tabrix or the standard
# library's), no other C name, no unversioned symbol.
major=$(sed -n 's/^#define KIV_VERSION_MAJOR \([0-9]*\)$/\1/p' "$header")
foreign=$(grep -Ev "^kiv_[a-z0-9_]+@@KIV_${major}\.[0-9]+$" <<< "$exported" || true)
[ -z "$foreign" ] || fail "exports besides the C interface's versioned functions:
$(head -20 <<< "$foreign" | c++filt)"
not_functions=$(nm -D --defined-only "$library" | awk '$3 ~ /^kiv_/ && $2 != "T" {print $3}')
[ -z "$not_functions" ] || fail "kiv_ exports that are not functions: $not_functions"

# Every function the header declares is exported, and nothing it does not declare.
declared=$(sed -n 's/^KIV_API .*[ *]\(kiv_[a-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
[ -n "$declared" ] || fail "no KIV_API function found in $header"
defined=$(sed 's/@.*//' <<< "$exported" | sort -u)
missing=$(comm -23 <(echo "$declared") <(echo "$defined"))
extra=$(comm -13 <(echo "$declared") <(echo "$defined"))
[ -z "$missing" ] || fail "declared in kiv.h, not exported: $missing"
[ -z "$extra" ] || fail "exported, not declared in kiv.h: $extra"

# The soname follows the header's major version.
readelf -d "$library" | grep -q "(SONAME).*\[libkiv\.so\.$major\]" ||
    fail "soname is not libkiv.so.$major: $(readelf -d "$library" | grep SONAME)"

for program in "$@"; do
    ! readelf -d "$program" | grep -q 'NEEDED.*\[libkiv\.' ||
        fail "$(basename "$program") links libkiv.so, which no longer exports the C++ classes"
done

[ "$failures" -eq 0 ] || exit 1
echo "library exports $(wc -l <<< "$exported") C functions under KIV_$major; $# programs hold the library themselves"
