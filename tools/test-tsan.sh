#!/usr/bin/env bash
# The thread-safety leg: the suites of the shared connection pool, the HTTP
# client and the translator with its look-up caches (many threads through one
# pool, overlapping captures), built with ThreadSanitizer in build-tsan/ and
# run through CTest. A data race or a lock-order inversion fails the case.
# Expects tools/setup.sh to have run (tools/test.sh calls both). Arguments go
# to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
# halt_on_error: the first report ends the case with a failure, not a note in its output.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
exec bash tools/sanitized-leg.sh thread tsan "${TOLVARO_TSAN_BUILD_DIR:-$PWD/build-tsan}" \
    "test_net test_http_pool test_vocabulary" "$@"
