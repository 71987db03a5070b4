#!/usr/bin/env bash
# Draws the client's bundled pictures with ImageMagick. The drawn files are committed beside the
# resource list; run this again only to change the artwork.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/resource"
mkdir -p "$out"
font=$(fc-list ':lang=zh' file | grep -m1 -i 'SansCJK-Bold\|SansCJK-Regular\|CJK' | cut -d: -f1)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# White tick on a blue disc.
convert -size 48x48 xc:none -fill '#3494F8' -draw 'circle 24,24 24,1' \
    -stroke white -strokewidth 5 -fill none -draw 'polyline 12,25 21,34 36,15' "PNG32:$out/pay_success.png"

# Corner marker of a selected payment button: lower-right triangle with a white tick.
convert -size 19x19 xc:none -fill '#0079F6' -draw 'polygon 19,0 19,19 0,19' \
    -stroke white -strokewidth 2 -fill none -draw 'polyline 9,13 12,16 17,10' "PNG32:$out/selected_19x19.png"

# Headset outline.
convert -size 32x32 xc:none -stroke white -strokewidth 2.5 -fill none \
    -draw 'arc 5,5 27,27 180,360' \
    -fill none -draw 'roundrectangle 3,15 9,25 2,2' -draw 'roundrectangle 23,15 29,25 2,2' \
    -draw 'path "M 26,25 Q 26,29 19,29"' "PNG32:$out/custom_service_btn_icon.png"

# Alipay emblem: a white character on a blue rounded square.
convert -size 41x32 xc:none -fill '#1677FF' -draw 'roundrectangle 4,0 36,31 7,7' \
    -font "$font" -pointsize 22 -fill white -gravity center -annotate +0+0 '支' "PNG32:$out/alipay_icon.png"

# WeChat Pay emblem: two white chat bubbles on a green disc.
convert -size 32x32 xc:none -fill '#09BB07' -draw 'circle 16,16 16,0' \
    -fill white -draw 'ellipse 13,13 8,6 0,360' -draw 'polygon 8,17 7,22 12,18' \
    -fill '#09BB07' -draw 'circle 10,12 10,11' -draw 'circle 16,12 16,11' \
    -fill white -stroke '#09BB07' -strokewidth 1 -draw 'ellipse 20,19 7,5 0,360' -stroke none \
    -draw 'polygon 24,22 26,27 21,23' "PNG32:$out/wepay.png"

# Recommendation tag.
convert -size 40x20 xc:none -fill '#F03C3C' -draw 'roundrectangle 0,0 39,19 4,4' \
    -font "$font" -pointsize 13 -fill white -gravity center -annotate +0+0 '推荐' "PNG32:$out/shit.png"

# Combo box arrow.
convert -size 16x16 xc:none -fill '#8A8A8A' -draw 'polygon 3,5 13,5 8,11' "PNG32:$out/down.png"

# Loading animation: 52 frames of 30 ms, a dot circling with a fading tail, looping forever.
for i in $(seq 0 51); do
    args=()
    for t in 0 1 2 3 4 5 6 7; do
        a=$(awk -v i="$i" -v t="$t" 'BEGIN { printf "%.4f", (i - t * 2) * 2 * 3.14159265 / 52 }')
        x=$(awk -v a="$a" 'BEGIN { printf "%.1f", 16 + 11 * cos(a) }')
        y=$(awk -v a="$a" 'BEGIN { printf "%.1f", 16 + 11 * sin(a) }')
        r=$(awk -v t="$t" 'BEGIN { printf "%.1f", 3.2 - t * 0.3 }')
        args+=(-fill "rgb(20,$((115 + t * 15)),$((230)))" -draw "circle $x,$y $(awk -v x="$x" -v r="$r" 'BEGIN { printf "%.1f", x + r }'),$y")
    done
    convert -size 32x32 xc:white "${args[@]}" "$tmp/frame_$(printf %02d "$i").png"
done
convert -delay 3 -loop 0 "$tmp"/frame_*.png "$out/loading_4.gif"
