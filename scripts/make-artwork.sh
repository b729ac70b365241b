#!/usr/bin/env bash
# Draws the window's artwork with ImageMagick 6 into src/gui/res: the main
# skins (Chinese and other languages), the dialog skin, the button pictures,
# the minimise and close buttons and the progress panel, each at 1x and as
# an @2x file for screens with a device pixel ratio of 2.
#
# Layout rules the skins follow, because the window stretches their pieces:
# every band is uniform along its stretch (gradients run across it only), the
# logo stays inside the top-left 265 x 130 piece of the main skin, and the
# frame line lies one pixel in from the left and top, where the rounded window
# shape begins.
set -euo pipefail

CONVERT=/usr/bin/convert
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT="$ROOT/src/gui/res"
mkdir -p "$OUT"

LATIN_BOLD=DejaVu-Sans-Bold
LATIN=DejaVu-Sans
CJK=Noto-Sans-CJK-SC

# Colours.
BAND_TOP='#2f80c9'
BAND_BOTTOM='#1b5896'
STRIP='#dce8f5'
STRIP_LINE='#a9c3df'
BODY='#eef4fa'
FRAME='#164476'
FOOT_TOP='#2367aa'
FOOT_BOTTOM='#174c85'

# Writes without time stamps, so an unchanged drawing gives unchanged bytes.
STABLE=(-strip -define png:exclude-chunks=date,time +set date:create +set date:modify)

# n scaled by the factor S of the picture being drawn.
s() { echo $(( $1 * S )); }

main_skin() {  # main_skin NAME SUBTITLE FONT
  local name=$1 subtitle=$2 font=$3 suffix=$4
  local W=$(s 300) H=$(s 200)
  "$CONVERT" -size "${W}x${H}" "xc:$BODY" \
    \( -size "${W}x$(s 112)" "gradient:$BAND_TOP-$BAND_BOTTOM" \) -geometry +0+0 -composite \
    -fill "$STRIP" -draw "rectangle 0,$(s 112) $((W - 1)),$(( $(s 130) - 1 ))" \
    -fill "$STRIP_LINE" -draw "rectangle 0,$(( $(s 129) )) $((W - 1)),$(( $(s 130) - 1 ))" \
    \( -size "${W}x$(s 30)" "gradient:$FOOT_TOP-$FOOT_BOTTOM" \) -geometry +0+$(s 170) -composite \
    -fill none -stroke "$FRAME" -strokewidth "$S" \
    -draw "rectangle $(( S / 2 + S )),$(( S / 2 + S )) $(( W - 1 - S / 2 )),$(( H - 1 - S / 2 ))" \
    -stroke none \
    -fill '#ffffff' -draw "roundrectangle $(s 22),$(s 30) $(s 66),$(s 74) $(s 8),$(s 8)" \
    -fill "$BAND_TOP" -draw "roundrectangle $(s 26),$(s 34) $(s 62),$(s 70) $(s 6),$(s 6)" \
    -fill '#ffffff' -draw "polygon $(s 29),$(s 66) $(s 40),$(s 48) $(s 47),$(s 58) $(s 52),$(s 52) $(s 60),$(s 66)" \
    -fill '#ffd75e' -draw "circle $(s 52),$(s 42) $(s 55),$(s 42)" \
    -font "$LATIN_BOLD" -pointsize $(s 30) -fill '#ffffff' -draw "text $(s 78),$(s 62) 'Velmora'" \
    -font "$font" -pointsize $(s 13) -fill '#d6e8fa' -draw "text $(s 80),$(s 86) '$subtitle'" \
    -type TrueColor "${STABLE[@]}" "PNG24:$OUT/$name$suffix.png"
}

dialog_skin() {
  local suffix=$1
  local W=$(s 100) H=$(s 100)
  "$CONVERT" -size "${W}x${H}" "xc:$BODY" \
    \( -size "${W}x$(s 40)" "gradient:$BAND_TOP-$BAND_BOTTOM" \) -geometry +0+0 -composite \
    \( -size "${W}x$(s 20)" "gradient:$FOOT_TOP-$FOOT_BOTTOM" \) -geometry +0+$(s 80) -composite \
    -fill none -stroke "$FRAME" -strokewidth "$S" \
    -draw "rectangle $(( S / 2 + S )),$(( S / 2 + S )) $(( W - 1 - S / 2 )),$(( H - 1 - S / 2 ))" \
    -type TrueColor "${STABLE[@]}" "PNG24:$OUT/skin-dialog$suffix.png"
}

# A transparent canvas of W x H (at scale) for a button picture.
canvas() { echo -size "$(s $1)x$(s $2)" xc:none; }

