#!/usr/bin/env bash
# The desktop entries: each validates without a word from desktop-file-validate, names an
# icon of its own that is a well-formed SVG, and runs one of the installed commands; padcast's
# takes the picture's path and offers itself for the picture types.
#
#   desktop_entries_test.sh PACKAGING_DIR
set -euo pipefail

packaging=$1
failures=0
checked=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

value() { sed -n "s/^$1=//p" "$2"; }

expected=(kiv-identify kiv-wipe kiv-refresh kiv-reboot kiv-inkview kiv-padcast)
for name in "${expected[@]}"; do
    entry="$packaging/desktop/$name.desktop"
    checked=$((checked + 1))
    if [ ! -f "$entry" ]; then
        fail "$entry is missing"
        continue
    fi
    messages=$(desktop-file-validate "$entry" 2>&1) || fail "$name.desktop is invalid: $messages"
    [ -z "$messages" ] || fail "$name.desktop: $messages"
    icon=$(value Icon "$entry")
    [ "$icon" = "$name" ] || fail "$name.desktop uses icon \"$icon\", not its own"
    svg="$packaging/icons/$icon.svg"
    if [ -f "$svg" ]; then
        python3 -c 'import sys, xml.etree.ElementTree as t; r = t.parse(sys.argv[1]).getroot(); sys.exit(r.tag != "{http://www.w3.org/2000/svg}svg")' "$svg" ||
            fail "$svg is no well-formed SVG"
    else
        fail "$svg is missing"
    fi
    command=$(value Exec "$entry" | cut -d' ' -f1)
    case "$command" in
    kiv-Identify | kiv-wipe | kiv-refresh | kiv-reboot | kiv-inkview | kiv-padcast) ;;
    *) fail "$name.desktop runs \"$command\", which the package does not install" ;;
    esac
    [ -n "$(value Comment "$entry")" ] || fail "$name.desktop has no Comment"
done

padcast="$packaging/desktop/kiv-padcast.desktop"
[ "$(value Exec "$padcast")" = "kiv-padcast %f" ] ||
    fail "padcast's entry must pass one local file: Exec=$(value Exec "$padcast")"
for type in image/png image/jpeg image/gif image/bmp image/tiff image/webp; do
    checked=$((checked + 1))
    [[ ";$(value MimeType "$padcast")" == *";$type;"* ]] || fail "padcast's entry does not open $type"
done
# Entries that are not listed here would go untested.
for entry in "$packaging"/desktop/*.desktop; do
    [[ " ${expected[*]} " == *" $(basename "$entry" .desktop) "* ]] ||
        fail "$(basename "$entry") is not checked here"
done

echo "$((checked - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
