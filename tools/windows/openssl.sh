#!/usr/bin/env bash
# Cross-builds OpenSSL 3 from Debian's source for Windows with MinGW-w64, into a cache folder outside the
# repository, and prints its prefix:
#   <prefix>/bin      libssl-3-x64.dll, libcrypto-3-x64.dll (the names Qt loads at run time), openssl.exe
#   <prefix>/include  the headers Qt's network module is configured with
#   <prefix>/ssl      openssl.cnf, which openssl.exe reads through OPENSSL_CONF
#
#   QUILLMERE_CACHE           cache folder (default ~/.cache/quillmere)
#   QUILLMERE_TOOLCHAIN_NICE  niceness of the build (default 10)
#
# Idempotent: a stamp in the prefix marks a finished build. About 15 minutes on 2 cores.
set -euo pipefail

tag=openssl
# shellcheck source=tools/windows/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cache="${QUILLMERE_CACHE:-$HOME/.cache/quillmere}"
triplet="x86_64-w64-mingw32"
low_priority

ensure_packages g++-mingw-w64-x86-64-posix make perl dpkg-dev >&2
source_dir="$(bash "$here/debian-source.sh" openssl)"
[ -x "$source_dir/Configure" ] || die "no OpenSSL source at '$source_dir'"
version="$(basename "$source_dir")"
version="${version#openssl-}"
prefix="$cache/openssl-mingw-$version"
build="$cache/build-openssl-mingw-$version"
stamp="$prefix/.quillmere-openssl-done"
if [ -f "$stamp" ]; then
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache"
exec 8>"$cache/openssl.lock"
flock -n 8 || die "another OpenSSL build holds $cache/openssl.lock"

started="$SECONDS"

# Shared libraries (the client loads them only for its first https request), no tests. build_sw and
# install_sw leave the manuals out.
# The folders compiled into the libraries (the configuration file's, the engines', the providers') are
# under a Windows program folder, which only an administrator can write. A cache path would become a
# folder on the current drive that any user may create, and a configuration file planted there would be
# read by every client. The files are staged with DESTDIR and moved to the cache prefix.
install_top="C:/Program Files/Quillmere/OpenSSL"
options=(mingw64 shared no-tests "--cross-compile-prefix=$triplet-" "--prefix=$install_top" --libdir=lib)
configured="$build/.quillmere-configured"
wanted_config="$(printf '%s\n' "$source_dir" "${options[@]}")"
if [ -f "$configured" ] && [ "$(cat "$configured")" = "$wanted_config" ]; then
    log "reusing the configured build folder $build" >&2
else
    case "$build" in
        */build-openssl-mingw-*) ;;
        *) die "unexpected build folder '$build'" ;;
    esac
    rm -rf "$build"
    mkdir -p "$build"
    log "configuring OpenSSL $version for $triplet in $build" >&2
    (cd "$build" && "${low[@]}" perl "$source_dir/Configure" "${options[@]}") > "$build/configure.log" 2>&1 < /dev/null ||
        { tail -n 30 "$build/configure.log" >&2; die "configure failed, see $build/configure.log"; }
    printf '%s\n' "$wanted_config" > "$configured"
fi

log "building (output in $build/make.log)" >&2
"${low[@]}" make -C "$build" -j"$(nproc)" build_sw >> "$build/make.log" 2>&1 < /dev/null ||
    { grep -n 'error' "$build/make.log" | tail -n 20 >&2; die "make failed, see $build/make.log; run again to resume"; }
stage="$build/stage"
rm -rf "$stage" "$prefix"
"${low[@]}" make -C "$build" install_sw install_ssldirs DESTDIR="$stage/" >> "$build/install.log" 2>&1 < /dev/null ||
    die "make install failed, see $build/install.log"
mkdir -p "$prefix"
cp -a "$stage/$install_top/." "$prefix/"
strings "$prefix/bin/libcrypto-3-x64.dll" | grep -x "$install_top/ssl" >/dev/null ||
    die "libcrypto was not built with the configuration folder $install_top/ssl"

for file in bin/libssl-3-x64.dll bin/libcrypto-3-x64.dll bin/openssl.exe include/openssl/ssl.h \
    include/openssl/opensslv.h include/openssl/configuration.h lib/libssl.dll.a lib/libcrypto.dll.a ssl/openssl.cnf; do
    [ -f "$prefix/$file" ] || die "$prefix/$file is missing after the install"
done
printf 'OpenSSL %s for %s, built %s\n' "$version" "$triplet" "$(date '+%F %T')" > "$stamp"
log "OpenSSL $version for Windows is in $prefix, built in $((SECONDS - started)) s" >&2
echo "$prefix"
