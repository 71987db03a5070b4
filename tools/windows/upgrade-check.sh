#!/usr/bin/env bash
# Upgrade in place and a running client, under wine on Xvfb in a fresh wine prefix, with two setup
# programs made from the build: the client stamped 0.1, which also ships imageformats/qtga.dll, and the
# client stamped 0.2, which does not (build-win/tests/windows/stamped-*/quillmere.exe; the rest of the
# files are build-win/app's).
#   1. installs 0.1 silently into C:\Apps\Quillmere and saves a phone number and an order in the
#      client's settings (HKCU\Software\quillmere\quillmere);
#   2. with the 0.1 client running (against a sandbox shop of its own): a silent 0.2 setup and a
#      silent uninstall end with exit code 32 and change nothing; an interactive 0.2 setup asks to close
#      the client: Cancel ends with 32 and changes nothing; closing the client and Retry installs;
#   3. after the upgrade: the files are exactly 0.2's, in the same folder (qtga.dll gone, one
#      quillmere.exe whose version resource says 0.2), the settings are kept, the uninstall entry says
#      0.2 with the new size, and every signature verifies;
#   4. with the 0.2 client running (started by the setup's finish page): the same for the uninstaller;
#      then closing the client and Retry uninstalls: every installed file is gone, the settings stay.
# The dialogs are answered as a customer would, with the keyboard (xdotool): Escape for Cancel, Return
# for the default button (Retry, then each page's next button).
# Run tools/windows/build.sh first.
#
#   tools/windows/upgrade-check.sh
#   QUILLMERE_WIN_BUILD    the Windows build folder (default <repository>/build-win)
#   QUILLMERE_SHOP_BUILD   the Linux build folder for the shop (default <repository>/build-shop)
set -euo pipefail

tag=upgrade-check
# shellcheck source=tools/windows/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
win_build="${QUILLMERE_WIN_BUILD:-$root/build-win}"
# The signing authority stays in the user's cache while HOME is the run's own (below).
export QUILLMERE_CACHE="${QUILLMERE_CACHE:-$HOME/.cache/quillmere}"
limit=180
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmere'
settings_key='HKCU\Software\quillmere\quillmere'
install_windows='C:\Apps\Quillmere'
phone=13800138000
order=QM20261217000001

