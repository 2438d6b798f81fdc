#!/usr/bin/env bash
# Sets up and builds, then runs every test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cd "${TOLVARO_BUILD_DIR:-$PWD/build}"
ctest --output-on-failure --parallel "${TOLVARO_TEST_JOBS:-$(nproc)}" "$@"
