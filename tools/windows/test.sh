#!/usr/bin/env bash
# Runs the Windows tests that tools/windows/build.sh built (tests/windows: the Windows entry, the
# registry store, file names, and the client's own tests that need nothing of Linux), each under wine
# on Xvfb in a fresh wine prefix of its own, as a Chinese system (code page 936): the entry's
# conversion, the registry store and the saved card-key file all depend on that. build.sh runs this
# after building; run it alone to run the tests again, or some of them.
# Prints "N passed, N failed" and exits non-zero when a test failed.
#
#   tools/windows/test.sh [test name ...]   (default: every tst_*.exe built)
#   QUILLMERE_WIN_BUILD   the Windows build folder (default <repository>/build-win)
set -euo pipefail

tag=test
# shellcheck source=tools/windows/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="${QUILLMERE_WIN_BUILD:-$root/build-win}"
tests_dir="$build/tests/windows"
[ -d "$tests_dir" ] || die "$tests_dir is missing; run tools/windows/build.sh"

if [ "$#" -gt 0 ]; then
    tests=("$@")
else
    tests=()
    for exe in "$tests_dir"/tst_*.exe; do
        [ -f "$exe" ] && tests+=("$(basename "$exe" .exe)")
    done
fi
[ "${#tests[@]}" -gt 0 ] || die "no tests in $tests_dir"

work="$(mktemp -d /tmp/quillmere-wintest.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# wine takes its code page from the Unix locale, which glibc must know; a compiled copy of our own
# (kept with the toolchain's cache) leaves the machine's locales alone.
locales="${QUILLMERE_CACHE:-$HOME/.cache/quillmere}/locale"
if [ ! -f "$locales/zh_CN.UTF-8/LC_CTYPE" ]; then
    mkdir -p "$locales"
    localedef -i zh_CN -f UTF-8 "$locales/zh_CN.UTF-8" || die "localedef could not build zh_CN.UTF-8"
fi
export LOCPATH="$locales" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
export WINEDEBUG=-all WINEARCH=win64 QT_QPA_PLATFORM=windows
unset DISPLAY
# The HTTPS tests make their certificates with the toolchain's openssl.exe, found on the Windows path;
# it reads its configuration file from OPENSSL_CONF.
qt="$(bash "$here/toolchain-path.sh")"
export WINEPATH
WINEPATH="$(windows_path "$qt/openssl/bin")"
OPENSSL_CONF="$(windows_path "$qt/openssl/ssl/openssl.cnf")"
export OPENSSL_CONF

passed=0
failed=0
failures=()
cases_passed=0
cases_failed=0
for name in "${tests[@]}"; do
    exe="$tests_dir/$name.exe"
    [ -f "$exe" ] || die "$exe is missing"
    # A fresh prefix per test: nothing one test leaves in the registry or the home folder reaches another.
    export WINEPREFIX="$work/prefix-$name"
    log "running $name"
    status=0
    # Qt Test's report goes to a file: without a console, wine shows nothing of what it writes to
    # standard output. The screen is 800x600, as the offscreen screen of the Linux runs.
    report="$work/$name.txt"
    (cd "$tests_dir" && xvfb-run -a -s "-screen 0 800x600x24" \
        bash -c 'wine "$1" -o "$2,txt"; status=$?; wineserver -k 2>/dev/null || true; exit $status' \
        run "$name.exe" "$report") >"$work/$name.out" 2>&1 || status=$?
    if [ -s "$report" ]; then
        sed 's/^/    /' "$report"
        totals="$(sed -n 's/^Totals: \([0-9]*\) passed, \([0-9]*\) failed.*/\1 \2/p' "$report")"
        if [ -n "$totals" ]; then
            cases_passed=$((cases_passed + ${totals%% *}))
            cases_failed=$((cases_failed + ${totals##* }))
        fi
    else
        # No report: wine's own messages say why.
        sed 's/^/    /' "$work/$name.out"
        [ "$status" -ne 0 ] || status=1
    fi
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        failures+=("$name")
    fi
done

log "test functions and rows: $cases_passed passed, $cases_failed failed"
[ "$failed" -eq 0 ] || log "failed: ${failures[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
