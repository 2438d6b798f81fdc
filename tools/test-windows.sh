#!/usr/bin/env bash
# The Windows leg: cross-builds the whole product with mingw-w64 over the
# Windows libraries of tools/windows-deps.sh (built once into
# /var/cache/tolvaro/windows-deps and reused) and runs its suites under Wine
# through CTest. Everything runs in a private network
# namespace (loopback only) with a wineserver of its own: Wine's sockets are
# made by the wineserver, so it has to start inside, and the fixed ports 5000,
# 51477 and 51478 then never meet those of the Linux suites. Idempotent: the
# build folder and its Wine prefix are reused. Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${TOLVARO_WINDOWS_BUILD_DIR:-$ROOT/build-mingw}

log() { printf '[windows] %s\n' "$*"; }

if [ "${TOLVARO_WINDOWS_INSIDE:-}" != 1 ]; then
    # The leg's own packages, for a run without tools/setup.sh first.
    missing=()
    for pkg in g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64 \
        dpkg-dev tcl fonts-dejavu-core fonts-noto-core; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing Debian packages: ${missing[*]}"
        sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    # The libraries first, outside the namespace: their sources come from
    # Debian's archive on the first run.
    DEPS=$(tools/windows-deps.sh)
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    exec $sudo env TOLVARO_WINDOWS_INSIDE=1 TOLVARO_WINDOWS_BUILD_DIR="$BUILD_DIR" TOLVARO_WINDOWS_DEPS="$DEPS" \
        TOLVARO_TEST_JOBS="${TOLVARO_TEST_JOBS:-}" unshare -n bash "$0" "$@"
fi

# Inside the namespace from here on.
ip link set lo up
echo 5000,51477,51478 >/proc/sys/net/ipv4/ip_local_reserved_ports

# A prefix of the leg's own; no Mono or Gecko installer, no debug chatter.
export WINEPREFIX=$BUILD_DIR/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX" "$BUILD_DIR"
# A display of the leg's own for every Wine program, started before the
# wineserver so that Wine's desktop lives on it: the end-to-end case shows
# windows there; the other suites draw offscreen.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1600x1000x24 -nolisten tcp >"$BUILD_DIR/xvfb.log" 2>&1 &
XVFB_PID=$!
read -r -t 30 display_number <&"$displayfd" || { cat "$BUILD_DIR/xvfb.log"; log "Xvfb did not start"; exit 1; }
export DISPLAY=:$display_number
# A wineserver of this prefix left from an interrupted run lives in another
# namespace: end it (this prefix's only), then start one here.
wineserver -k 2>/dev/null || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true; kill $XVFB_PID 2>/dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    log "creating the Wine prefix"
    wineboot -i >"$BUILD_DIR/wineboot.log" 2>&1 || { cat "$BUILD_DIR/wineboot.log"; exit 1; }
fi
# Fonts with Turkish letters where Windows programs find them: Wine's font
# folder serves the windows platform plugin, and the offscreen one reads the
# same folder (the suites point QT_QPA_FONTDIR at it).
FONTS_DIR=$WINEPREFIX/drive_c/windows/Fonts
mkdir -p "$FONTS_DIR"
for font in /usr/share/fonts/truetype/dejavu/DejaVu{Sans,Serif,SansCondensed,SansMono}*.ttf \
    /usr/share/fonts/truetype/noto/Noto{Sans,Serif}-*.ttf; do
    [ -f "$FONTS_DIR/${font##*/}" ] || cp "$font" "$FONTS_DIR/"
done
# One program first, alone: the prefix's desktop and services start with it.
# Programs started in parallel while they were still starting sometimes
# never ended. Windows' interface font, which the panel asks for, is
# DejaVu Sans here (without it Wine falls back to a serif face).
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Segoe UI' /t REG_SZ /d 'DejaVu Sans' /f >/dev/null 2>&1

# Configured on every run: a folder from the core-only days is picked up. A
# new prefix (changed library options) starts the configuration afresh, as
# every library found is cached with its path.
if [ "$(cat "$BUILD_DIR/windows-deps.prefix" 2>/dev/null)" != "$TOLVARO_WINDOWS_DEPS" ]; then
    rm -rf "$BUILD_DIR/CMakeCache.txt" "$BUILD_DIR/CMakeFiles"
    echo "$TOLVARO_WINDOWS_DEPS" >"$BUILD_DIR/windows-deps.prefix"
fi
log "configuring in $BUILD_DIR"
if ! cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARO_WINDOWS_DEPS="$TOLVARO_WINDOWS_DEPS" -DTOLVARO_CORE_ONLY=OFF \
    >"$BUILD_DIR/configure.log" 2>&1; then
    tail -40 "$BUILD_DIR/configure.log"
    log "configuring the cross build failed"
    exit 1
fi
# Test discovery runs the suites under Wine as they are built.
if ! cmake --build "$BUILD_DIR" --parallel "${TOLVARO_BUILD_JOBS:-8}" >"$BUILD_DIR/build.log" 2>&1; then
    grep -vE '^\[[0-9]+/[0-9]+\]' "$BUILD_DIR/build.log" | tail -60
    log "the cross build failed"
    exit 1
fi

cd "$BUILD_DIR"
# A case that hangs in Wine's process start is run once more; a case that
# fails is never repeated.
ctest --output-on-failure --parallel "${TOLVARO_TEST_JOBS:-6}" --repeat after-timeout:2 "$@"
