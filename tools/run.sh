#!/usr/bin/env bash
# Sets up and builds, then starts the local companion server (the main job).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
exec "${TOLVARO_BUILD_DIR:-$PWD/build}/bin/tolvaro" "$@"