# --- inside xvfb-run -----------------------------------------------------------------------------
if [ "${1:-}" = "--on-display" ]; then
    work="$2"
    trap 'log "error: a command failed at line $LINENO" >&2' ERR
    setup1="$work/Quillmere-0.1-setup.exe" setup2="$work/Quillmere-0.2-setup.exe"

    # window TEXT: the id of a shown window whose line in the window tree holds TEXT (its title or
    # its program's name); nothing when there is none.
    window()
    {
        local id
        for id in $(xwininfo -root -tree | grep -F -- "$1" | grep -v ' 1x1+' | awk '{ print $1 }'); do
            if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
                echo "$id"
                return 0
            fi
        done
        return 0
    }
    # wait_window TEXT: waits for such a window and prints its id.
    wait_window()
    {
        local id
        for _ in $(seq 1 120); do
            id="$(window "$1")"
            [ -n "$id" ] && { echo "$id"; return 0; }
            sleep 0.5
        done
        die "no window '$1' within 60 s"
    }
    # value KEY NAME: a registry value's data.
    value()
    {
        wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
    }
    # state NAME: the install folder's files with their checksums, the uninstall entry and the
    # settings, into $work/NAME.
    state()
    {
        {
            echo "files:"
            if [ -d "$install_dir" ]; then (cd "$install_dir" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -r -d '\n' sha256sum); fi
            echo "uninstall entry:"
            wine reg query "$uninstall_key" 2>/dev/null | tr -d '\r' | grep REG_ || true
            echo "settings:"
            wine reg query "$settings_key" 2>/dev/null | tr -d '\r' | grep REG_ || true
        } >"$work/$1"
    }
    # unchanged WHAT: the state is still that of $work/before-client.
    unchanged()
    {
        state now
        if ! cmp -s "$work/before-client" "$work/now"; then
            diff "$work/before-client" "$work/now" | sed 's/^/    /' >&2 || true
            die "$1 changed the install"
        fi
    }
    # expect_code WANTED WHAT: compares the exit code in $code.
    expect_code() { [ "$code" = "$1" ] || die "$2 ended with $code, not $1"; log "$2: exit code $code"; }
    # client_running: waits for a client's 900x600 main window, fed by the sandbox shop.
    client_running()
    {
        for _ in $(seq 1 "$limit"); do
            main_window >/dev/null && return 0
            sleep 1
        done
        die "no client window within $limit s"
    }
    # close_client: closes the client as the customer does (its window's close message), and waits
    # until it has ended.
    close_client()
    {
        wine taskkill /IM quillmere.exe >/dev/null
        # A program's process under wine is named by its Windows path.
        for _ in $(seq 1 60); do
            pgrep -f '[\\/]quillmere\.exe$' >/dev/null || return 0
            sleep 1
        done
        die "the client did not end within 60 s of its close message"
    }
    # key WINDOW KEY: a key pressed in that window (xdotool's note about the focus without a window
    # manager left out).
    key() { xdotool key --window "$1" "$2" 2>/dev/null || true; }
    # press_until_gone TEXT [PID]: presses Return in the window TEXT (each page's default button:
    # Retry, Install or Uninstall, Finish or Close) until the process PID has ended, or without a
    # PID until no such window has been shown for 10 s.
    press_until_gone()
    {
        local id gone=0
        for _ in $(seq 1 90); do
            if [ -n "${2:-}" ]; then kill -0 "$2" 2>/dev/null || return 0; fi
            id="$(window "$1")"
            if [ -n "$id" ]; then
                gone=0
                key "$id" Return
            else
                gone=$((gone + 1))
                [ -n "${2:-}" ] || [ "$gone" -lt 5 ] || return 0
            fi
            sleep 2
        done
        die "'$1' did not finish within 180 s"
    }

    log "installing 0.1 silently into $install_windows"
    code=0
    wine "$setup1" /S "/D=$install_windows" || code=$?
    expect_code 0 "the silent 0.1 setup"
    wineserver -w
    install_dir="$(winepath -u "$install_windows" | sed 's|/*$||')"
    default_dir="$(winepath -u "$(wine cmd /c echo '%LOCALAPPDATA%' | tr -d '\r')" | sed 's|/*$||')/Programs/Quillmere"
    [ "$(exe_version "$install_dir/quillmere.exe")" = 0.1.0.0 ] || die "the 0.1 setup installed no 0.1 program"
    [ -f "$install_dir/imageformats/qtga.dll" ] || die "the 0.1 setup did not install imageformats/qtga.dll"
    wine reg add "$settings_key" /v current_input_phone /t REG_SZ /d "$phone" /f >/dev/null
    wine reg add "$settings_key" /v orderId449 /t REG_SZ /d "$order" /f >/dev/null
    state before-client
    log "before the upgrade:"
    sed 's/^/    /' "$work/before-client"

    # --- the 0.1 client running ---
    (cd "$install_dir" && exec wine "$install_dir/quillmere.exe") >"$work/client.out" 2>&1 &
    client_running
    log "the 0.1 client runs"

    code=0
    wine "$setup2" /S || code=$?
    expect_code 32 "the silent 0.2 setup beside the running client"
    unchanged "the silent 0.2 setup"
    code=0
    wine "$install_dir/uninstall.exe" /S "_?=$install_windows" || code=$?
    expect_code 32 "the silent uninstall beside the running client"
    unchanged "the silent uninstall"

    wine "$setup2" >/dev/null 2>&1 &
    setup=$!
    dialog="$(wait_window '("quillmere-0.2-setup.exe"')"
    screenshot "$work/dialog-setup.png"
    unchanged "the interactive 0.2 setup's question"
    key "$dialog" Escape
    code=0
    wait "$setup" || code=$?
    expect_code 32 "the interactive 0.2 setup, answered Cancel"
    unchanged "the interactive 0.2 setup, answered Cancel"

    wine "$setup2" >/dev/null 2>&1 &
    setup=$!
    dialog="$(wait_window '("quillmere-0.2-setup.exe"')"
    close_client
    log "closed the client; answering Retry"
    key "$dialog" Return
    press_until_gone '("quillmere-0.2-setup.exe"' "$setup"
    code=0
    wait "$setup" || code=$?
    expect_code 0 "the interactive 0.2 setup, answered Retry after the client closed"

    # --- after the upgrade ---
    state after
    log "after the upgrade:"
    sed 's/^/    /' "$work/after"
    wanted="$( (cd "$work/stage-0.2" && find . -type f -printf '%P\n'; echo uninstall.exe) | LC_ALL=C sort)"
    found="$(cd "$install_dir" && find . -type f -printf '%P\n' | LC_ALL=C sort)"
    if [ "$found" != "$wanted" ]; then
        diff <(printf '%s\n' "$wanted") <(printf '%s\n' "$found") | sed 's/^/    /' >&2 || true
        die "after the upgrade, $install_dir holds other files than 0.2 ships (< 0.2, > found)"
    fi
    while IFS= read -r file; do
        [ "$file" = uninstall.exe ] || cmp -s "$work/stage-0.2/$file" "$install_dir/$file" ||
            die "after the upgrade, $file is not 0.2's"
    done <<<"$found"
    [ "$(find "$install_dir" -iname quillmere.exe | wc -l)" = 1 ] || die "more than one quillmere.exe"
    program_version="$(exe_version "$install_dir/quillmere.exe")"
    [ "$program_version" = 0.2.0.0 ] || die "the upgraded quillmere.exe carries version $program_version"
    [ ! -e "$default_dir" ] || die "the upgrade installed into $default_dir instead of $install_windows"
    [ "$(value "$uninstall_key" DisplayVersion)" = 0.2 ] || die "the uninstall entry does not say 0.2"
    [ "$(value "$uninstall_key" InstallLocation)" = "$install_windows" ] || die "the uninstall entry names another folder"
    size_before="$(($(sed -n 's/^ *EstimatedSize *REG_DWORD *//p' "$work/before-client")))"
    size_after="$(($(value "$uninstall_key" EstimatedSize)))"
    [ "$size_after" -gt 0 ] && [ "$size_after" -lt "$size_before" ] ||
        die "the uninstall entry's size is $size_after, not less than 0.1's $size_before"
    [ "$(value "$settings_key" current_input_phone)" = "$phone" ] || die "the upgrade lost the phone number"
    [ "$(value "$settings_key" orderId449)" = "$order" ] || die "the upgrade lost the saved order"
    mapfile -t signed < <(cd "$install_dir" && find "$PWD" -type f \( -name '*.exe' -o -name '*.dll' \) |
        grep -vE '/(libgcc_s_seh-1|libstdc\+\+-6|libwinpthread-1)\.dll$')
    bash "$here/sign.sh" --verify "${signed[@]}"
    log "upgraded in place: 0.2's files only, program version $program_version, entry 0.2 (size $size_before -> $size_after KiB), settings kept"

    # --- the 0.2 client running (the finish page started it) ---
    client_running
    log "the 0.2 client runs"
    state before-client
    code=0
    wine "$install_dir/uninstall.exe" /S "_?=$install_windows" || code=$?
    expect_code 32 "the silent uninstall beside the running client"
    unchanged "the silent uninstall"
    wine "$install_dir/uninstall.exe" "_?=$install_windows" >/dev/null 2>&1 &
    uninstall=$!
    dialog="$(wait_window '"Quillmere Uninstall')"
    screenshot "$work/dialog-uninstall.png"
    key "$dialog" Escape
    code=0
    wait "$uninstall" || code=$?
    expect_code 32 "the interactive uninstall, answered Cancel"
    unchanged "the interactive uninstall, answered Cancel"

    # As the list of installed programs starts it: from a copy in the temporary folder, which goes on
    # after the started one returns.
    wine "$install_dir/uninstall.exe" >/dev/null 2>&1
    dialog="$(wait_window '"Quillmere Uninstall')"
    close_client
    log "closed the client; answering Retry"
    key "$dialog" Return
    press_until_gone '"Quillmere Uninstall'
    timeout 120 wineserver -w || die "the uninstaller did not end"
    state after-uninstall
    log "after the uninstall:"
    sed 's/^/    /' "$work/after-uninstall"
    [ ! -e "$install_dir" ] || { (cd "$install_dir" && find . | sed 's/^/    /') >&2; die "the uninstaller left $install_dir"; }
    if wine reg query "$uninstall_key" >/dev/null 2>&1; then die "the uninstaller left $uninstall_key"; fi
    [ "$(value "$settings_key" current_input_phone)" = "$phone" ] || die "the uninstaller removed the phone number"
    [ "$(value "$settings_key" orderId449)" = "$order" ] || die "the uninstaller removed the saved order"
    log "uninstalled: the install folder and the entry are gone, the settings stay"
    exit 0
