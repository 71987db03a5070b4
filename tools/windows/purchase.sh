#!/usr/bin/env bash
# A whole purchase with the Windows build under wine on Xvfb, against a sandbox shop of its own (the
# Linux build) on a free loopback port, in a fresh wine prefix:
#   1. starts build-win/app/quillmere.exe and waits for the version list and the 900x600 main window;
#   2. types a mobile number and presses "立即激活", as a customer would (xdotool), and waits for the
#      new order (its QR code's answer);
#   3. pays that order through the shop's home page, and waits for the client to open the order page;
#      takes a screenshot of the window there;
#   4. ends the client and starts it again: it must look the paid order up by its number and show the
#      same order page.
# With --https the shop serves HTTPS with a certificate from an authority made for the run, which the
# client trusts through QUILLMERE_CA_FILE, and every request of the client's must go out over HTTPS.
# Run tools/windows/build.sh first.
#
#   tools/windows/purchase.sh [--https] [screenshot.png]   (default build-win/purchase.png)
#   QUILLMERE_WIN_BUILD    the Windows build folder (default <repository>/build-win)
#   QUILLMERE_SHOP_BUILD   the Linux build folder for the shop (default <repository>/build-shop)
set -euo pipefail

tag=purchase
# shellcheck source=tools/windows/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
win_build="${QUILLMERE_WIN_BUILD:-$root/build-win}"
program="$win_build/app/quillmere.exe"
# How long the program may take to show its window; a fresh wine prefix alone takes some seconds.
limit=180
# How long each step of the purchase may take: the client asks for the order's state every 3 s.
step=60
phone=13800138000
# Where the mobile number box and the "立即激活" button are in the 900x600 window.
phone_box=(204 419)
activate_button=(410 400)

# wait_for TEXT FILE SECONDS: whether FILE comes to hold TEXT in time.
wait_for()
{
    for _ in $(seq 1 "$(($3 * 2))"); do
        grep -qF -- "$1" "$2" && return 0
        sleep 0.5
    done
    return 1
}

# --- inside xvfb-run -----------------------------------------------------------------------------
if [ "${1:-}" = "--on-display" ]; then
    work="$2" shot="$3" https="$4"
    shop_base="$QUILLMERE_BOOTSTRAP_HOST" shop_curl=()
    if [ -n "$https" ]; then
        shop_curl=(--cacert "$work/tls/ca.pem")
    else
        shop_base="http://$QUILLMERE_BOOTSTRAP_HOST"
    fi
    cd "$(dirname "$program")"
    wine "$program" >"$work/client.out" 2>"$work/client.err" &
    client=$!
    trap 'end_wine "$client"' EXIT
    wait_for_window "$client" "$work/client.out" "$limit" || die "no main window within $limit s"
    read -r window left top < <(main_window)
    log "main window $window at +$left+$top"
    # Time for the answers to fill the version box.
    sleep 2
    xdotool mousemove --window "$window" "${phone_box[@]}" click 1
    sleep 0.5
    xdotool type --delay 50 "$phone"
    sleep 0.5
    xdotool mousemove --window "$window" "${activate_button[@]}" click 1
    wait_for '"qrc"' "$work/client.out" "$step" || die "no order made within $step s of pressing 立即激活"
    number="$(tr -d '\r' <"$work/client.out" | sed -n 's/^ *"orderId": "\([^"]*\)",*$/\1/p' | head -n1)"
    [ -n "$number" ] || die "the new order's answer has no orderId"
    log "the client made order $number"

    # The home page lists the payable orders, each with a form that pays it.
    pay="$(curl -sf "${shop_curl[@]}" "$shop_base/" | grep -o '<form method="post" action="/[^"]*"' | head -n1 |
        sed 's/^.*action="//; s/"$//')"
    [ -n "$pay" ] || die "the shop's home page lists no payable order"
    curl -sf "${shop_curl[@]}" -o /dev/null -d '' "$shop_base$pay" || die "paying through $pay failed"
    log "paid through the home page's $pay"
    wait_for 'go to order info' "$work/client.out" "$step" || die "no order page within $step s of paying"
    # Time for the order page to show and paint.
    sleep 3
    screenshot "$shot" "$left" "$top" 900 600
    log "the order page shows; screenshot $shot"
    end_wine "$client"

    log "starting the client again"
    wine "$program" >"$work/again.out" 2>"$work/again.err" &
    client=$!
    wait_for_window "$client" "$work/again.out" "$limit" '/public/queryByOrderNumber' ||
        die "the second start showed no window or looked no order up within $limit s"
    wait_for '"payStatus": 1' "$work/again.out" "$step" || die "the second start got no paid order"
    grep -qF "\"orderId\": \"$number\"" "$work/again.out" || die "the second start looked up another order"
    # The same order page as before: the same picture, pixel for pixel.
    sleep 3
    screenshot "$work/again.png" "$left" "$top" 900 600
    cmp -s "$shot" "$work/again.png" || die "the second start shows another window than the order page (see $work/again.png)"
    log "the second start opened the order page of the paid order $number"
    if [ -n "$https" ]; then
        # Every address of the shop's in the client's output is an https one.
        asked="$(cat "$work/client.out" "$work/again.out" | tr -d '\r' | grep -o 'https\?://[^ "]*' | sort -u)"
        grep -qF "$shop_base/" <<<"$asked" || die "the client asked nothing of $shop_base"
        if grep -F "${shop_base#https://}" <<<"$asked" | grep -v '^https://' >&2; then
            die "the client asked the shop for the above over plain HTTP"
        fi
        log "every request went to $shop_base"
    fi
    exit 0
fi

# --- outside -------------------------------------------------------------------------------------
https=""
if [ "${1:-}" = "--https" ]; then
    https=yes
    shift
fi
shot="$(realpath -m "${1:-$win_build/purchase${https:+-https}.png}")"
[ -f "$program" ] || die "$program is missing; run tools/windows/build.sh"

# xdotool types and clicks, xwininfo (x11-utils) sees the window, xwd (x11-apps) and netpbm take the
# screenshot, curl pays, openssl makes the HTTPS run's certificates.
ensure_packages wine wine64 xvfb xauth x11-utils x11-apps netpbm xdotool curl openssl
build_shop

work="$(mktemp -d /tmp/quillmere-purchase.XXXXXX)"
trap 'stop_shop; rm -rf "$work"' EXIT
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEARCH=win64
if [ -n "$https" ]; then
    make_test_authority "$work/tls"
    start_shop "$work" --tls-cert "$work/tls/shop.pem" --tls-key "$work/tls/shop.key"
    QUILLMERE_CA_FILE="$(windows_path "$work/tls/ca.pem")"
    export QUILLMERE_CA_FILE
else
    start_shop "$work"
fi
export QUILLMERE_BOOTSTRAP_HOST="$address"
log "running $program under wine on Xvfb (prefix $WINEPREFIX)"
if ! xvfb-run -a -s "-screen 0 1280x800x24" bash "$here/purchase.sh" --on-display "$work" "$shot" "$https"; then
    log "client output:"
    cat "$work/client.out" "$work/client.err" "$work"/again.* >&2 2>/dev/null || true
    die "the purchase under wine failed"
fi
log "passed"
