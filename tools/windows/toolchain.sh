#!/usr/bin/env bash
# Prepares the Windows cross toolchain: MinGW-w64 with POSIX threads from Debian, OpenSSL 3 and Qt 5.15.8's
# qtbase cross-built with it from Debian's source into a cache folder outside the repository.
#
#   QUILLMERE_CACHE           cache folder (default ~/.cache/quillmere)
#   QUILLMERE_TOOLCHAIN_NICE  niceness of configure and the build (default 10)
#
# The Qt prefix (qmake in <prefix>/bin, DLLs in <prefix>/bin, plugins in <prefix>/plugins, OpenSSL's DLLs
# and command in <prefix>/openssl/bin) is printed at the end; tools/windows/toolchain-path.sh prints it
# for later scripts once the toolchain is ready.
#
# Idempotent: a stamp in the prefix marks a finished toolchain, and a run with it present returns at
# once. An interrupted build is resumed: the configured build folder is kept and make picks up where it
# stopped; a build folder configured with other options (an older toolchain's) is built anew. The first
# build takes about half an hour on 2 cores; make's output goes to <build>/make.log.
set -euo pipefail

tag=toolchain
# shellcheck source=tools/windows/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
version="5.15.8"
cache="${QUILLMERE_CACHE:-$HOME/.cache/quillmere}"
build="$cache/build-qt5-mingw-$version"
prefix="$cache/qt5-mingw-$version"
# The stamp's number counts the toolchain's revisions (2: with OpenSSL); toolchain-path.sh wants the same.
stamp="$prefix/.quillmere-toolchain-2-done"
triplet="x86_64-w64-mingw32"

if [ -f "$stamp" ]; then
    echo "toolchain: Qt $version for Windows is ready in $prefix"
    exit 0
fi

started="$(date +%s)"
elapsed() {
    local seconds=$(($(date +%s) - started))
    printf '%dh%02dm%02ds' $((seconds / 3600)) $((seconds % 3600 / 60)) $((seconds % 60))
}

mkdir -p "$cache"
# One run at a time. The build's processes inherit the lock, so a make left running by a killed run
# still holds it.
exec 9>"$cache/toolchain.lock"
flock -n 9 || die "another toolchain run holds $cache/toolchain.lock"

# Low priority for everything heavy.
low_priority

# --- packages ---------------------------------------------------------------------------------------
ensure_packages g++-mingw-w64-x86-64-posix mingw-w64-tools make perl python3 dpkg-dev g++

# The POSIX thread model (std::thread, std::mutex) needs the -posix compilers behind the plain names
# that Qt's win32-g++ mkspec calls.
for tool in gcc g++; do
    wanted="/usr/bin/$triplet-$tool-posix"
    [ -x "$wanted" ] || die "$wanted is missing"
    if [ "$(readlink -f "$(command -v "$triplet-$tool" || true)")" != "$(readlink -f "$wanted")" ]; then
        log "selecting $wanted for $triplet-$tool"
        "${as_root[@]}" update-alternatives --set "$triplet-$tool" "$wanted" >/dev/null
    fi
    details="$("$triplet-$tool" -v 2>&1)"
    [[ "$details" == *$'\nThread model: posix\n'* ]] || die "$triplet-$tool does not use the POSIX thread model"
done
details="$("$triplet-g++" --version)"
log "compiler: ${details%%$'\n'*}, POSIX threads"

# --- source ---------------------------------------------------------------------------------------
source_dir="$(bash "$here/qt-source.sh")"
[ -x "$source_dir/configure" ] || die "no qtbase source at '$source_dir'"
log "qtbase source: $source_dir"

# OpenSSL: Qt's network module is configured with its headers and loads its DLLs at run time, on the
# first https request, so that a client speaking plain HTTP never loads them.
openssl_dir="$(bash "$here/openssl.sh")"
[ -f "$openssl_dir/include/openssl/ssl.h" ] || die "no OpenSSL headers in '$openssl_dir'"
log "OpenSSL: $openssl_dir"

# --- configure ------------------------------------------------------------------------------------
# Only what the client needs: Core, Gui, Widgets, Network, Test, the windows and offscreen platform
# plugins, PNG (inside QtGui), GIF and JPEG. Sql, Xml, Concurrent, PrintSupport, the Direct2D platform
# plugin (a second build of the windows plugin) and the TUIO plugin are left out to shorten the build.
# Debian's source lacks the Wintab headers that the windows plugin's tablet support includes, so tablet
# events are switched off.
options=(
    -xplatform win32-g++ -device-option "CROSS_COMPILE=$triplet-"
    -release -opensource -confirm-license
    -nomake examples -nomake tests
    -no-opengl -no-dbus -no-icu -openssl-runtime "OPENSSL_INCDIR=$openssl_dir/include"
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-harfbuzz -qt-freetype
    -no-sql-sqlite -no-sql-odbc
    -no-feature-tabletevent
    -no-feature-sql -no-feature-xml -no-feature-concurrent -no-feature-printer
    -no-feature-direct2d -no-feature-tuiotouch
    -prefix "$prefix"
)
configured="$build/.quillmere-configured"
wanted_config="$(printf '%s\n' "$source_dir" "${options[@]}")"

