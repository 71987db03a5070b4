#!/usr/bin/env bash
# Checks the Debian packages in DIR (quillmere_*.deb and quillmere-shop_*.deb): each holds the files it
# must ship, the client's desktop entry passes desktop-file-validate and starts a program the package
# ships. Used by tools/package.sh and by the packaging test.
# Usage: tools/check-packages.sh DIR
set -euo pipefail
dir="${1:?directory holding the .deb files}"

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
found=()
for deb in "$dir"/quillmere_*.deb "$dir"/quillmere-shop_*.deb; do
    [ -e "$deb" ] || continue
    package=$(dpkg-deb --field "$deb" Package)
    found+=("$package")
    declare -n expected="expect_${package//-/_}"
    contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
    for path in "${expected[@]}"; do
        grep -qxF "$path" <<<"$contents" || { echo "$package lacks $path" >&2; status=1; }
    done
    unset -n expected
    if [ "$package" = quillmere ]; then
        unpacked=$(mktemp -d)
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpacked" ./usr/share/applications/quillmere.desktop
        entry="$unpacked/usr/share/applications/quillmere.desktop"
        desktop-file-validate "$entry" || { echo "quillmere.desktop does not validate" >&2; status=1; }
        # The menu starts the program by name from the PATH, so the name must be one the package ships.
        exec_line=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
        if [ -z "$exec_line" ] || ! grep -qxF "./usr/bin/$exec_line" <<<"$contents"; then
            echo "Exec=$exec_line names no program of the package" >&2
            status=1
        fi
        rm -rf "$unpacked"
    fi
done
for package in quillmere quillmere-shop; do
    [[ " ${found[*]} " == *" $package "* ]] || { echo "no $package package in $dir" >&2; status=1; }
done
exit $status
