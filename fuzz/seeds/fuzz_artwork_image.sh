#!/usr/bin/env bash
# Seeds for fuzz_artwork_image: small pictures of every format the recogniser knows, made by
# ffmpeg, and a few cut and damaged headers.
set -euo pipefail
mkdir -p "$1"
src="color=c=red:s=7x5:d=1"
for ext in png jpg gif bmp webp tiff; do
  ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "$src" -frames:v 1 -y "$1/tiny.$ext" || true
done
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "$src" -frames:v 1 -pix_fmt gray -y "$1/gray.png" || true
head -c 24 "$1/tiny.png" > "$1/cut.png" 2>/dev/null || true
head -c 40 "$1/tiny.jpg" > "$1/cut.jpg" 2>/dev/null || true
printf 'GIF89a\0\0\0\0' > "$1/zero.gif"
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\0\0\0\0\0' > "$1/zero.png"
