#!/usr/bin/env python3
"""The C interface's ABI against its baseline in this folder.

  abi_check.py check   LIBRARY HEADER BASELINE_DIR [--cc CC]
  abi_check.py refresh LIBRARY HEADER BASELINE_DIR --package-version VERSION [--cc CC]

The baseline is two files: kiv.symbols, the library's exports with their version node in
dpkg's symbols format (libkiv2 ships it as its symbols file), and layout.ARCH.txt, the header's
types as the compiler lays them out (size and alignment of each type, offset and size of each
field, the value of each enum constant), which a small C program prints.

check fails on an incompatible change: a symbol gone or in another version node, a type's
alignment or size changed (but a struct that starts with `size_t size` may grow), a field
moved or resized or gone, an enum constant changed or gone, the soname not the baseline's.
Additions pass and are listed. refresh adds what is new to the baseline; it refuses an
incompatible change unless the soname moved, and then writes the baseline afresh.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

SYMBOLS = "kiv.symbols"
NO_LAYOUT = "no layout baseline"


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def architecture():
    try:
        return run(["dpkg", "--print-architecture"]).strip()
    except (OSError, subprocess.CalledProcessError):
        return os.uname().machine


# ---- the library's exports --------------------------------------------------------------


def soname(library):
    for line in run(["readelf", "-d", library]).splitlines():
        match = re.search(r"\(SONAME\)\s+Library soname: \[(.*)\]", line)
        if match:
            return match.group(1)
    raise SystemExit(f"{library} has no soname")


def exports(library):
    """{name: version node} of the defined dynamic symbols (the nodes' own entries left out)."""
    found = {}
    for line in run(["nm", "-D", "--defined-only", "--with-symbol-versions", library]).splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        kind, symbol = fields[1], fields[2]
        if kind == "A":  # a version node's own entry
            continue
        name, _, node = symbol.partition("@")
        found[name] = node.lstrip("@")
    return found


def read_symbols(path):
    """(soname, package, {name: node}, {name: minimal version}) of a dpkg symbols file."""
    with open(path, encoding="utf-8") as lines:
        text = lines.read().splitlines()
    header = text[0].split()
    names, versions = {}, {}
    for line in text[1:]:
        if line.startswith(" "):
            symbol, version = line.split()
            name, node = symbol.split("@")
            names[name], versions[name] = node, version
    return header[0], header[1], names, versions


def write_symbols(path, library_soname, names, versions):
    package = re.sub(r"\.so\.(\d+)$", r"\1", library_soname)
    with open(path, "w", encoding="utf-8") as out:
        out.write(f"{library_soname} {package} #MINVER#\n")
        out.write("* Build-Depends-Package: libkiv-dev\n")
        for name in sorted(names):
            out.write(f" {name}@{names[name]} {versions[name]}\n")


# ---- the header's types -----------------------------------------------------------------


def declarations(header):
    """(structs {name: [field...]}, enums [(type or None, [constant...])]) of the header."""
    with open(header, encoding="utf-8") as source:
        text = source.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)
    structs, enums = {}, []
    bodies = 0
    for match in re.finditer(r"\b(struct|enum)\s+(\w*)[^{};()]*\{([^{}]*)\}", text):
        bodies += 1
        kind, name, body = match.groups()
        if kind == "struct":
            fields = []
            for member in filter(None, (m.strip() for m in body.split(";"))):
                pointer = re.search(r"\(\s*\*\s*(\w+)\s*\)", member)
                if pointer:
                    fields.append(pointer.group(1))
                    continue
                declarators = member.split(",")
                first = re.search(r"(\w+)\s*(\[[^\]]*\])*\s*$", declarators[0])
                if not first or first.group(1) in ("struct", "union", "enum"):
                    raise SystemExit(f"abi_check: cannot read the member \"{member}\" of {name}")
                fields.append(first.group(1))
                for other in declarators[1:]:
                    fields.append(re.search(r"(\w+)\s*(\[[^\]]*\])*\s*$", other).group(1))
            structs[name] = fields
        else:
            constants = [c.split("=")[0].strip() for c in body.split(",") if c.strip()]
            enums.append((name or None, constants))
    # A body inside another (a nested struct or union) is not read above: refuse it.
    if text.count("{") != bodies + text.count("extern \"C\" {"):
        raise SystemExit("abi_check: the header has a declaration this script does not read")
    return structs, enums


