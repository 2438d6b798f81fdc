#!/usr/bin/env bash
# One sanitizer leg: builds the named suites with -DTOLVARO_SANITIZER=<kind> in
# a tree of their own and runs their cases through CTest. Called by
# tools/test-tsan.sh and tools/test-asan.sh, which name the kind, the tree, the
# suites and the sanitizer's options.
#   sanitized-leg.sh KIND TAG BUILD_DIR "SUITE..." [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
KIND=$1 TAG=$2 BUILD_DIR=$3
read -r -a SUITES <<<"$4"
shift 4

log() { printf '[%s] %s\n' "$TAG" "$*"; }

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    log "configuring in $BUILD_DIR"
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARO_SANITIZER="$KIND" \
        ${TOLVARO_CMAKE_ARGS:-} >/dev/null
fi
if ! cmake --build "$BUILD_DIR" --parallel "${TOLVARO_BUILD_JOBS:-$(nproc)}" --target "${SUITES[@]}" >"$BUILD_DIR/build.log" 2>&1; then
    grep -vE '^\[[0-9]+/[0-9]+\]' "$BUILD_DIR/build.log" | tail -60
    log "the $KIND-sanitizer build failed"
    exit 1
fi

cd "$BUILD_DIR"
# Only the suites above are built here, so the label that marks them picks
# their cases (a discovered case takes one label only).
ctest --output-on-failure --parallel "${TOLVARO_TEST_JOBS:-$(nproc)}" -L threads "$@"
