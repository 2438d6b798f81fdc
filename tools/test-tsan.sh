#!/usr/bin/env bash
# The thread-safety leg: the suites of the shared connection pool, the HTTP
# client and the translator with its look-up caches (many threads through one
# pool, overlapping captures), built with ThreadSanitizer in build-tsan/ and
# run through CTest. A data race or a lock-order inversion fails the case.
# Expects tools/setup.sh to have run (tools/test.sh calls both). Arguments go
# to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TOLVARO_TSAN_BUILD_DIR:-$PWD/build-tsan}
SUITES=(test_net test_http_pool test_vocabulary)

log() { printf '[tsan] %s\n' "$*"; }

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    log "configuring in $BUILD_DIR"
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARO_SANITIZER=thread \
        ${TOLVARO_CMAKE_ARGS:-} >/dev/null
fi
if ! cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target "${SUITES[@]}" >"$BUILD_DIR/build.log" 2>&1; then
    grep -vE '^\[[0-9]+/[0-9]+\]' "$BUILD_DIR/build.log" | tail -60
    log "the ThreadSanitizer build failed"
    exit 1
fi

# halt_on_error: the first report ends the case with a failure, not a note in its output.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd "$BUILD_DIR"
ctest --output-on-failure --parallel "${TOLVARO_TEST_JOBS:-$(nproc)}" -L threads "$@"
