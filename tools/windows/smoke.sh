#!/usr/bin/env bash
# Smoke check of the Windows build under wine: starts a sandbox shop of its own (the Linux build) on a
# free loopback port, runs build-win/app/quillmere.exe against it on Xvfb, waits for the client to
# ask for the version list and for its 900x600 main window, takes a screenshot and ends the program.
# Run tools/windows/build.sh first.
#
#   tools/windows/smoke.sh [screenshot.png]   (default build-win/smoke.png)
#   QUILLMERE_WIN_BUILD    the Windows build folder (default <repository>/build-win)
#   QUILLMERE_SHOP_BUILD   the Linux build folder for the shop (default <repository>/build-shop)
#   QUILLMERE_WINEPREFIX   wine prefix to use (default: a fresh one in a temporary folder)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
win_build="${QUILLMERE_WIN_BUILD:-$root/build-win}"
program="$win_build/app/quillmere.exe"
# How long the program may take to show its window; a fresh wine prefix alone takes some seconds.
limit=180

log() { printf '%s windows-smoke: %s\n' "$(date '+%F %T')" "$*"; }
die() { log "error: $*" >&2; exit 1; }

# --- inside xvfb-run -----------------------------------------------------------------------------
if [ "${1:-}" = "--on-display" ]; then
    work="$2" shot="$3"
    cd "$(dirname "$program")"
    wine "$program" >"$work/client.out" 2>"$work/client.err" &
    client=$!
    seen=""
    for _ in $(seq 1 "$limit"); do
        kill -0 "$client" 2>/dev/null || break
        if grep -q '/public/version_list.json' "$work/client.out" &&
            xwininfo -root -tree | grep '("quillmere.exe"' | grep -q ' 900x600+'; then
            seen=yes
            break
        fi
        sleep 1
    done
    status=1
    if [ -n "$seen" ]; then
        # Time for the answer to fill the version box and the window to paint.
        sleep 3
        xwininfo -root -tree | grep '("quillmere.exe"' | sed 's/^ */    window /'
        xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$shot"
        status=0
    fi
    # Ends the program and everything else of this prefix's wine server; the shell's note that the
    # program was killed is expected and left out.
    { wineserver -k || true; wait "$client" || true; } 2>/dev/null
    exit "$status"
fi

# --- outside -------------------------------------------------------------------------------------
shot="$(realpath -m "${1:-$win_build/smoke.png}")"
[ -f "$program" ] || die "$program is missing; run tools/windows/build.sh"

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
# xwininfo (x11-utils) sees the window, xwd (x11-apps) and netpbm take the screenshot.
packages=(wine wine64 xvfb xauth x11-utils x11-apps netpbm)
missing=()
for package in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)"
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
    log "installing ${missing[*]}"
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

shop_build="${QUILLMERE_SHOP_BUILD:-$root/build-shop}"
cmake -S "$root" -B "$shop_build" -G Ninja -DQUILLMERE_BUILD_TESTS=OFF >/dev/null
cmake --build "$shop_build" --target quillmere-shop

work="$(mktemp -d /tmp/quillmere-smoke.XXXXXX)"
shop=""
cleanup()
{
    if [ -n "$shop" ]; then kill "$shop" 2>/dev/null || true; wait "$shop" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$shop_build/shop/quillmere-shop" serve --host 127.0.0.1 --port 0 --db "$work/shop.db" >"$work/shop.log" 2>&1 &
shop=$!
address=""
for _ in $(seq 1 100); do
    address="$(sed -n 's|^listening on http://||p' "$work/shop.log")"
    [ -n "$address" ] && break
    kill -0 "$shop" 2>/dev/null || { cat "$work/shop.log"; die "the shop did not start"; }
    sleep 0.1
done
[ -n "$address" ] || die "the shop did not say where it listens"
log "shop listening on $address"

export WINEPREFIX="${QUILLMERE_WINEPREFIX:-$work/wineprefix}" WINEDEBUG=-all WINEARCH=win64
export QUILLMERE_BOOTSTRAP_HOST="$address"
log "running $program under wine on Xvfb (prefix $WINEPREFIX)"
if xvfb-run -a -s "-screen 0 1280x800x24" bash "$here/smoke.sh" --on-display "$work" "$shot"; then
    log "the client asked the shop for:"
    grep '^http://' "$work/client.out" | sed 's/^/    /'
    log "screenshot: $shot"
else
    log "client output:"
    cat "$work/client.out" "$work/client.err" >&2 || true
    die "no main window within $limit seconds"
fi