fi

# --- outside -------------------------------------------------------------------------------------
for version in 0.1 0.2; do
    [ -f "$win_build/tests/windows/stamped-$version/quillmere.exe" ] ||
        die "$win_build/tests/windows/stamped-$version/quillmere.exe is missing; run tools/windows/build.sh"
done
ensure_packages wine wine64 xvfb xauth x11-utils x11-apps netpbm xdotool python3 procps
build_shop

work="$(mktemp -d /tmp/quillmere-upgrade-check.XXXXXX)"
cleanup()
{
    stop_shop
    if [ -d "$work/wineprefix" ]; then WINEPREFIX="$work/wineprefix" wineserver -k 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The two versions' files: build-win/app's, with the stamped program; 0.1 also ships a plugin that 0.2
# dropped, listed in its own copy of the setup script.
for version in 0.1 0.2; do
    app="$work/app-$version"
    mkdir -p "$app"
    (cd "$win_build/app" && find . -path ./CMakeFiles -prune -o -type f \( -name '*.dll' -o -name '*.exe' \) -print |
        xargs cp --parents -t "$app")
    cp "$win_build/tests/windows/stamped-$version/quillmere.exe" "$app/quillmere.exe"
done
cp "$work/app-0.1/imageformats/qgif.dll" "$work/app-0.1/imageformats/qtga.dll"
# shellcheck disable=SC2016  # ${op} is NSIS's
sed 's|^\( *\)!insertmacro ${op} "\\imageformats" "qgif.dll"$|&\n\1!insertmacro ${op} "\\imageformats" "qtga.dll"|' \
    "$here/installer.nsi" >"$work/installer-0.1.nsi"
grep -q '"qtga.dll"' "$work/installer-0.1.nsi" || die "could not add qtga.dll to the 0.1 setup script"
log "building the 0.1 and 0.2 setup programs"
pids=()
for version in 0.1 0.2; do
    script="$here/installer.nsi"
    [ "$version" = 0.1 ] && script="$work/installer-0.1.nsi"
    QUILLMERE_WIN_BUILD="$win_build" bash "$here/installer.sh" --app "$work/app-$version" --version "$version" \
        --script "$script" --stage "$work/stage-$version" --out "$work/Quillmere-$version-setup.exe" \
        >"$work/installer-$version.log" 2>&1 &
    pids+=($!)
done
for i in 0 1; do
    wait "${pids[$i]}" || { cat "$work"/installer-*.log >&2; die "a setup program could not be built"; }
done

start_shop "$work"
mkdir -p "$work/home"
export HOME="$work/home" WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
export QUILLMERE_BOOTSTRAP_HOST="$address"
log "checking under wine on Xvfb (prefix $WINEPREFIX)"
xvfb-run -a -s "-screen 0 1280x800x24" bash "$here/upgrade-check.sh" --on-display "$work"
log "passed"
