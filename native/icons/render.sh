#!/usr/bin/env bash
# Renders icon.png (256x256), icon-48.png, icon-128.png and icon.ico (16, 24, 32, 48, 64
# and 256 pixels, each stored as PNG) from the drawing below. Needs ImageMagick and python3.
set -euo pipefail
cd "$(dirname "$0")"
CONVERT=/usr/bin/convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A rounded dark square with a white download arrow above a tray, drawn at 4x and
# scaled down for smooth edges.
$CONVERT -size 1024x1024 xc:none \
  -fill '#1C1C1E' -draw 'roundrectangle 32,32 991,991 200,200' \
  -fill white \
  -draw 'roundrectangle 448,208 576,560 24,24' \
  -draw 'polygon 288,496 736,496 512,760' \
  -draw 'roundrectangle 256,808 768,872 32,32' \
  -resize 256x256 -strip -define png:exclude-chunks=date,time,tIME PNG32:icon.png

for size in 16 24 32 48 64 256; do
  $CONVERT icon.png -resize ${size}x${size} -strip -define png:exclude-chunks=date,time,tIME \
    PNG32:"$tmp/$size.png"
done

# The desktop entry's icon at the theme sizes beside the 256-pixel icon.png.
for size in 48 128; do
  $CONVERT icon.png -resize ${size}x${size} -strip -define png:exclude-chunks=date,time,tIME \
    PNG32:icon-$size.png
done

python3 - "$tmp" <<'PY'
import struct, sys
sizes = [16, 24, 32, 48, 64, 256]
images = [open(f"{sys.argv[1]}/{s}.png", "rb").read() for s in sizes]
header = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
entries = b""
for size, data in zip(sizes, images):
    side = 0 if size == 256 else size
    entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open("icon.ico", "wb").write(header + entries + b"".join(images))
PY
