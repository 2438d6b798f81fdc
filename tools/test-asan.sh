#!/usr/bin/env bash
# The memory-safety leg: the vocabulary suites (the lasting look-up cache's
# failure paths: a damaged, locked, read-only or full file) built with
# AddressSanitizer in build-asan/ and run through CTest. A use after free, an
# overflow or a leak fails the case, also where the plain build goes on by
# luck. Expects tools/setup.sh to have run (tools/test.sh calls both).
# Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TOLVARO_ASAN_BUILD_DIR:-$PWD/build-asan}
SUITES=(test_vocabulary)

log() { printf '[asan] %s\n' "$*"; }

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    log "configuring in $BUILD_DIR"
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARO_SANITIZER=address \
        ${TOLVARO_CMAKE_ARGS:-} >/dev/null
fi
if ! cmake --build "$BUILD_DIR" --parallel "${TOLVARO_BUILD_JOBS:-$(nproc)}" --target "${SUITES[@]}" >"$BUILD_DIR/build.log" 2>&1; then
    grep -vE '^\[[0-9]+/[0-9]+\]' "$BUILD_DIR/build.log" | tail -60
    log "the AddressSanitizer build failed"
    exit 1
fi

# Every report ends the case with a failure; children of death tests report too.
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=1 ${ASAN_OPTIONS:-}"
cd "$BUILD_DIR"
# Only the suites above are built here, so the label the thread-safety leg
# selects by picks their cases (a discovered case takes one label only).
ctest --output-on-failure --parallel "${TOLVARO_TEST_JOBS:-$(nproc)}" -L threads "$@"
