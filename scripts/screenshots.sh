#!/usr/bin/env bash
# Pictures of the windows for the documentation: docs/window-en.png,
# docs/window-zh.png, docs/window-progress.png, docs/preview-image.png and
# docs/preview-page.png (the page preview beside the main window). Builds
# nothing: it runs a built velmora (the argument, else the newest under
# build/) on a virtual X display with a dozen pictures drawn by ImageMagick.
# The virtual display has no compositing manager, so the windows cast no
# shadow there.
#
#   scripts/screenshots.sh [path/to/velmora]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CONVERT=/usr/bin/convert
BIN=${1:-$(ls -t "$ROOT"/build/*/src/gui/velmora 2>/dev/null | head -n 1 || true)}
if [ -z "$BIN" ] || [ ! -x "$BIN" ]; then
  echo "screenshots.sh: no built velmora found; build the target velmora first or name it" >&2
  exit 1
fi

PICS=$(mktemp -d)
trap 'rm -rf "$PICS"' EXIT

# A dozen pictures of the formats the program reads: the examples and
# pictures drawn here.
font=DejaVu-Sans-Bold
cp "$ROOT/examples/harbour.jpg" "$ROOT/examples/portrait.jpg" "$ROOT/examples/scan.bmp" "$ROOT/examples/tiles.bmp" "$PICS/"
"$CONVERT" -seed 7 -size 640x480 plasma:fractal "$PICS/plasma.jpg"
"$CONVERT" -size 500x350 gradient:'#ffcc00'-'#ff3366' "$PICS/sunset.png"
"$CONVERT" -size 300x400 pattern:checkerboard -fill '#3366cc' -colorize 40 "$PICS/checker.gif"
"$CONVERT" -size 480x320 radial-gradient:'#ffffff'-'#2f80c9' "$PICS/radial.tif"
"$CONVERT" -size 360x480 xc:white -font "$font" -fill '#333333' -pointsize 36 -gravity north \
  -annotate +0+40 "Receipt" -pointsize 22 -annotate +0+120 "Coffee   3.20\nBread    2.10\nTotal    5.30" "$PICS/receipt.png"
"$CONVERT" -size 400x300 xc:'#88cc88' -fill '#225522' -draw "circle 200,150 200,60" "$PICS/circle.pcx"
# ImageMagick's TGA rows are top-down whatever the header says unless told.
for n in 1 2; do
  "$CONVERT" -size 600x400 gradient:'#003366'-'#99ccff' -font "$font" -fill white -pointsize 60 \
    -gravity center -annotate 0 "Page $n" -orient TopLeft "$PICS/page$n.tga"
done

shoot() {  # shoot OUTPUT LANGUAGE PROGRESS [WINDOW [ENTRY]]
  # 1920 pixels wide: room for the page preview to the right of the centred
  # main window, where the window puts it on a wide screen.
  VELMORA_SCREENSHOT="$1" VELMORA_SCREENSHOT_LANGUAGE="$2" VELMORA_SCREENSHOT_PROGRESS="$3" \
    VELMORA_SCREENSHOT_WINDOW="${4:-main}" VELMORA_SCREENSHOT_ENTRY="${5:-}" \
    xvfb-run -a -s "-screen 0 1920x1080x24" "$BIN" "$PICS"/* 2> >(grep -v XDG_RUNTIME_DIR >&2)
  echo "wrote $1"
}

mkdir -p "$ROOT/docs"
shoot "$ROOT/docs/window-en.png" English 0
shoot "$ROOT/docs/window-zh.png" Chinese 0
shoot "$ROOT/docs/window-progress.png" English 1
shoot "$ROOT/docs/preview-image.png" English 0 preview-image harbour.jpg
shoot "$ROOT/docs/preview-page.png" English 0 preview-page
