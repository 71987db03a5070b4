#!/usr/bin/env bash
# Installs what is needed, builds the client, the sandbox shop and the payment providers' simulator,
# starts the simulator on 127.0.0.1:8849 and the shop with its demo catalogue on 127.0.0.1:8848,
# taking its payments through the simulator, runs the client against it and stops both when the
# client exits.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/install-deps.sh"
build="$root/build-run"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_BUILD_TESTS=OFF \
    -DQUILLMERE_BOOTSTRAP_HOST=127.0.0.1:8848
cmake --build "$build" -j "$(nproc)" --target quillmere quillmere-shop quillmere-paysim

data="${XDG_DATA_HOME:-$HOME/.local/share}/quillmere-shop"
mkdir -p "$data"
log="$(mktemp)"
simlog="$(mktemp)"
# wait_for LOG PID WHAT: until the program's "listening" line is in its log.
wait_for() {
    for _ in $(seq 1 300); do
        grep -q 'listening on' "$1" && return 0
        kill -0 "$2" 2>/dev/null || { cat "$1"; echo "$3 did not start" >&2; exit 1; }
        sleep 0.1
    done
    cat "$1"
    echo "$3 did not start" >&2
    exit 1
}
# The simulator makes its keys and the shop's payments file on its first start, and keeps them.
"$build/shop/simulator/quillmere-paysim" --dir "$data/paysim" --host 127.0.0.1 --port 8849 \
    --notify-base http://127.0.0.1:8848 --stop-with-parent yes >"$simlog" 2>&1 &
paysim=$!
trap 'kill "$paysim" 2>/dev/null; wait "$paysim" 2>/dev/null; rm -f "$log" "$simlog"' EXIT
wait_for "$simlog" "$paysim" "the payment simulator"
"$build/shop/quillmere-shop" serve --host 127.0.0.1 --port 8848 --db "$data/shop.db" \
    --payments "$data/paysim/payments.json" >"$log" 2>&1 &
shop=$!
trap 'kill "$shop" "$paysim" 2>/dev/null; wait "$shop" "$paysim" 2>/dev/null; rm -f "$log" "$simlog"' EXIT
wait_for "$log" "$shop" "the shop"
echo "shop: $(grep -m1 "^listening on" "$log")"
echo "payments: $(grep -m1 "listening on" "$simlog"); pay an order from the shop's home page, http://127.0.0.1:8848/"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    # No desktop here: show the window on a virtual screen.
    xvfb-run -a -s "-screen 0 1280x800x24" "$build/app/quillmere"
else
    "$build/app/quillmere"
fi
