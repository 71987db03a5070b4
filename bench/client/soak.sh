#!/usr/bin/env bash
# Soak: the client sits on the pay page against the sandbox shop for MINUTES (default 30) while the
# shop lets each order lapse after LIFETIME seconds (default 120), so the page keeps refreshing its
# order. Prints the client's resident memory once a minute, the growth after the first minute and
# the number of status queries it made.
# Usage: bench/client/soak.sh BUILD_DIR [MINUTES] [LIFETIME]   (BUILD_DIR configured with QUILLMERE_BUILD_BENCH=ON)
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
minutes="${2:-30}"
lifetime="${3:-120}"
cmake --build "$build" --target quillmere quillmere-shop idledriver >/dev/null

data="$(mktemp -d)"
# shellcheck source=bench/startshop.sh
source "$(dirname "$0")/../startshop.sh"
start_shop "$build" "$data" --order-lifetime "$lifetime"

runner=()
if command -v xvfb-run >/dev/null; then
    runner=(xvfb-run -a -s "-screen 0 1280x800x24")
else
    export QT_QPA_PLATFORM=offscreen
fi
env QUILLMERE_BOOTSTRAP_HOST="$host" XDG_CONFIG_HOME="$data/config" LD_PRELOAD="$build/bench/client/libidledriver.so" \
    IDLE_DRIVER_PHONE=13800138000 IDLE_DRIVER_SECONDS="$((minutes * 60))" IDLE_DRIVER_RSS=1 \
    "${runner[@]}" "$build/app/quillmere" 2>/dev/null >"$data/client.out" || true

grep -E '^(RSS|IDLE) ' "$data/client.out"
first="$(awk '/^RSS minute=1 /{sub("kib=","",$3); print $3}' "$data/client.out")"
last="$(awk '/^RSS /{sub("kib=","",$3); v=$3} END{print v}' "$data/client.out")"
echo "growth after the first minute: $((last - first)) KiB"
echo "status queries: $(grep -c '/public/askOrder.json$' "$data/client.out")"
echo "orders created: $(grep -c '/public/order.json$' "$data/client.out")"
