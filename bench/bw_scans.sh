#!/usr/bin/env bash
# Converts 20 scanned A4 pages (1 bit, 300 dpi, group 4 TIFF, made here from
# text with ImageMagick) with velmora-cli's defaults and with --compression
# g4, and with ImageMagick's convert when it is installed: seconds, output
# size and the bit depth of every image.
#
#   bench/bw_scans.sh [velmora-cli]     (default build/release/src/cli/velmora-cli)
set -euo pipefail
cli=$(realpath "${1:-build/release/src/cli/velmora-cli}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

words="invoice ledger quarterly figures the of and in to a receipt total amount payable account number date"
for i in $(seq -w 1 20); do
  # About 3,000 words in 60 lines, slightly rotated and speckled like a scan.
  awk -v seed="$i" -v words="$words" 'BEGIN { srand(seed); n = split(words, w, " ");
    for (l = 0; l < 60; l++) { line = ""; for (k = 0; k < 9; k++) line = line w[int(rand() * n) + 1] " "; print line } }' > text.txt
  /usr/bin/convert -size 2480x3508 xc:white -font DejaVu-Serif -pointsize 34 -fill black \
    -annotate +180+260 "$(cat text.txt)" -rotate 0.4 -gravity center -extent 2480x3508 +repage \
    -attenuate 0.02 +noise Impulse -monochrome -density 300 -units PixelsPerInch \
    -compress Group4 "scan$i.tif"
done
echo "input: 20 pages, $(du -cb scan*.tif | tail -1 | cut -f1) bytes of group 4 TIFF"

run() {
  local name=$1; shift
  local start end
  rm -f out.pdf
  start=$(date +%s.%N)
  if ! "$@" > /dev/null 2>&1 || [ ! -s out.pdf ]; then
    printf '%-28s failed (for ImageMagick: its security policy may forbid writing PDF)\n' "$name"
    return
  fi
  end=$(date +%s.%N)
  local depths
  depths=$(pdfimages -list out.pdf | awk 'NR > 2 { print $8 " " $9 }' | sort | uniq -c | tr -s ' ' | tr '\n' ';')
  printf '%-28s %6.2f s  %10d bytes  images (bits, encoding):%s\n' "$name" "$(echo "$end - $start" | bc)" \
    "$(stat -c %s out.pdf)" "$depths"
}
run "velmora-cli (defaults)" "$cli" scan*.tif -o out.pdf
run "velmora-cli --compression g4" "$cli" --compression g4 scan*.tif -o out.pdf
if [ -x /usr/bin/convert ]; then
  run "ImageMagick convert" /usr/bin/convert scan*.tif out.pdf
fi