def layout(header, cc):
    """The header's types as lines "KIND NAME VALUES...", sorted."""
    structs, enums = declarations(header)
    program = ["#include <stdio.h>", "#include <stddef.h>", f'#include "{os.path.abspath(header)}"',
               "#define ALIGN(t) offsetof(struct { char c; t m; }, m)", "int main(void) {"]
    for name, fields in structs.items():
        program.append(f'printf("type struct.{name} %zu %zu\\n", sizeof(struct {name}), '
                       f"ALIGN(struct {name}));")
        for field in fields:
            program.append(f'printf("field {name}.{field} %zu %zu\\n", '
                           f"offsetof(struct {name}, {field}), "
                           f"sizeof(((struct {name}*)0)->{field}));")
    for name, constants in enums:
        if name:
            program.append(f'printf("type enum.{name} %zu %zu\\n", sizeof(enum {name}), '
                           f"ALIGN(enum {name}));")
        for constant in constants:
            program.append(f'printf("constant {constant} %lld\\n", (long long)({constant}));')
    program.append("return 0; }")
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "layout.c")
        binary = os.path.join(scratch, "layout")
        with open(source, "w", encoding="utf-8") as out:
            out.write("\n".join(program) + "\n")
        run([cc, "-std=c99", "-w", "-o", binary, source])
        return sorted(run([binary]).splitlines())


def keyed(lines):
    return {" ".join(line.split()[:2]): line.split()[2:] for line in lines}


# ---- comparison -------------------------------------------------------------------------


def compare(library, header, baseline, cc):
    """(incompatible, added) lists of texts."""
    incompatible, added = [], []
    base_soname, _, base_names, _ = read_symbols(os.path.join(baseline, SYMBOLS))
    now_soname = soname(library)
    if now_soname != base_soname:
        incompatible.append(f"soname {now_soname}, the baseline's is {base_soname}")
    now_names = exports(library)
    for name, node in sorted(base_names.items()):
        if name not in now_names:
            incompatible.append(f"symbol {name}@{node} removed")
        elif now_names[name] != node:
            incompatible.append(f"symbol {name}@{node} now in version node {now_names[name]}")
    for name in sorted(set(now_names) - set(base_names)):
        added.append(f"symbol {name}@{now_names[name]}")

    layout_file = os.path.join(baseline, f"layout.{architecture()}.txt")
    now = keyed(layout(header, cc))
    if not os.path.exists(layout_file):
        incompatible.append(f"{NO_LAYOUT} {layout_file} for this architecture")
        return incompatible, added
    with open(layout_file, encoding="utf-8") as lines:
        base = keyed(lines.read().splitlines())
    for key, values in sorted(base.items()):
        kind, name = key.split()
        if key not in now:
            incompatible.append(f"{kind} {name} removed")
        elif now[key] != values:
            grows = (kind == "type" and name.startswith("struct.") and now[key][1] == values[1]
                     and int(now[key][0]) > int(values[0])
                     and f"field {name[len('struct.'):]}.size" in base
                     and base[f"field {name[len('struct.'):]}.size"][0] == "0")
            if grows:
                added.append(f"{kind} {name} grew from {values[0]} to {now[key][0]} bytes")
            else:
                incompatible.append(f"{kind} {name}: {' '.join(values)} -> {' '.join(now[key])}")
    for key in sorted(set(now) - set(base)):
        added.append(f"{key} {' '.join(now[key])}")
    return incompatible, added


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["check", "refresh"])
    parser.add_argument("library")
    parser.add_argument("header")
    parser.add_argument("baseline")
    parser.add_argument("--cc", default=os.environ.get("CC", "cc"))
    parser.add_argument("--package-version")
    args = parser.parse_args()

    incompatible, added = compare(args.library, args.header, args.baseline, args.cc)
    if args.action == "check":
        for text in added:
            print(f"added: {text}")
        for text in incompatible:
            print(f"INCOMPATIBLE: {text}")
        if incompatible:
            print("The C interface's ABI changed incompatibly. Keep the old layout and symbols, "
                  "or raise KIV_VERSION_MAJOR in kiv.h (the soname follows) and refresh the "
                  "baseline: make abi-baseline")
            return 1
        print(f"ABI as the baseline{' plus the additions above' if added else ''}")
        return 0

    if not args.package_version:
        parser.error("refresh needs --package-version")
    symbols_file = os.path.join(args.baseline, SYMBOLS)
    base_soname, _, names, versions = read_symbols(symbols_file)
    now_soname = soname(args.library)
    # A first baseline for an architecture is no change.
    incompatible = [text for text in incompatible if not text.startswith(NO_LAYOUT)]
    if now_soname == base_soname and incompatible:
        for text in incompatible:
            print(f"INCOMPATIBLE: {text}")
        print(f"Refused: {now_soname} keeps its soname. Raise KIV_VERSION_MAJOR in kiv.h first.")
        return 1
    if now_soname != base_soname:
        names, versions = {}, {}
    for name, node in exports(args.library).items():
        if name not in names:
            names[name], versions[name] = node, args.package_version
    write_symbols(symbols_file, now_soname, names, versions)
    layout_file = os.path.join(args.baseline, f"layout.{architecture()}.txt")
    with open(layout_file, "w", encoding="utf-8") as out:
        out.write("\n".join(layout(args.header, args.cc)) + "\n")
    for text in added:
        print(f"added: {text}")
    print(f"Baseline written: {symbols_file}, {layout_file}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
