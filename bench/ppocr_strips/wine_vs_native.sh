#!/usr/bin/env bash
# PP-OCR on the same strips, the native build against the Windows build under
# Wine, in turns (native, Wine, Wine, native, ...) so that load changes meet
# both alike: accuracy, exact matches, model load and median ms per strip of
# each run, then the median of the runs' medians and the ratio Wine/native.
#
#   bash bench/ppocr_strips/wine_vs_native.sh [rounds] [native-build] [windows-build]
#
# Both builds must exist (cmake --build build; bash tools/test-windows.sh);
# the strips are the native build's (bench/ocr-strips, made with it). Runs in
# a private network namespace with a wineserver of its own over the leg's
# Wine prefix. Last line: native_median_ms=... wine_median_ms=... ratio=...
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${1:-4}
NATIVE=$(cd "${2:-$HERE/../../build}" && pwd)
WINDOWS=$(cd "${3:-$HERE/../../build-mingw}" && pwd)
STRIPS=$NATIVE/bench/ocr-strips

if [ "${TOLVARO_BENCH_INSIDE:-}" != 1 ]; then
    [[ $ROUNDS =~ ^[1-9][0-9]?$ ]] || { echo "rounds: 1 to 99" >&2; exit 2; }
    for f in "$NATIVE/bin/tolvaro-ppocr-strips" "$WINDOWS/bin/tolvaro-ppocr-strips.exe" "$STRIPS/truth.tsv" \
        "$WINDOWS/wine-prefix/system.reg"; do
        [ -e "$f" ] || { echo "missing $f (build both and run the Windows leg once)" >&2; exit 1; }
    done
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    exec $sudo env TOLVARO_BENCH_INSIDE=1 unshare -n bash "$0" "$ROUNDS" "$NATIVE" "$WINDOWS"
fi

export WINEPREFIX=$WINDOWS/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wineserver -k 2>/dev/null || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# Wine's own start-up is not the engine's: one program first, untimed.
wine cmd.exe /c exit 0 >/dev/null 2>&1

WORK=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WORK"' EXIT
run() {
    local form=$1 out
    if [ "$form" = native ]; then
        out=$("$NATIVE/bin/tolvaro-ppocr-strips" "$STRIPS")
    else
        out=$(wine "$WINDOWS/bin/tolvaro-ppocr-strips.exe" "Z:${STRIPS//\//\\}" | tr -d '\r')
    fi
    local line
    line=$(grep '^ppocr ' <<<"$out") || { echo "$out" >&2; echo "$form: no result" >&2; exit 1; }
    printf '%-6s %s\n' "$form" "$line"
    sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$line" >>"$WORK/$form"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < ROUNDS; i++)); do
    if ((i % 2 == 0)); then run native; run wine; else run wine; run native; fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
spread() { sort -g "$1" | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }
n=$(median "$WORK/native")
w=$(median "$WORK/wine")
echo "native median of medians ${n} ms (runs $(spread "$WORK/native")), wine ${w} ms (runs $(spread "$WORK/wine"))"
awk -v n="$n" -v w="$w" 'BEGIN {printf "native_median_ms=%s wine_median_ms=%s ratio=%.2f\n", n, w, w / n}'
