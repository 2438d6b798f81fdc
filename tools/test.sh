#!/usr/bin/env bash
# Sets up and builds, then runs every test suite through CTest.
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

cd "${TOLVARO_BUILD_DIR:-$PWD/build}"
ctest --output-on-failure --parallel "${TOLVARO_TEST_JOBS:-$(nproc)}" "$@"
