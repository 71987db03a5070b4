#!/usr/bin/env bash
# Prints the prefix of the Qt for Windows that tools/windows/toolchain.sh builds (qmake in <prefix>/bin,
# the Qt DLLs in <prefix>/bin, plugins in <prefix>/plugins). Exits 1, saying so, while it is not ready.
#   qt="$(tools/windows/toolchain-path.sh)"
set -euo pipefail
prefix="${QUILLMERE_CACHE:-$HOME/.cache/quillmere}/qt5-mingw-5.15.8"
if [ ! -f "$prefix/.quillmere-toolchain-2-done" ]; then
    echo "toolchain-path: no finished toolchain in $prefix; run tools/windows/toolchain.sh" >&2
    exit 1
fi
echo "$prefix"
