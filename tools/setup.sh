#!/usr/bin/env bash
# Installs what is missing (Debian packages, npm modules), then configures and
# builds. Idempotent and quiet when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${TOLVARO_BUILD_DIR:-$ROOT/build}

log() { printf '[setup] %s\n' "$*"; }

install_debian_packages() {
    mapfile -t wanted < <(grep -vE '^\s*(#|$)' tools/apt-packages.txt)
    local missing=()
    for pkg in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_npm_modules() {
    # npm ci checks every download against the lock file's integrity hashes.
    local stamp=node_modules/.tolvaro-lock.sha256
    local want
    want=$(sha256sum package-lock.json | cut -d' ' -f1)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then return 0; fi
    log "installing npm modules (npm ci)"
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    echo "$want" >"$stamp"
}

configure_and_build() {
    # Settings given in TOLVARO_CMAKE_ARGS are applied on every run that has them.
    if [ ! -f "$BUILD_DIR/build.ninja" ] || [ -n "${TOLVARO_CMAKE_ARGS:-}" ]; then
        log "configuring in $BUILD_DIR"
        cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TOLVARO_CMAKE_ARGS:-} >/dev/null
    fi
    # The build's own status decides, whatever the filter prints.
    local status=0
    cmake --build "$BUILD_DIR" --parallel "$(nproc)" -- --quiet 2>&1 | { grep -vE '^\[[0-9]+/[0-9]+\]' || true; } ||
        status=$?
    return $status
}

install_debian_packages
install_npm_modules
configure_and_build
