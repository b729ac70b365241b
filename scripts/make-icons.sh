#!/usr/bin/env bash
# Renders the program's icon, data/icons/velmora.svg, into the PNG sizes of
# the hicolor theme under data/icons/hicolor. The PNGs are committed, so the
# build needs no SVG renderer; run this again after changing the drawing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SVG="$ROOT/data/icons/velmora.svg"
RSVG=/usr/bin/rsvg-convert  # from librsvg2-bin, which install-deps.sh installs

for n in 16 22 24 32 48 64 128 256; do
  dir="$ROOT/data/icons/hicolor/${n}x${n}/apps"
  mkdir -p "$dir"
  "$RSVG" --width "$n" --height "$n" --format png --output "$dir/velmora.png" "$SVG"
done
echo "icons written to $ROOT/data/icons/hicolor"
