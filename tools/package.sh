#!/usr/bin/env bash
# Builds the Debian packages quillmere (the client) and quillmere-shop (the sandbox shop with its demo
# catalogue) from a Release build in build-pkg/, checks them with desktop-file-validate and lintian, and
# leaves the .deb files in build-pkg/. Install them with
#   sudo apt install ./build-pkg/quillmere_*.deb ./build-pkg/quillmere-shop_*.deb
# Extra arguments go to CMake's configure step (e.g. -DQUILLMERE_BOOTSTRAP_HOST=shop-config.example.com).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/install-deps.sh"

# The packaging tools: dpkg-shlibdeps (dpkg-dev) and file find the library dependencies; the checkers.
tools=(dpkg-dev file desktop-file-utils lintian)
missing=()
for package in "${tools[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build="$root/build-pkg"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLMERE_BUILD_TESTS=OFF -DQUILLMERE_BUILD_BENCH=OFF -DQUILLMERE_BUILD_SHOP=ON "$@"
cmake --build "$build" -j "$(nproc)" --target quillmere quillmere-shop
rm -f "$build"/quillmere*.deb
(cd "$build" && cpack -G DEB)

# What each package must hold, and its desktop entry; a file left out of the install rules fails here.
status=0
bash "$root/tools/check-packages.sh" "$build" || status=1
for deb in "$build"/quillmere_*.deb "$build"/quillmere-shop_*.deb; do
    echo "== $(basename "$deb")"
    dpkg-deb --field "$deb" Package Version Depends
    # Errors fail the build; warnings and notes are shown for the packager to weigh.
    lintian --fail-on error --tag-display-limit 0 "$deb" || status=1
done
ls -l "$build"/quillmere*.deb
exit $status
