#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test headless; then the whole suite
# again under AddressSanitizer + UndefinedBehaviorSanitizer, and the tests that start threads under
# ThreadSanitizer. Any sanitizer report fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/install-deps.sh"
jobs="$(nproc)"
export QT_QPA_PLATFORM=offscreen

build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure --timeout 600

# The suppressions name only the toolkit's and the system's own libraries, never ours.
supp="$root/tools/sanitizers"

asan="$root/build-asan"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_BUILD_TESTS=ON \
    -DQUILLMERE_SANITIZE=address,undefined
cmake --build "$asan" -j "$jobs"
# The start-up and exit tests preload a driver library into the client, ahead of the runtime.
ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:verify_asan_link_order=0:detect_leaks=1" \
LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --test-dir "$asan" --output-on-failure --timeout 900

threaded='^(tst_shopclient|tst_createorderrunner|tst_askorderwork|tst_refreshorderrunner|tst_shopconcurrency)$'
tsan="$root/build-tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_BUILD_TESTS=ON \
    -DQUILLMERE_SANITIZE=thread
cmake --build "$tsan" -j "$jobs" --target tst_shopclient tst_createorderrunner tst_askorderwork \
    tst_refreshorderrunner tst_shopconcurrency
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" \
    ctest --test-dir "$tsan" --output-on-failure --timeout 900 -R "$threaded"