# Features that configure must have switched on (the names of Qt's configure.json, as listed in the
# .pri files that configure writes): the modules, Direct3D 9 (the windows platform plugin is built only
# with it), FreeType (the offscreen platform plugin) and the image formats.
required_features=(gui widgets network testlib direct3d9 freetype png gif jpeg ssl openssl)
feature_on() {
    grep -hE '^QT\.[a-z_]+\.enabled_features *=' "$build"/mkspecs/*.pri "$build"/src/*/qt*-config.pri 2>/dev/null |
        tr ' ' '\n' | grep -x -- "$1" >/dev/null
}

if [ -f "$configured" ] && [ -f "$build/Makefile" ] && [ "$(cat "$configured")" = "$wanted_config" ]; then
    log "reusing the configured build folder $build (make resumes where it stopped)"
else
    case "$build" in
        */build-qt5-mingw-*) ;;
        *) die "unexpected build folder '$build'" ;;
    esac
    rm -rf "$build"
    mkdir -p "$build"
    log "configuring in $build (a few minutes; output in $build/configure.log)"
    if ! (cd "$build" && "${low[@]}" "$source_dir/configure" "${options[@]}") > "$build/configure.log" 2>&1 < /dev/null; then
        tail -n 40 "$build/configure.log"
        die "configure failed, see $build/configure.log"
    fi
    for feature in "${required_features[@]}"; do
        feature_on "$feature" || die "configure left the '$feature' feature off, see $build/config.summary"
    done
    ! feature_on tabletevent || die "configure left tablet events on, see $build/config.summary"
    printf '%s\n' "$wanted_config" > "$configured"
    log "configured"
fi
summary="$build/config.summary"
[ -f "$summary" ] || summary="$build/configure.log"
log "configure summary (the parts the client needs):"
grep -E '^ *(Building for:|Mode \.|Qt (Gui|Widgets|Network|Testlib|Sql|Xml|Concurrent) \.|FreeType \.|GIF \.|JPEG \.|PNG \.|Direct 2D \.|DirectWrite \.|Styles \.)' \
    "$summary" | sed 's/^ */    /' || true
log "enabled: ${required_features[*]}; disabled: tabletevent"

# --- build ----------------------------------------------------------------------------------------
jobs="$(nproc)"
make_log="$build/make.log"
log "building with $jobs jobs at niceness $niceness (about half an hour on 2 cores; output in $make_log)"
# In its own process group, so that an interrupted run stops every compiler it started.
"${low[@]}" setsid make -C "$build" -j"$jobs" >> "$make_log" 2>&1 < /dev/null &
make_pid=$!
stop_make() { kill -TERM -- "-$make_pid" 2>/dev/null || true; }
trap 'stop_make; exit 130' INT TERM HUP
total_objects() { find "$build" -name '*.o' 2>/dev/null | wc -l; }
before="$(total_objects)"
last_report="$(date +%s)"
while kill -0 "$make_pid" 2>/dev/null; do
    sleep 10
    if [ $(($(date +%s) - last_report)) -ge 300 ]; then
        last_report="$(date +%s)"
        log "built $(total_objects) object files so far ($(($(total_objects) - before)) in this run), $(elapsed) elapsed"
    fi
done
if ! wait "$make_pid"; then
    trap - INT TERM HUP
    grep -nE 'error|Error [0-9]' "$make_log" | tail -n 20 || true
    die "make failed after $(elapsed), see $make_log; run this script again to resume"
fi
trap - INT TERM HUP
log "built $(total_objects) object files, $(elapsed) elapsed; installing into $prefix"

# An older toolchain's stamp goes first: the prefix is a mix of both while the install runs.
rm -f "$prefix"/.quillmere-toolchain-*done
"${low[@]}" make -C "$build" install >> "$build/install.log" 2>&1 < /dev/null ||
    die "make install failed, see $build/install.log"
# OpenSSL beside Qt, so that one prefix serves the build: the two DLLs the client ships, and for the
# tests the command with its configuration file (they make their certificates with it) and the headers
# and import libraries of their HTTPS server.
rm -rf "$prefix/openssl"
cp -a "$openssl_dir" "$prefix/openssl"

# --- check ----------------------------------------------------------------------------------------
# PNG is built into Qt5Gui.dll.
expected=(
    bin/Qt5Core.dll bin/Qt5Gui.dll bin/Qt5Widgets.dll bin/Qt5Network.dll bin/Qt5Test.dll bin/qmake
    plugins/platforms/qwindows.dll plugins/platforms/qoffscreen.dll
    plugins/imageformats/qgif.dll plugins/imageformats/qjpeg.dll
    openssl/bin/libssl-3-x64.dll openssl/bin/libcrypto-3-x64.dll openssl/bin/openssl.exe openssl/ssl/openssl.cnf
)
for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || die "$prefix/$file is missing after the install"
done
printf 'Qt %s for %s with %s, built %s\n' "$version" "$triplet" "$(basename "$openssl_dir")" "$(date '+%F %T')" > "$stamp"
log "done in $(elapsed)"
log "Qt $version for Windows is in $prefix (qmake: $prefix/bin/qmake)"
