#!/usr/bin/env bash
# Installs what is needed, builds the client and the sandbox shop, starts the shop with its demo
# catalogue on 127.0.0.1:8848, runs the client against it and stops the shop when the client exits.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/install-deps.sh"
build="$root/build-run"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_BUILD_TESTS=OFF \
    -DQUILLMERE_BOOTSTRAP_HOST=127.0.0.1:8848
cmake --build "$build" -j "$(nproc)" --target quillmere quillmere-shop

data="${XDG_DATA_HOME:-$HOME/.local/share}/quillmere-shop"
mkdir -p "$data"
log="$(mktemp)"
"$build/shop/quillmere-shop" serve --host 127.0.0.1 --port 8848 --db "$data/shop.db" >"$log" 2>&1 &
shop=$!
trap 'kill "$shop" 2>/dev/null; wait "$shop" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 1 100); do
    grep -q '^listening on' "$log" && break
    kill -0 "$shop" 2>/dev/null || { cat "$log"; echo "the shop did not start" >&2; exit 1; }
    sleep 0.1
done
echo "shop: $(grep -m1 "^listening on" "$log")"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    # No desktop here: show the window on a virtual screen.
    xvfb-run -a -s "-screen 0 1280x800x24" "$build/app/quillmere"
else
    "$build/app/quillmere"
fi
