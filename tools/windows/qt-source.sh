#!/usr/bin/env bash
# Fetches and unpacks Debian's qtbase source into a cache folder (with debian-source.sh) and prints its
# path; a tree unpacked before is used as it is.
set -euo pipefail
cache="${QUILLMERE_CACHE:-$HOME/.cache/quillmere}"
version="5.15.8"
dest="$cache/src"
mkdir -p "$dest"
found="$(find "$dest" -maxdepth 1 -type d -name "qtbase-opensource-src-$version*" | head -n 1)"
if [ -n "$found" ] && [ -f "$found/configure" ]; then
    echo "$found"
    exit 0
fi

exec bash "$(dirname "${BASH_SOURCE[0]}")/debian-source.sh" qtbase-opensource-src
