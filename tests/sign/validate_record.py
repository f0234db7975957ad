#!/usr/bin/env python3
"""Checks sign's JSON records against docs/signature.schema.json.

validate_record.py SCHEMA RECORD...: prints one line for each thing a record breaks and exits
with 1, or exits with 0 when every record is valid. The schema is checked first.
"""

import json
import sys

import jsonschema


def main(arguments):
    if len(arguments) < 2:
        print("usage: validate_record.py SCHEMA RECORD...", file=sys.stderr)
        return 2
    with open(arguments[0], encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    problems = 0
    for path in arguments[1:]:
        with open(path, encoding="utf-8") as record_file:
            record = json.load(record_file)
        for error in sorted(validator.iter_errors(record), key=lambda e: list(map(str, e.path))):
            where = "/".join(map(str, error.path)) or "(the record)"
            print(f"{path}: {where}: {error.message}")
            problems += 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
