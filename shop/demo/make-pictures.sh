#!/bin/sh
# Draws the demo catalogue's pictures with ImageMagick. The PNGs are committed; run this
# only to change them. Needs the Noto Sans CJK font (Debian: fonts-noto-cjk).
set -eu
cd "$(dirname "$0")/pictures"

font=Noto-Sans-CJK-SC
bold=Noto-Sans-CJK-SC-Bold
# No dates in the files, so that drawing again gives the same bytes.
strip="-depth 8 -strip -define png:exclude-chunks=date,time"

# Window icon, 64 x 64: a rounded tile with the product's first character.
convert -size 64x64 xc:none \
    \( -size 64x64 gradient:'#3b82f6-#1e40af' \) \
    \( -size 64x64 xc:none -fill white -draw 'roundrectangle 0,0 63,63 14,14' \) \
    -delete 0 -compose DstIn -composite \
    -font "$bold" -pointsize 38 -fill white -gravity center -annotate +0+1 '墨' \
    $strip icon.png

# Window background, 900 x 600: a light gradient with two soft circles.
convert -size 900x600 gradient:'#f8fbff-#e6eefa' \
    -fill '#dbe7f8' -draw 'circle 780,90 900,90' \
    -fill '#eaf1fb' -draw 'circle 90,560 230,560' \
    $strip background.png

# Gift picture, 300 x 300: a coupon.
convert -size 300x300 xc:'#fff5f5' \
    -fill '#e64340' -draw 'roundrectangle 20,70 279,229 18,18' \
    -fill '#fff5f5' -draw 'circle 20,150 36,150' -draw 'circle 279,150 295,150' \
    -stroke '#ffd2d1' -strokewidth 2 -draw 'line 200,86 200,214' -stroke none \
    -font "$bold" -pointsize 40 -fill white -gravity northwest -annotate +48+104 '优惠券' \
    -font "$font" -pointsize 20 -fill '#ffe3e2' -annotate +52+164 '限时福利' \
    -font "$bold" -pointsize 44 -fill white -annotate +214+118 '¥' \
    $strip coupon.png

# Scan hint, 300 x 400: a phone showing a code, and what to do with it.
convert -size 300x400 xc:white \
    -fill '#1f2937' -draw 'roundrectangle 75,30 225,300 18,18' \
    -fill white -draw 'rectangle 85,55 215,265' \
    -fill '#1f2937' \
    -draw 'rectangle 100,80 140,120' -draw 'rectangle 160,80 200,120' -draw 'rectangle 100,200 140,240' \
    -fill white -draw 'rectangle 108,88 132,112' -draw 'rectangle 168,88 192,112' -draw 'rectangle 108,208 132,232' \
    -fill '#1f2937' -draw 'rectangle 114,94 126,106' -draw 'rectangle 174,94 186,106' -draw 'rectangle 114,214 126,226' \
    -draw 'rectangle 150,140 160,150' -draw 'rectangle 170,150 180,160' -draw 'rectangle 150,170 170,180' \
    -draw 'rectangle 180,200 200,210' -draw 'rectangle 160,220 170,240' -draw 'rectangle 185,225 200,240' \
    -draw 'rectangle 110,150 130,160' -draw 'rectangle 120,170 140,180' \
    -fill '#1677ff' -draw 'rectangle 85,158 215,161' \
    -font "$bold" -pointsize 26 -fill '#1f2937' -gravity north -annotate +0+318 '手机扫码支付' \
    -font "$font" -pointsize 16 -fill '#6b7280' -annotate +0+358 '支持支付宝和微信' \
    $strip scan.png
