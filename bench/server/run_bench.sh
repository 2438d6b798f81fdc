#!/usr/bin/env bash
# Load benchmark of the local server against a Python ThreadingHTTPServer peer
# measured in the same run: wrk on loopback, 1/16/64 connections, throughput,
# p99 latency and errors. Usage: run_bench.sh [build-dir] [seconds-per-run]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-${TOLVARO_BUILD_DIR:-$HERE/../../build}}
SECONDS_PER_RUN=${2:-5}
TOLVARO=$BUILD/bin/tolvaro
[ -x "$TOLVARO" ] || { echo "no $TOLVARO: build the tolvaro target first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
if (exec 3<>/dev/tcp/127.0.0.1/5000) 2>/dev/null; then
    echo "port 5000 is in use: stop the running server first" >&2
    exit 1
fi

WORK=$(mktemp -d)
cleanup() {
    [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null || true
    [ -n "${PEER_PID:-}" ] && kill "$PEER_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

TOLVARO_NO_AUTOBROWSER=1 "$TOLVARO" >/dev/null 2>&1 &
SERVER_PID=$!
python3 "$HERE/peer_server.py" >"$WORK/peer.port" 2>/dev/null &
PEER_PID=$!
for _ in $(seq 100); do
    [ -s "$WORK/peer.port" ] && curl -fs -o /dev/null http://127.0.0.1:5000/api/session && break
    sleep 0.1
done
PEER_PORT=$(cat "$WORK/peer.port")

# One wrk run; prints "<requests/s> <p99 ms> <errors>".
measure() {
    local url=$1 conns=$2 threads out
    threads=$(( conns < 8 ? conns : 8 ))
    out=$(wrk -t"$threads" -c"$conns" -d"${SECONDS_PER_RUN}s" --latency "$url")
    awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        /Requests\/sec:/ { rps = $2 }
        /^ +99%/ { p99 = ms($2) }
        /Socket errors:/ { gsub(",", ""); errs += $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx responses:/ { errs += $5 }
        END { printf "%.0f %.3f %d\n", rps, p99, errs + 0 }' <<<"$out"
}

printf '%-28s %5s %12s %10s %7s %12s %10s %7s %8s\n' "route" "conns" "tolvaro r/s" "p99 ms" "errors" \
    "peer r/s" "p99 ms" "errors" "ratio"
for route in /api/session /index.html; do
    for conns in 1 16 64; do
        read -r rps p99 errs < <(measure "http://127.0.0.1:5000$route" "$conns")
        # The peer answers the session JSON on every path.
        read -r prps pp99 perrs < <(measure "http://127.0.0.1:$PEER_PORT/api/session" "$conns")
        ratio=$(awk -v a="$rps" -v b="$prps" 'BEGIN { printf (b > 0 ? "%.1fx" : "-"), a / b }')
        printf '%-28s %5d %12s %10s %7s %12s %10s %7s %8s\n' "GET $route" "$conns" "$rps" "$p99" "$errs" \
            "$prps" "$pp99" "$perrs" "$ratio"
    done
done
