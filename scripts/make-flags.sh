#!/bin/sh
# Draws the 18 x 13 flags of the language menu into data/Languages as 24-bit
# BMP files. Run from anywhere; needs ImageMagick.
set -eu

convert=/usr/bin/convert
out="$(cd "$(dirname "$0")/.." && pwd)/data/Languages"

# Plain 24-bit BMP (BITMAPINFOHEADER, no colour table), which every reader of
# the format takes.
save() {
  target=$1
  shift
  "$convert" +antialias "$@" -alpha off -type TrueColor "BMP3:$target"
}

# English: a stylised Union flag. Blue field, white diagonals with red ones
# inside them, a white cross with a red one inside it.
save "$out/English.bmp" -size 18x13 xc:'#012169' \
  -stroke white -strokewidth 3 -draw 'line 0,0 17,12' -draw 'line 0,12 17,0' \
  -stroke '#C8102E' -strokewidth 1 -draw 'line 0,0 17,12' -draw 'line 0,12 17,0' \
  -stroke none -fill white -draw 'rectangle 7,0 10,12' -draw 'rectangle 0,5 17,7' \
  -fill '#C8102E' -draw 'rectangle 8,0 9,12' -draw 'rectangle 0,6 17,6'

# Chinese: red field, one large yellow star and four small ones (single
# yellow pixels at this size) in the upper hoist corner.
save "$out/Chinese.bmp" -size 18x13 xc:'#DE2910' \
  -fill '#FFDE00' -stroke none \
  -draw 'polygon 4,1 4.9,3.3 7.3,3.3 5.4,4.7 6.1,7 4,5.6 1.9,7 2.6,4.7 0.7,3.3 3.1,3.3' \
  -draw 'point 8,1' -draw 'point 9,2' -draw 'point 9,4' -draw 'point 8,5'
