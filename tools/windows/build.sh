#!/usr/bin/env bash
# Cross-builds the client and its Windows tests for 64-bit Windows into build-win/ (Release): prepares
# the toolchain with tools/windows/toolchain.sh (at once when its cache is done), installs wine and
# Xvfb for running the result, configures with cmake/mingw-w64.cmake and builds, makes the signed setup
# program build-win/Quillmere-<version>-setup.exe with tools/windows/installer.sh (signing settings: see
# tools/windows/sign.sh), then runs the tests under wine with tools/windows/test.sh. The shop stays
# Linux-only.
#
#   tools/windows/build.sh [extra cmake options]
#   QUILLMERE_WIN_BUILD   build folder (default <repository>/build-win)
#   QUILLMERE_JOBS        parallel compile jobs (default: the number of processors)
#
# build-win/app/ then holds quillmere.exe with the Qt and MinGW runtime DLLs and the plugins beside it:
#   xvfb-run -a env WINEPREFIX=/tmp/wine-quillmere WINEDEBUG=-all wine build-win/app/quillmere.exe
set -euo pipefail

tag=build
# shellcheck source=tools/windows/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="${QUILLMERE_WIN_BUILD:-$root/build-win}"
jobs="${QUILLMERE_JOBS:-$(nproc)}"

bash "$here/toolchain.sh"
qt="$(bash "$here/toolchain-path.sh")"

# wine64 runs the 64-bit program; Xvfb and xauth give it a display when there is none (xvfb-run).
ensure_packages cmake ninja-build wine wine64 xvfb xauth
# The tests' scripted server is cpp-httplib. Debian's package splits it into a header and a Linux
# library; its source has the whole library in one header, which compiles for Windows as it is.
httplib="$(bash "$here/debian-source.sh" cpp-httplib)"

log "configuring in $build with Qt from $qt"
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DQUILLMERE_QT_PREFIX="$qt" \
    -DCMAKE_BUILD_TYPE=Release \
    -DQUILLMERE_BUILD_SHOP=OFF \
    -DQUILLMERE_BUILD_TESTS=OFF \
    -DQUILLMERE_BUILD_WINDOWS_TESTS=ON \
    -DQUILLMERE_HTTPLIB_SOURCE="$httplib" \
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

QUILLMERE_WIN_BUILD="$build" bash "$here/test.sh"
