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

# What each package must hold; a file left out of the install rules fails the build here.
# shellcheck disable=SC2034 # both are read through the nameref below
expect_quillmere=(
    ./usr/bin/quillmere ./usr/share/applications/quillmere.desktop
    ./usr/share/icons/hicolor/{32x32,64x64,128x128,256x256}/apps/quillmere.png
    ./usr/share/man/man1/quillmere.1.gz ./usr/share/doc/quillmere/{copyright,changelog.gz}
)
# shellcheck disable=SC2034
expect_quillmere_shop=(
    ./usr/bin/quillmere-shop ./usr/share/quillmere-shop/catalogue.json
    ./usr/share/quillmere-shop/pictures/{icon,background,coupon,scan}.png
    ./usr/share/quillmere-shop/pages/{download,kefu,portable}.html
    ./usr/share/man/man1/quillmere-shop.1.gz ./usr/share/doc/quillmere-shop/{copyright,changelog.gz}
)

status=0
for deb in "$build"/quillmere_*.deb "$build"/quillmere-shop_*.deb; do
    echo "== $(basename "$deb")"
    package=$(dpkg-deb --field "$deb" Package)
    declare -n expected="expect_${package//-/_}"
    contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
    for path in "${expected[@]}"; do
        grep -qxF "$path" <<<"$contents" || { echo "$package lacks $path" >&2; status=1; }
    done
    unset -n expected
    if [ "$package" = quillmere ]; then
        dir=$(mktemp -d)
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$dir" ./usr/share/applications/quillmere.desktop
        desktop-file-validate "$dir/usr/share/applications/quillmere.desktop" || status=1
        # The menu starts the program by name from the PATH, so the name must be one the package ships.
        exec_line=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$dir/usr/share/applications/quillmere.desktop")
        if [ -z "$exec_line" ] || ! grep -qxF "./usr/bin/$exec_line" <<<"$contents"; then
            echo "Exec=$exec_line names no program of the package" >&2
            status=1
        fi
        rm -rf "$dir"
    fi
    dpkg-deb --field "$deb" Package Version Depends
    # Errors fail the build; warnings and notes are shown for the packager to weigh.
    lintian --fail-on error --tag-display-limit 0 "$deb" || status=1
done
ls -l "$build"/quillmere*.deb
exit $status
