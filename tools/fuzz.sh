#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each in turn for SECONDS (default 60), from a copy of its
# seed corpus in fuzz/corpus/, so that what the run adds stays out of the repository.
#   bash tools/fuzz.sh [SECONDS] [TARGET...]      targets: recordreaders qrencoder shoprequests
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_WORK (scratch folder, default
# FUZZ_BUILD/fuzz-work). Exits non-zero if a target found anything; its inputs are left in
# FUZZ_WORK/artifacts/TARGET/, to run again as ./fuzz_TARGET FILE.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(recordreaders qrencoder shoprequests)

bash "$root/tools/install-deps.sh"
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get install -y -qq --no-install-recommends clang libclang-rt-dev
fi

build="${FUZZ_BUILD:-$root/build-fuzz}"
work="${FUZZ_WORK:-$build/fuzz-work}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLMERE_BUILD_FUZZ=ON -DQUILLMERE_BUILD_TESTS=ON -DQUILLMERE_BUILD_SHOP=ON "${launcher[@]}"
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# The readers log every answer; the fuzzers silence that themselves. Reports go to the logs below.
summary=()
found=0
for target in "${targets[@]}"; do
    corpus="$work/corpus/$target"
    artifacts="$work/artifacts/$target/"
    rm -rf "$corpus" "$artifacts"
    mkdir -p "$corpus" "$artifacts"
    cp "$root/fuzz/corpus/$target/"* "$corpus/"
    dictionary=()
    [ -f "$root/fuzz/$target.dict" ] && dictionary=(-dict="$root/fuzz/$target.dict")
    log="$work/$target.log"
    echo "fuzz_$target: $seconds s, log in $log"
    status=0
    # The shop's fuzzer keeps its database under TMPDIR, left behind if it stops on a finding.
    mkdir -p "$work/tmp"
    TMPDIR="$work/tmp" nice -n 10 "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$artifacts" "${dictionary[@]}" "$corpus" >"$log" 2>&1 || status=$?
    runs="$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 \2/p' "$log" | tail -1)"
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
        found=1
        summary+=("fuzz_$target: FOUND SOMETHING (exit $status): $(ls "$artifacts" | tr '\n' ' ')")
        grep -E "^(==[0-9]+==ERROR|SUMMARY|fuzz_$target:)" "$log" | head -5 || true
    elif [ -n "$runs" ]; then
        read -r count elapsed <<<"$runs"
        summary+=("fuzz_$target: $count runs in $elapsed s, $((count / (elapsed > 0 ? elapsed : 1))) exec/s, nothing found")
    else
        summary+=("fuzz_$target: finished without a summary; see $log")
    fi
done
printf '%s\n' "${summary[@]}"
exit "$found"
