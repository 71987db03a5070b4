#!/usr/bin/env bash
# Start-up of the client against a bare Qt window: time to the window's map and peak resident
# memory, ROUNDS runs of each (default 20), alternating, on one Xvfb, with the sandbox shop on loopback.
# Usage: bench/startup/startup.sh BUILD_DIR [ROUNDS]   (BUILD_DIR configured with QUILLMERE_BUILD_BENCH=ON)
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
rounds="${2:-20}"
cmake --build "$build" --target quillmere quillmere-shop startupclock barewindow >/dev/null

data="$(mktemp -d)"
# shellcheck source=bench/startshop.sh
source "$(dirname "$0")/../startshop.sh"
start_shop "$build" "$data"

# No saved order (a fresh settings folder), so start-up makes its usual requests and no lookup.
export QUILLMERE_BOOTSTRAP_HOST="$host" XDG_CONFIG_HOME="$data/config" XDG_RUNTIME_DIR="$data/runtime"
mkdir -m 700 "$data/runtime"
bare="$build/bench/startup/barewindow"
xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/startup/startupclock" --rounds "$rounds" \
    --baseline bare --baseline bare-raster \
    "client=$build/app/quillmere >/dev/null 2>&1" "bare-raster=$bare --raster" "bare=$bare"
