#!/usr/bin/env bash
# Packs the build with CPack into a scratch folder, as tools/package.sh does for a release (prefix /usr),
# and checks both packages' file lists and the client's desktop entry.
# Usage: tst_packages.sh CPACK BUILD_DIR CHECK_SCRIPT
set -euo pipefail
cpack="$1"
build="$2"
check="$3"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_PACKAGING_INSTALL_PREFIX=/usr \
    >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    exit 1
fi
bash "$check" "$out"
echo "packages checked: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
