#!/usr/bin/env bash
# Takes the README's pictures: runs the client on Xvfb against a fresh sandbox shop that takes its
# payments through the providers' simulator (quillmere-paysim), with a driver library preloaded
# (tools/screenshots/shotdriver.cpp on tests/support/driverkit.cpp) that plays a purchase, and writes
# docs/activation.png, docs/pay.png and docs/order.png. While the pay page shows, the order is paid
# from here as a phone would: the QR code's link opens the simulator's page for the order, and its
# button posts the payment, which the simulator notifies to the shop with a signature the shop
# verifies. That page, as it answers, becomes docs/paysim.png (drawn by tools/screenshots/pagerender.cpp).
# Uses the Release build of tools/package.sh (build-pkg/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-pkg"
out="$root/docs"
phone=13800138000

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLMERE_BUILD_TESTS=OFF -DQUILLMERE_BUILD_BENCH=OFF -DQUILLMERE_BUILD_SHOP=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillmere quillmere-shop quillmere-paysim

work="$(mktemp -d)"
shop=""
paysim=""
cleanup()
{
    [ -n "$shop" ] && kill "$shop" 2>/dev/null && wait "$shop" 2>/dev/null
    [ -n "$paysim" ] && kill "$paysim" 2>/dev/null && wait "$paysim" 2>/dev/null
    if [ -n "${SHOT_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# shellcheck disable=SC2046 # pkg-config prints several words on purpose
g++ -std=c++17 -O1 -fPIC -shared -I"$root/tests/support" "$root/tools/screenshots/shotdriver.cpp" \
    "$root/tests/support/driverkit.cpp" -o "$work/libshotdriver.so" $(pkg-config --cflags --libs Qt5Widgets)
# shellcheck disable=SC2046
g++ -std=c++17 -O1 -fPIC "$root/tools/screenshots/pagerender.cpp" -o "$work/pagerender" \
    $(pkg-config --cflags --libs Qt5Gui)

# listening LOG PID WHAT: the address after "listening on http://" in the program's log, once there.
listening()
{
    local address=""
    for _ in $(seq 1 300); do
        address=$(sed -n 's|^.*listening on http://||p' "$1")
        [ -n "$address" ] && { echo "$address"; return 0; }
        kill -0 "$2" 2>/dev/null || { cat "$1" >&2; echo "$3 did not start" >&2; return 1; }
        sleep 0.1
    done
    echo "$3 named no address" >&2
    return 1
}

# The shop's port must be known before it starts: the simulator writes its notify address into the
# payments file the shop reads. A port nothing answers on now.
shop_port=""
for candidate in $(seq 18848 18948); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
        shop_port=$candidate
        break
    fi
done
[ -n "$shop_port" ] || { echo "no free port for the shop" >&2; exit 1; }

"$build/shop/simulator/quillmere-paysim" --dir "$work/paysim" --host 127.0.0.1 --port 0 \
    --notify-base "http://127.0.0.1:$shop_port" --stop-with-parent yes >"$work/paysim.log" 2>&1 &
paysim=$!
paysim_address=$(listening "$work/paysim.log" "$paysim" "the payment simulator")

# A shop of its own: the demo catalogue from the sources, an empty database, payments through the simulator.
"$build/shop/quillmere-shop" serve --host 127.0.0.1 --port "$shop_port" \
    --catalogue "$root/shop/demo/catalogue.json" --db "$work/shop.db" \
    --payments "$work/paysim/payments.json" >"$work/shop.log" 2>&1 &
shop=$!
address=$(listening "$work/shop.log" "$shop" "the shop")

mkdir -p "$out" "$work/config" "$work/data" "$work/cache"
# A settings folder of its own, so that no earlier purchase opens the order page at start.
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    QUILLMERE_BOOTSTRAP_HOST="$address" LD_PRELOAD="$work/libshotdriver.so" SHOT_DIR="$out" SHOT_PHONE="$phone" \
    xvfb-run -a -s "-screen 0 1280x800x24" "$build/app/quillmere" >"$work/client.out" 2>"$work/client.log" &
client=$!

# Pay the order once the pay page has been pictured. Its QR code holds the simulator's page for the
# order (the client's answer log names it): opened, then its button pressed.
paid=""
for _ in $(seq 1 600); do
    if [ -z "$paid" ] && grep -q '^SHOT pay-page' "$work/client.log"; then
        link=$(grep -o '"qrc": *"[^"]*"' "$work/client.out" | tail -n1 | sed 's|^"qrc": *"||; s|"$||')
        case "$link" in
        "http://$paysim_address/scan/"*) ;;
        *)
            echo "the pay page's code is not the simulator's: '$link'" >&2
            kill "$client"
            exit 1
            ;;
        esac
        curl -sf "$link" >"$work/scan.html"
        grep -q '<form method="post">' "$work/scan.html" || { echo "the simulator's page offers no payment" >&2; \
            kill "$client"; exit 1; }
        curl -sf -d '' "$link" >"$work/paid.html"
        grep -q '支付成功' "$work/paid.html" || { echo "the simulator's page did not pay" >&2; kill "$client"; exit 1; }
        paid=$link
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
# The key reached the client through the provider's road: the shop took a verified notification.
grep -Eq "paid through (alipay|wechatpay), trade" "$work/shop.log" || { echo "the shop logged no payment from a provider" >&2; exit 1; }
"$work/pagerender" "$work/paid.html" "$out/paysim.png"
echo "paid on $paid"
ls -l "$out"/activation.png "$out"/pay.png "$out"/order.png "$out"/paysim.png
