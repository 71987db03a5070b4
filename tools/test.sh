#!/usr/bin/env bash
# Installs what is needed, builds everything under AddressSanitizer + UndefinedBehaviorSanitizer and
# runs every test headless, independent tests side by side; the tests that start threads are built
# under ThreadSanitizer meanwhile and run after. Any sanitizer report fails the run. Prints the time
# each phase took at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
export QT_QPA_PLATFORM=offscreen

phases=()
phase_start=$SECONDS
phase_done() {
    phases+=("$(printf '%-34s %4d s' "$1" $((SECONDS - phase_start)))")
    phase_start=$SECONDS
}
report() {
    local status=$?
    echo
    echo "Test command phases:"
    for line in "${phases[@]}"; do echo "  $line"; done
    echo "  total                              $SECONDS s"
    return $status
}
trap report EXIT

bash "$root/tools/install-deps.sh"
phase_done "set-up"

# The suppressions name only the toolkit's and the system's own libraries, never ours.
supp="$root/tools/sanitizers"

# Line tables are all a sanitizer report needs to name files and lines, and lld links several times
# faster than the default linker: both shorten the build by minutes.
build_flags=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_BUILD_TESTS=ON -DQUILLMERE_BUILD_BENCH=OFF
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
    -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)

asan="$root/build-asan"
cmake -S "$root" -B "$asan" "${build_flags[@]}" -DQUILLMERE_SANITIZE=address,undefined >/dev/null
cmake --build "$asan" -j "$jobs"
phase_done "build (ASan+UBSan)"

threaded=(tst_shopclient tst_createorderrunner tst_askorderwork tst_refreshorderrunner tst_shopconcurrency tst_shopdeferred tst_shopproviderpayments tst_providerhttp)
tsan="$root/build-tsan"
tsan_log="$tsan.log"
# Most tests wait on timers and servers rather than the processor, so the ThreadSanitizer build of
# the threaded tests runs beside them at the lowest priority, and several tests run at once; those
# that bound how long something takes run one at a time with at most one other beside them,
# and the one that keeps both cores busy runs alone.
(
    cmake -S "$root" -B "$tsan" "${build_flags[@]}" -DQUILLMERE_SANITIZE=thread &&
        nice -n 19 cmake --build "$tsan" -j "$jobs" --target "${threaded[@]}"
) >"$tsan_log" 2>&1 &
tsan_build=$!

# The start-up and exit tests preload a driver library into the client, ahead of the runtime.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:verify_asan_link_order=0:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
asan_status=0
ctest --test-dir "$asan" --output-on-failure --timeout 900 -j "$((jobs + 1))" || asan_status=$?
phase_done "tests (ASan+UBSan)"

tsan_status=0
wait "$tsan_build" || tsan_status=$?
if [ "$tsan_status" -ne 0 ]; then
    tail -50 "$tsan_log"
    echo "the ThreadSanitizer build failed" >&2
    exit 1
fi
phase_done "build (TSan; rest after the tests)"
[ "$asan_status" -eq 0 ] || exit "$asan_status"

pattern="^($(IFS='|'; echo "${threaded[*]}"))\$"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" \
    ctest --test-dir "$tsan" --output-on-failure --timeout 900 -j "$jobs" -R "$pattern"
phase_done "tests (TSan)"
