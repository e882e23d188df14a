#!/usr/bin/env bash
# Renders the mascot (assets/ghost.svg) into every image the program and its packages carry.
# The outputs are committed; run this again after changing the drawing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
svg=$top/assets/ghost.svg
out=$top/assets
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing (librsvg2-bin)" >&2; exit 1; }
command -v convert >/dev/null || { echo "convert is missing (imagemagick)" >&2; exit 1; }

# Square icons: the 360 x 384 drawing centred on a transparent square.
square() {  # size file
  rsvg-convert -h "$1" "$svg" | convert - -background none -gravity center -extent "$1x$1" -define png:exclude-chunks=date,time "PNG32:$2"
}

mkdir -p "$out/icons" "$top/webui/public" "$top/webui/edge/resources"
rsvg-convert -w 360 -h 384 "$svg" | convert - -define png:exclude-chunks=date,time "PNG32:$top/webui/public/ghost.png"
rsvg-convert -w 240 -h 256 "$svg" | convert - -define png:exclude-chunks=date,time "PNG32:$top/webui/edge/icon.png"
cp "$top/webui/public/ghost.png" "$top/webui/edge/resources/ghost.png"
cp "$top/webui/public/ghost.png" "$top/webui/edge/resources/icon.png"
# The icon theme's sizes (the 256 one is 128x128@2x.png) and the window icon's list.
for size in 16 22 24 32 48 64 128; do square "$size" "$out/icons/${size}x${size}.png"; done
square 256 "$out/icons/128x128@2x.png"
square 512 "$out/icons/icon.png"
convert "$out/icons/32x32.png" "$out/icons/128x128.png" "$out/icons/128x128@2x.png" "$out/icons/icon.ico"
convert "$out/icons/32x32.png" -depth 8 "RGBA:$out/icon-32.rgba"
# The scalable icon: the same drawing on a square canvas, centred as the PNGs are.
sed '1s|width="360" height="384" viewBox="0 0 360 384"|width="384" height="384" viewBox="-12 0 384 384"|' "$svg" >"$out/icons/scalable.svg"
grep -q 'viewBox="-12 0 384 384"' "$out/icons/scalable.svg" || { echo "ghost.svg no longer starts with its 360 x 384 canvas" >&2; exit 1; }
