#!/usr/bin/env bash
# Takes the README's pictures: runs the client against a fresh sandbox shop on Xvfb, with a driver
# library preloaded (tools/screenshots/shotdriver.cpp on tests/support/driverkit.cpp) that plays a
# purchase, and writes docs/activation.png, docs/pay.png and docs/order.png. The order is paid from
# here, through the shop's home page, while the pay page shows. Uses the Release build of
# tools/package.sh (build-pkg/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-pkg"
out="$root/docs"
phone=13800138000

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLMERE_BUILD_TESTS=OFF -DQUILLMERE_BUILD_BENCH=OFF -DQUILLMERE_BUILD_SHOP=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillmere quillmere-shop

work="$(mktemp -d)"
shop=""
cleanup()
{
    [ -n "$shop" ] && kill "$shop" 2>/dev/null && wait "$shop" 2>/dev/null
    if [ -n "${SHOT_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# shellcheck disable=SC2046 # pkg-config prints several words on purpose
g++ -std=c++17 -O1 -fPIC -shared -I"$root/tests/support" "$root/tools/screenshots/shotdriver.cpp" \
    "$root/tests/support/driverkit.cpp" -o "$work/libshotdriver.so" $(pkg-config --cflags --libs Qt5Widgets)

# A shop of its own: the demo catalogue from the sources, an empty database, a free port.
"$build/shop/quillmere-shop" serve --host 127.0.0.1 --port 0 --catalogue "$root/shop/demo/catalogue.json" \
    --db "$work/shop.db" >"$work/shop.log" 2>&1 &
shop=$!
address=""
for _ in $(seq 1 100); do
    address=$(sed -n 's|^listening on http://||p' "$work/shop.log")
    [ -n "$address" ] && break
    kill -0 "$shop" 2>/dev/null || { cat "$work/shop.log"; echo "the shop did not start" >&2; exit 1; }
    sleep 0.1
done
[ -n "$address" ] || { echo "the shop named no address" >&2; exit 1; }

mkdir -p "$out" "$work/config" "$work/data" "$work/cache"
# A settings folder of its own, so that no earlier purchase opens the order page at start.
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    QUILLMERE_BOOTSTRAP_HOST="$address" LD_PRELOAD="$work/libshotdriver.so" SHOT_DIR="$out" SHOT_PHONE="$phone" \
    xvfb-run -a -s "-screen 0 1280x800x24" "$build/app/quillmere" >"$work/client.out" 2>"$work/client.log" &
client=$!

# Pay the order once the pay page has been pictured; the home page lists the payable orders.
paid=""
for _ in $(seq 1 600); do
    if [ -z "$paid" ] && grep -q '^SHOT pay-page' "$work/client.log"; then
        pay=$(curl -sf "http://$address/" | grep -o '<form method="post" action="/[^"]*"' | head -n1 | sed 's|^.*action="||; s|"$||')
        [ -n "$pay" ] || { echo "the shop's home page lists no payable order" >&2; kill "$client"; exit 1; }
        curl -sf -d '' "http://$address$pay" >/dev/null
        paid=$number
    fi
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$client" 2>/dev/null; then
    kill "$client"
    echo "the client did not finish the purchase in time" >&2
fi
wait "$client" || true
grep '^SHOT' "$work/client.log"
grep -q '^SHOT done' "$work/client.log" || { echo "no pictures of every page; the client said:" >&2; \
    tail -n 30 "$work/client.log" >&2; exit 1; }
ls -l "$out"/activation.png "$out"/pay.png "$out"/order.png
