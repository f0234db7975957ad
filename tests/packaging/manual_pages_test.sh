#!/usr/bin/env bash
# The manual pages as man shows them: each renders without a warning from man or groff, names
# its command and carries the project's version; kivsim's describes every control command
# and pad key that `kivsim --help` lists.
#
#   manual_pages_test.sh MAN_DIR KIVSIM VERSION
set -euo pipefail

man_dir=$1
kivsim=$2
version=$3
failures=0
checked=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

render() {
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$1" 2> "$2"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-man-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

commands=(kiv-wipecon kiv-wipe kiv-refreshcon kiv-refresh kiv-rebootcon kiv-reboot kiv-rollcall
    kiv-Identify kiv-padcast kiv-inkview kiv-sign kivsim)
for command in "${commands[@]}"; do
    page="$man_dir/$command.1"
    checked=$((checked + 1))
    if [ ! -f "$page" ]; then
        fail "$page was not generated"
        continue
    fi
    render "$page" "$scratch/warnings" > "$scratch/$command.txt"
    [ ! -s "$scratch/warnings" ] || fail "$command(1) renders with warnings: $(cat "$scratch/warnings")"
    # The same through groff's own checks, which also flag unknown requests and escapes.
    groff -man -ww -z -Tutf8 "$page" 2> "$scratch/groff" || fail "$command(1): groff failed"
    [ ! -s "$scratch/groff" ] || fail "$command(1) makes groff warn: $(cat "$scratch/groff")"
    grep -q "^NAME" "$scratch/$command.txt" || fail "$command(1) has no NAME section"
    grep -A1 "^NAME" "$scratch/$command.txt" | grep -q -E "^ *$command +- " ||
        fail "$command(1)'s NAME line does not name $command"
    grep -q "^kiv $version " "$scratch/$command.txt" || fail "$command(1) does not carry kiv $version"
    [ "$(zcat "$page.gz")" = "$(cat "$page")" ] || fail "$page.gz is not $page compressed"
done

# kivsim's control commands and pad keys: the words that start the lines of its help's
# "Control" section and of its "Keys:" list. The page lists each as a term (indented 7).
help=$("$kivsim" --help)
page="$scratch/kivsim.txt"
terms=$(grep -E '^       [^ ]' "$page")
words() {
    sed -n "/$1/,/^\$/p" <<< "$help" | sed -n 's/^  \([a-z][a-z0-9]*\)[ |].*/\1/p' | sort -u
}
for section in '^Control' '^Keys:'; do
    listed=$(words "$section")
    [ -n "$listed" ] || fail "kivsim --help has no \"$section\" list to check against"
    for word in $listed; do
        checked=$((checked + 1))
        grep -q -E "^       (.*[ ,])?$word([ ,|]|\$)" <<< "$terms" ||
            fail "kivsim(1) does not describe \"$word\" from kivsim --help's $section list"
    done
done
[ "$("$kivsim" --version)" = "kivsim $version" ] || fail "kivsim --version: $("$kivsim" --version)"

echo "$((checked - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
