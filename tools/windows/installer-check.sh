#!/usr/bin/env bash
# Check of the Windows setup program under wine on Xvfb, in a fresh wine prefix of its own:
#   0. runs tools/windows/sign-check.sh (the signing and its settings, on their own);
#   1. checks the setup program's Authenticode signature, runs build-win/Quillmere-<version>-setup.exe /S
#      and compares the installed files with the expected list (and their contents with the stripped,
#      signed copies the setup was built from), checks the signatures of the program, the DLLs of our
#      own build and the uninstaller, the program's icon, both shortcuts (target and Chinese comment)
#      and the uninstall entry;
#   2. starts the installed client against a sandbox shop of its own (the Linux build) and waits for
#      the version list request and the 900x600 main window, as tools/windows/smoke.sh does;
#   3. runs the installed uninstall.exe /S and checks that the install folder, the shortcuts and the
#      uninstall entry are gone;
#   4. runs tools/windows/upgrade-check.sh: an upgrade in place, and a running client.
# Run tools/windows/build.sh first (it builds the setup program).
#
#   tools/windows/installer-check.sh
#   QUILLMERE_WIN_BUILD    the Windows build folder (default <repository>/build-win)
#   QUILLMERE_SHOP_BUILD   the Linux build folder for the shop (default <repository>/build-shop)
set -euo pipefail

tag=installer-check
# shellcheck source=tools/windows/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
win_build="${QUILLMERE_WIN_BUILD:-$root/build-win}"
# The signing authority stays in the user's cache while HOME is the run's own (below).
export QUILLMERE_CACHE="${QUILLMERE_CACHE:-$HOME/.cache/quillmere}"
user_home="$HOME"
# How long the client may take to show its window; a fresh wine prefix alone takes some seconds.
limit=180
# What the setup puts in the install folder, nothing more and nothing less.
expected_files="Qt5Core.dll
Qt5Gui.dll
Qt5Network.dll
Qt5Widgets.dll
imageformats/qgif.dll
imageformats/qjpeg.dll
libcrypto-3-x64.dll
libgcc_s_seh-1.dll
libssl-3-x64.dll
libstdc++-6.dll
libwinpthread-1.dll
platforms/qwindows.dll
quillmere.exe
styles/qwindowsvistastyle.dll
uninstall.exe"
# Signed by the build: all but the MinGW runtime DLLs.
signed_files="$(grep -vxE 'libgcc_s_seh-1\.dll|libstdc\+\+-6\.dll|libwinpthread-1\.dll' <<<"$expected_files")"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmere'
shortcut_comment='Quillmere 软件激活：扫码付款购买软件，获取激活卡密'

# A Windows folder of the prefix's user (%LOCALAPPDATA% and the like) as a path on this machine.
windows_folder()
{
    local path
    path="$(wine cmd /c echo "%$1%" | tr -d '\r')"
    winepath -u "$path" | sed 's|/*$||'
}
# Whether a shortcut (.lnk) holds a text: as UTF-16 (its string data: comment, working folder, ...)
# or, for the target path in its link information, as ASCII.
shortcut_has()
{
    python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
text = sys.argv[2]
found = text.encode("utf-16-le") in data or (text.isascii() and text.encode("ascii") + b"\0" in data)
sys.exit(0 if found else 1)' "$1" "$2"
}

