#!/usr/bin/env bash
# Draws the client's application icon with ImageMagick at the sizes the desktop's hicolor theme
# asks for. The drawn files are committed beside the desktop entry; run this again only to change
# the artwork.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/icons"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A white quill over a shopping bag's handle, on a blue rounded square; drawn once at 256 px and
# scaled down, so that every size shows the same picture.
convert -size 256x256 xc:none \
    -fill '#1677FF' -draw 'roundrectangle 8,8 247,247 48,48' \
    -fill none -stroke white -strokewidth 14 -draw 'arc 84,40 172,128 180,360' -stroke none \
    -fill white -draw 'roundrectangle 52,88 204,216 18,18' \
    -fill '#1677FF' -draw 'path "M 168,104 C 130,120 100,160 92,200 L 104,200 C 116,170 140,138 168,104 Z"' \
    -fill '#1677FF' -draw 'path "M 168,104 C 176,130 158,168 112,186 C 128,160 146,130 168,104 Z"' \
    "PNG32:$tmp/quillmere-256.png"
for size in 256 128 64 32; do
    convert "$tmp/quillmere-256.png" -filter Lanczos -resize "${size}x${size}" -strip "PNG32:$out/quillmere-$size.png"
done
