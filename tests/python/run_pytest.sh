#!/usr/bin/env bash
# The Python package's tests under pytest, their output kept in LOG too, whose last line (the
# closing "N passed in S s") `make check` prints.
#
#   run_pytest.sh PYTHON LOG [PYTEST ARGUMENTS...]
set -uo pipefail
python=$1
log=$2
shift 2
cd "$(dirname "$0")" || exit 1
"$python" -m pytest -c pytest.ini -q "$@" 2>&1 | tee "$log"
exit "${PIPESTATUS[0]}"
