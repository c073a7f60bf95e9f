#!/usr/bin/env bash
# Builds the project and runs every test (unit, integration, the mingw-w64 compile check).
# Extra arguments go to ctest, e.g. `tools/test.sh -L unit`.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default "$@"
