#!/usr/bin/env bash
# Packs the client's icon for Windows (the exe's resource and the shortcuts) from the hicolor PNGs that
# draw-app-icon.sh made: 16 and 48 px are scaled from the 256 px picture with netpbm, since Windows
# asks for them in lists and on the desktop; icotool (icoutils) writes the .ico. The small sizes are
# stored as bitmaps, which every Windows reads; 128 and 256 px stay PNG to keep the file small.
# The result is committed; run this again only after changing the artwork.
set -euo pipefail
icons="$(cd "$(dirname "$0")/.." && pwd)/icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for size in 16 48; do
    pngtopam -alphapam "$icons/quillmere-256.png" | pamscale -width "$size" -height "$size" |
        pamrgbatopng >"$tmp/quillmere-$size.png"
done
icotool -c -o "$icons/quillmere.ico" \
    "$tmp/quillmere-16.png" "$icons/quillmere-32.png" "$tmp/quillmere-48.png" "$icons/quillmere-64.png" \
    --raw="$icons/quillmere-128.png" --raw="$icons/quillmere-256.png"