buttons() {
  local suffix=$1
  # Choose pictures: a photograph with a plus.
  "$CONVERT" $(canvas 100 82) \
    -fill '#ffffff' -draw "roundrectangle $(s 28),$(s 8) $(s 72),$(s 46) $(s 4),$(s 4)" \
    -fill '#bfe0ff' -draw "rectangle $(s 31),$(s 11) $(s 69),$(s 43)" \
    -fill '#3f9b57' -draw "polygon $(s 31),$(s 43) $(s 44),$(s 24) $(s 53),$(s 36) $(s 59),$(s 29) $(s 69),$(s 43)" \
    -fill '#ffc93c' -draw "circle $(s 62),$(s 18) $(s 66),$(s 18)" \
    -fill '#2fb457' -stroke '#ffffff' -strokewidth "$S" -draw "circle $(s 68),$(s 44) $(s 77),$(s 44)" \
    -stroke none -fill '#ffffff' \
    -draw "rectangle $(s 67),$(s 39) $(( $(s 69) - 1 )),$(s 49)" \
    -draw "rectangle $(s 63),$(s 43) $(s 73),$(( $(s 45) - 1 ))" \
    "${STABLE[@]}" "PNG32:$OUT/btn-open$suffix.png"
  # Open a folder.
  "$CONVERT" $(canvas 100 82) \
    -fill '#e3a92b' -draw "polygon $(s 28),$(s 12) $(s 44),$(s 12) $(s 48),$(s 17) $(s 72),$(s 17) $(s 72),$(s 46) $(s 28),$(s 46)" \
    -fill '#ffd36b' -draw "polygon $(s 28),$(s 46) $(s 33),$(s 24) $(s 77),$(s 24) $(s 72),$(s 46)" \
    -fill '#fff1c4' -draw "rectangle $(s 34),$(s 26) $(s 74),$(( $(s 27) - 1 ))" \
    "${STABLE[@]}" "PNG32:$OUT/btn-folder$suffix.png"
  # Start the conversion: a page with a PDF band and an arrow onto it.
  "$CONVERT" $(canvas 100 82) \
    -fill '#ffffff' -draw "polygon $(s 38),$(s 6) $(s 60),$(s 6) $(s 70),$(s 16) $(s 70),$(s 50) $(s 38),$(s 50)" \
    -fill '#c9d9ea' -draw "polygon $(s 60),$(s 6) $(s 60),$(s 16) $(s 70),$(s 16)" \
    -fill '#d93a32' -draw "rectangle $(s 34),$(s 30) $(s 66),$(s 44)" \
    -font "$LATIN_BOLD" -pointsize $(s 10) -fill '#ffffff' -draw "text $(s 37),$(s 42) 'PDF'" \
    -fill '#ffc93c' -draw "polygon $(s 24),$(s 17) $(s 34),$(s 17) $(s 34),$(s 12) $(s 43),$(s 21) $(s 34),$(s 30) $(s 34),$(s 25) $(s 24),$(s 25)" \
    "${STABLE[@]}" "PNG32:$OUT/btn-convert$suffix.png"
  # Help: a question mark in a ring.
  "$CONVERT" $(canvas 82 82) \
    -fill '#ffffff' -draw "circle $(s 41),$(s 28) $(s 41),$(s 8)" \
    -fill '#2f80c9' -draw "circle $(s 41),$(s 28) $(s 41),$(s 11)" \
    -font "$LATIN_BOLD" -pointsize $(s 24) -fill '#ffffff' -gravity north -draw "text 0,$(s 13) '?'" \
    "${STABLE[@]}" "PNG32:$OUT/btn-help$suffix.png"
  # Minimise and close.
  "$CONVERT" $(canvas 26 20) \
    -fill '#ffffff' -draw "rectangle $(s 8),$(s 13) $(( $(s 18) - 1 )),$(( $(s 15) - 1 ))" \
    "${STABLE[@]}" "PNG32:$OUT/btn-min$suffix.png"
  "$CONVERT" $(canvas 26 20) \
    -stroke '#ffffff' -strokewidth $(( 2 * S )) \
    -draw "line $(s 9),$(s 6) $(s 17),$(s 14)" -draw "line $(s 17),$(s 6) $(s 9),$(s 14)" \
    "${STABLE[@]}" "PNG32:$OUT/btn-close$suffix.png"
}

panel() {
  local suffix=$1
  "$CONVERT" $(canvas 271 52) \
    -fill '#1c548f' -stroke '#6f9fd2' -strokewidth "$S" \
    -draw "roundrectangle $(( S / 2 )),$(( S / 2 )) $(( $(s 271) - 1 - S / 2 )),$(( $(s 52) - 1 - S / 2 )) $(s 6),$(s 6)" \
    "${STABLE[@]}" "PNG32:$OUT/panel-state$suffix.png"
}

for S in 1 2; do
  suffix=""
  [ "$S" = 2 ] && suffix="@2x"
  main_skin skin-main-en "Pictures to PDF" "$LATIN" "$suffix"
  main_skin skin-main-cn "图片转 PDF" "$CJK" "$suffix"
  dialog_skin "$suffix"
  buttons "$suffix"
  panel "$suffix"
done
echo "artwork written to $OUT"
