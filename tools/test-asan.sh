#!/usr/bin/env bash
# The memory-safety leg: the vocabulary suites (the lasting look-up cache's
# failure paths: a damaged, locked, read-only or full file) built with
# AddressSanitizer in build-asan/ and run through CTest. A use after free, an
# overflow or a leak fails the case, also where the plain build goes on by
# luck. Expects tools/setup.sh to have run (tools/test.sh calls both).
# Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every report ends the case with a failure; children of death tests report too.
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=1 ${ASAN_OPTIONS:-}"
exec bash tools/sanitized-leg.sh address asan "${TOLVARO_ASAN_BUILD_DIR:-$PWD/build-asan}" "test_vocabulary" "$@"
