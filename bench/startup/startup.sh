#!/usr/bin/env bash
# Start-up of the client against a bare Qt window: time to the window's map and peak resident
# memory, ROUNDS runs of each (default 20), alternating, on one Xvfb, with the sandbox shop on loopback.
# Usage: bench/startup/startup.sh BUILD_DIR [ROUNDS]   (BUILD_DIR configured with QUILLMERE_BUILD_BENCH=ON)
# With WINE_CLIENT=path/to/quillmere.exe (tools/windows/build.sh builds build-win/app/quillmere.exe) the
# Windows client under wine runs beside them too, in a wine prefix prepared before the clock starts.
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
programs=("client=$build/app/quillmere >/dev/null 2>&1" "bare-raster=$bare --raster" "bare=$bare")
if [ -n "${WINE_CLIENT:-}" ]; then
    # A prefix made once and a wine server kept running between rounds: the clock measures the
    # program's start, not the making of a Windows system.
    export WINEPREFIX="$data/wineprefix" WINEDEBUG=-all WINEARCH=win64
    mkdir -p "$WINEPREFIX"
    wineserver -p
    wineboot -i >/dev/null 2>&1
    # shellcheck disable=SC2064 # the folder is fixed now
    trap "WINEPREFIX='$WINEPREFIX' wineserver -k; kill $shop 2>/dev/null; wait $shop 2>/dev/null; rm -rf '$data'" EXIT
    programs+=("client-wine=wine '$WINE_CLIENT' >/dev/null 2>&1")
fi
xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/startup/startupclock" --rounds "$rounds" \
    --baseline bare --baseline bare-raster "${programs[@]}"
