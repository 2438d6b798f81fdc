#!/usr/bin/env bash
# Sets up and builds, then runs every test suite through CTest: the Linux
# build's, the thread-safety leg's (tools/test-tsan.sh: the connection pool's
# and the translator's suites under ThreadSanitizer), the memory-safety leg's
# (tools/test-asan.sh: the vocabulary suites under AddressSanitizer), then the
# Windows leg's (tools/test-windows.sh: the product cross-built with mingw-w64
# over the cached Windows libraries of tools/windows-deps.sh, run under Wine). Arguments go to the Linux ctest and leave the other legs out;
# TOLVARO_TSAN_LEG=0, TOLVARO_ASAN_LEG=0 and TOLVARO_WINDOWS_LEG=0 leave out one each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

# The product's fixed loopback ports (5000, 51477, 51478) lie inside Linux's
# ephemeral range: while any client connection happens to use one of them as
# its local port (thousands are made by the load and flood tests), nothing
# can listen there. Reserving them keeps the kernel from handing them out.
reserve_fixed_ports() {
    local file=/proc/sys/net/ipv4/ip_local_reserved_ports current
    [ -w "$file" ] || return 0
    current=$(cat "$file")
    case ",$current," in *,5000,*51477-51478*) return 0 ;; esac
    echo "${current:+$current,}5000,51477,51478" >"$file" 2>/dev/null || true
}
reserve_fixed_ports

ROOT=$PWD
status=0
(cd "${TOLVARO_BUILD_DIR:-$ROOT/build}" && ctest --output-on-failure --parallel "${TOLVARO_TEST_JOBS:-$(nproc)}" "$@") ||
    status=$?
if [ $# -eq 0 ] && [ "${TOLVARO_TSAN_LEG:-1}" != 0 ]; then
    bash "$ROOT/tools/test-tsan.sh" || status=$?
fi
if [ $# -eq 0 ] && [ "${TOLVARO_ASAN_LEG:-1}" != 0 ]; then
    bash "$ROOT/tools/test-asan.sh" || status=$?
fi
if [ $# -eq 0 ] && [ "${TOLVARO_WINDOWS_LEG:-1}" != 0 ]; then
    bash "$ROOT/tools/test-windows.sh" || status=$?
fi
exit $status
