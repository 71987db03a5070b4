#!/usr/bin/env bash
# Cross-builds the client for 64-bit Windows into build-win/ (Release): prepares the toolchain with
# tools/windows/toolchain.sh (at once when its cache is done), installs wine and Xvfb for running the
# result, configures with cmake/mingw-w64.cmake and builds, then makes the setup program
# build-win/Quillmere-<version>-setup.exe with tools/windows/installer.sh. The shop stays Linux-only.
#
#   tools/windows/build.sh [extra cmake options]
#   QUILLMERE_WIN_BUILD   build folder (default <repository>/build-win)
#   QUILLMERE_JOBS        parallel compile jobs (default: the number of processors)
#
# build-win/app/ then holds quillmere.exe with the Qt and MinGW runtime DLLs and the plugins beside it:
#   xvfb-run -a env WINEPREFIX=/tmp/wine-quillmere WINEDEBUG=-all wine build-win/app/quillmere.exe
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${QUILLMERE_WIN_BUILD:-$root/build-win}"
jobs="${QUILLMERE_JOBS:-$(nproc)}"

log() { printf '%s windows-build: %s\n' "$(date '+%F %T')" "$*"; }
die() { log "error: $*" >&2; exit 1; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

bash "$here/toolchain.sh"
qt="$(bash "$here/toolchain-path.sh")"

# wine64 runs the 64-bit program; Xvfb and xauth give it a display when there is none (xvfb-run).
packages=(cmake ninja-build wine wine64 xvfb xauth)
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

log "configuring in $build with Qt from $qt"
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DQUILLMERE_QT_PREFIX="$qt" \
    -DCMAKE_BUILD_TYPE=Release \
    -DQUILLMERE_BUILD_SHOP=OFF \
    -DQUILLMERE_BUILD_TESTS=OFF \
    "$@"
log "building with $jobs jobs"
cmake --build "$build" --parallel "$jobs"

program="$build/app/quillmere.exe"
for file in "$program" "$build/app/platforms/qwindows.dll" "$build/app/Qt5Widgets.dll" "$build/app/libstdc++-6.dll"; do
    [ -f "$file" ] || die "$file is missing after the build"
done
log "built $program"

# The setup program, from the files now beside the program.
QUILLMERE_WIN_BUILD="$build" bash "$here/installer.sh"