# --- inside xvfb-run -----------------------------------------------------------------------------
if [ "${1:-}" = "--on-display" ]; then
    work="$2" setup="$3" stage="$4"

    log "running $(basename "$setup") /S"
    wine "$setup" /S
    # The setup returns before its work is done on some systems; wait for the prefix to be idle.
    wineserver -w
    install_dir="$(windows_folder LOCALAPPDATA)/Programs/Quillmere"
    programs="$(windows_folder APPDATA)/Microsoft/Windows/Start Menu/Programs"
    desktop="$(windows_folder USERPROFILE)/Desktop"
    [ -d "$install_dir" ] || die "no install folder $install_dir"

    found="$(cd "$install_dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
    if [ "$found" != "$(LC_ALL=C sort <<<"$expected_files")" ]; then
        diff <(LC_ALL=C sort <<<"$expected_files") <(printf '%s\n' "$found") | sed 's/^/    /' >&2 || true
        die "the install folder holds other files than expected (< expected, > installed)"
    fi
    while IFS= read -r file; do
        [ "$file" = uninstall.exe ] && continue
        cmp -s "$stage/$file" "$install_dir/$file" || die "installed $file differs from $stage/$file"
    done <<<"$expected_files"
    log "installed the $(wc -l <<<"$found") expected files into $install_dir"
    mapfile -t signed_paths < <(sed "s|^|$install_dir/|" <<<"$signed_files")
    bash "$here/sign.sh" --verify "${signed_paths[@]}"
    # The program's icon: its group icon resource, written out as an .ico, holds the six sizes of
    # resources/icons/quillmere.ico.
    wrestool -x --type=14 -o "$work/program.ico" "$install_dir/quillmere.exe"
    sizes="$(icotool -l "$work/program.ico" | sed -n 's/.*--width=\([0-9]*\) --height=\1 .*/\1/p' | tr '\n' ' ')"
    [ "$sizes" = "16 32 48 64 128 256 " ] || die "the installed quillmere.exe has icons of sizes '$sizes'"
    log "the installed quillmere.exe carries the icon in sizes $sizes"

    target_windows="$(wine cmd /c echo "%LOCALAPPDATA%\\Programs\\Quillmere\\quillmere.exe" | tr -d '\r')"
    for shortcut in "$programs/Quillmere.lnk" "$desktop/Quillmere.lnk"; do
        [ -f "$shortcut" ] || die "no shortcut $shortcut"
        shortcut_has "$shortcut" "$target_windows" || die "$shortcut does not start $target_windows"
        shortcut_has "$shortcut" "$shortcut_comment" || die "$shortcut lacks the comment '$shortcut_comment'"
    done
    log "shortcuts in the Start menu and on the desktop start $target_windows"

    entry="$(wine reg query "$uninstall_key" | tr -d '\r')"
    printf '%s\n' "$entry" | sed 's/^/    /'
    for value in "DisplayName REG_SZ Quillmere" "DisplayVersion REG_SZ $(cat "$work/version")" \
        "UninstallString REG_SZ \"${target_windows%\\*}\\uninstall.exe\"" \
        "DisplayIcon REG_SZ $target_windows,0"; do
        awk '{ $1 = $1; print }' <<<"$entry" | grep -qixF "$value" || die "the uninstall entry lacks: $value"
    done

    log "starting the installed client"
    (cd "$install_dir" && exec wine "$install_dir/quillmere.exe") >"$work/client.out" 2>"$work/client.err" &
    client=$!
    if ! wait_for_window "$client" "$work/client.out" "$limit"; then
        cat "$work/client.out" "$work/client.err" >&2 || true
        end_wine "$client"
        die "the installed client showed no main window with the version list within $limit seconds"
    fi
    log "the installed client asked the shop for:"
    grep '^http://' "$work/client.out" | sed 's/^/    /'
    xwininfo -root -tree | grep '("quillmere.exe"' | sed 's/^ */    window /'
    end_wine "$client"

    log "running uninstall.exe /S"
    wine "$install_dir/uninstall.exe" /S
    # The uninstaller runs from a copy in the temporary folder, so that it can delete itself; the
    # started one returns at once.
    wineserver -w
    if [ -e "$install_dir" ]; then
        (cd "$install_dir" && find . | sed 's/^/    /') >&2
        die "the uninstaller left $install_dir"
    fi
    for shortcut in "$programs/Quillmere.lnk" "$desktop/Quillmere.lnk"; do
        [ ! -e "$shortcut" ] || die "the uninstaller left $shortcut"
    done
    if wine reg query "$uninstall_key" >/dev/null 2>&1; then
        die "the uninstaller left $uninstall_key"
    fi
    wineserver -w
    log "the uninstaller removed the install folder, both shortcuts and the uninstall entry"
    exit 0
fi

# --- outside -------------------------------------------------------------------------------------
version_file="$win_build/quillmere-version.txt"
[ -f "$version_file" ] || die "$version_file is missing; run tools/windows/build.sh"
version="$(tr -d '[:space:]' <"$version_file")"
setup="$win_build/Quillmere-$version-setup.exe"
stage="$win_build/installer/stage"
[ -f "$setup" ] || die "$setup is missing; run tools/windows/build.sh"
bash "$here/sign-check.sh"
QUILLMERE_SIGN_SHOW=yes bash "$here/sign.sh" --verify "$setup" | sed 's/^/    /'

# xwininfo (x11-utils) sees the window, wrestool (icoutils) reads the program's icon.
ensure_packages wine wine64 xvfb xauth x11-utils icoutils python3

build_shop

work="$(mktemp -d /tmp/quillmere-installer-check.XXXXXX)"
cleanup()
{
    stop_shop
    # A failed check may leave the prefix's wine server running, holding files in it.
    if [ -d "$work/wineprefix" ]; then WINEPREFIX="$work/wineprefix" wineserver -k 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
printf '%s\n' "$version" >"$work/version"

start_shop "$work"

# A fresh prefix and home of their own: the user's desktop and menus stay untouched (winemenubuilder
# would otherwise turn the shortcuts into desktop entries of this machine).
mkdir -p "$work/home"
export HOME="$work/home" WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
export QUILLMERE_BOOTSTRAP_HOST="$address"
log "checking $setup ($(stat -c %s "$setup") bytes) under wine on Xvfb (prefix $WINEPREFIX)"
xvfb-run -a -s "-screen 0 1280x800x24" bash "$here/installer-check.sh" --on-display "$work" "$setup" "$stage"
log "passed; the setup program is $(stat -c %s "$setup") bytes"
stop_shop
env -u WINEPREFIX -u QUILLMERE_BOOTSTRAP_HOST HOME="$user_home" bash "$here/upgrade-check.sh"
