#!/usr/bin/env bash
# Draws the application icon and writes the five files the package lists:
# 32x32.png, 128x128.png, 128x128@2x.png (256x256), icon.icns and icon.ico.
# Needs ImageMagick's convert. The artwork is drawn once at 1024x1024 and
# scaled down, so every size comes from the same picture.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Deterministic PNG output: no time stamps, always 8-bit RGBA.
png_opts=(-strip -define png:exclude-chunks=date,time,tIME -define png:color-type=6 -define png:bit-depth=8)

# Background: a rounded square with a diagonal teal-to-indigo gradient, a soft
# top highlight, and a key drawn in white.
convert -size 1024x1024 xc:none \
  \( -size 1448x1448 gradient:'#14b8a6'-'#312e81' -distort SRT 45 -gravity center -crop 1024x1024+0+0 +repage \) \
  \( -size 1024x1024 xc:none -fill white -draw 'roundrectangle 64,64 959,959 200,200' \) \
  -delete 0 -compose CopyOpacity -composite "$work/base.png"

# A soft highlight over the upper half.
convert \( -size 1024x1024 gradient:'rgba(255,255,255,0.16)'-'rgba(255,255,255,0)' \) \
  \( -size 1024x1024 xc:none -fill white -draw 'roundrectangle 64,64 959,959 200,200' \) \
  -compose DstIn -composite "$work/shine.png"

# The key: a ring for the bow, a shaft running down-right, two bits, drawn
# around the bow's centre and placed so the whole key sits in the middle.
key_shape='translate 372,372 scale 0.92,0.92 circle 0,0 0,-204 rotate 45 rectangle 150,-46 620,46 rectangle 470,46 540,170 rectangle 360,46 420,130'
convert -size 1024x1024 xc:none -fill white -stroke none \
  -draw "push graphic-context $key_shape pop graphic-context" \
  \( -size 1024x1024 xc:none -fill black -draw 'push graphic-context translate 372,372 scale 0.92,0.92 circle 0,0 0,-92 pop graphic-context' \) \
  -compose DstOut -composite "$work/key.png"

# A faint shadow under the key gives it some depth.
convert "$work/base.png" "$work/shine.png" -compose Over -composite \
  \( "$work/key.png" -background 'rgba(15,23,42,0.5)' -shadow 55x16+0+14 \) \
  "$work/key.png" -background none -compose Over -layers flatten \
  "${png_opts[@]}" "$work/icon-1024.png"

sizes=(16 32 48 64 128 256 512)
for s in "${sizes[@]}"; do
  convert "$work/icon-1024.png" -filter Lanczos -resize "${s}x${s}" "${png_opts[@]}" "PNG32:$work/icon-$s.png"
done

cp "$work/icon-32.png" "$here/32x32.png"
cp "$work/icon-128.png" "$here/128x128.png"
cp "$work/icon-256.png" "$here/128x128@2x.png"

convert "$work/icon-16.png" "$work/icon-32.png" "$work/icon-48.png" "$work/icon-64.png" \
  "$work/icon-128.png" "$work/icon-256.png" "$here/icon.ico"

# ICNS: "icns", the total length, then one chunk per size (four-byte type,
# length including the eight header bytes, PNG data). Lengths are big-endian.
be32() {
  printf "\\$(printf '%03o' $(($1 >> 24 & 255)))\\$(printf '%03o' $(($1 >> 16 & 255)))"
  printf "\\$(printf '%03o' $(($1 >> 8 & 255)))\\$(printf '%03o' $(($1 & 255)))"
}
chunks=(ic07:icon-128.png ic08:icon-256.png ic09:icon-512.png ic10:icon-1024.png)
total=8
for c in "${chunks[@]}"; do
  total=$((total + 8 + $(stat -c %s "$work/${c#*:}")))
done
{
  printf 'icns'
  be32 "$total"
  for c in "${chunks[@]}"; do
    f="$work/${c#*:}"
    printf '%s' "${c%%:*}"
    be32 $((8 + $(stat -c %s "$f")))
    cat "$f"
  done
} >"$here/icon.icns"
