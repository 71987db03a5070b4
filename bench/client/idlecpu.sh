#!/usr/bin/env bash
# Processor use of the client while the customer only looks at the page: the Activation page and
# the pay page (spinner, loading picture, status polling), each measured for SECONDS (default 60)
# against the sandbox shop on loopback, one after the other in one run.
# Usage: bench/client/idlecpu.sh BUILD_DIR [SECONDS]   (BUILD_DIR configured with QUILLMERE_BUILD_BENCH=ON)
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
seconds="${2:-60}"
cmake --build "$build" --target quillmere quillmere-shop idledriver >/dev/null

data="$(mktemp -d)"
# shellcheck source=bench/startshop.sh
source "$(dirname "$0")/../startshop.sh"
start_shop "$build" "$data"

run() {
    local phone="$1"
    local runner=()
    # A real X server draws like a desktop does; offscreen where there is none.
    if command -v xvfb-run >/dev/null; then
        runner=(xvfb-run -a -s "-screen 0 1280x800x24")
    else
        export QT_QPA_PLATFORM=offscreen
    fi
    env QUILLMERE_BOOTSTRAP_HOST="$host" XDG_CONFIG_HOME="$data/config" LD_PRELOAD="$build/bench/client/libidledriver.so" \
        IDLE_DRIVER_PHONE="$phone" IDLE_DRIVER_SECONDS="$seconds" \
        "${runner[@]}" "$build/app/quillmere" 2>/dev/null | grep '^IDLE '
}

run ""
run 13800138000
