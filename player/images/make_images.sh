#!/usr/bin/env bash
# Draws the player's icons and logo with ImageMagick. The PNGs are kept in
# the repository; run this only to change them. Each picture is drawn at 4x
# on a 128x128 canvas and scaled down, which smooths the edges.
set -euo pipefail
cd "$(dirname "$0")"
IM=/usr/bin/convert
[ -x "$IM" ] || IM=convert

icon() {  # icon <name> <draw arguments...>
  local name=$1
  shift
  "$IM" -size 128x128 xc:none "$@" -resize 32x32 -strip "PNG32:$name.png"
}

# Colours readable both on the light menus and on the dark control bar.
RED='#e0443e'
RED2='#ff8a80'
GREEN='#3dbb6c'
BLUE='#3d8fe0'
ORANGE='#f0a030'
TEAL='#26a69a'
GREY='#c8ccd2'
DARK='#3a3f47'

# ---- menu icons
icon file -fill '#f4f6f8' -stroke "$DARK" -strokewidth 6 \
  -draw "path 'M 30,12 L 78,12 L 100,34 L 100,116 L 30,116 Z'" \
  -fill "$DARK" -draw "path 'M 76,12 L 76,38 L 100,38'" \
  -stroke "$BLUE" -strokewidth 6 -draw "line 44,62 86,62" -draw "line 44,80 86,80" -draw "line 44,98 72,98"
icon directory -fill "$ORANGE" -stroke '#b87414' -strokewidth 5 \
  -draw "path 'M 10,30 L 48,30 L 58,42 L 118,42 L 118,108 L 10,108 Z'" \
  -fill '#f7c25c' -draw "path 'M 10,54 L 118,54 L 118,108 L 10,108 Z'"
icon stop -fill "$RED" -stroke '#a02824' -strokewidth 4 -draw "roundrectangle 22,22 106,106 14,14"
icon statistic -stroke none -fill "$BLUE" -draw "rectangle 18,66 40,112" \
  -fill "$GREEN" -draw "rectangle 53,34 75,112" -fill "$ORANGE" -draw "rectangle 88,52 110,112" \
  -fill "$DARK" -draw "rectangle 10,112 118,118"
icon console -fill "$DARK" -stroke '#1e2126' -strokewidth 4 -draw "roundrectangle 8,18 120,110 12,12" \
  -fill none -stroke "$GREEN" -strokewidth 9 -draw "line 28,44 50,64 line 50,64 28,84 line 60,88 92,88"
icon help -fill "$BLUE" -stroke none -draw "circle 64,64 64,8" \
  -fill white -font DejaVu-Sans-Bold -pointsize 86 -gravity center -annotate +0+4 '?'
icon info -fill "$BLUE" -stroke none -draw "circle 64,64 64,8" \
  -fill white -draw "circle 64,36 64,27" -draw "roundrectangle 55,52 73,100 5,5"
icon network -stroke "$TEAL" -strokewidth 8 -draw "line 64,30 28,96" -draw "line 64,30 100,96" -draw "line 28,96 100,96" \
  -stroke none -fill "$TEAL" -draw "circle 64,30 64,12" -draw "circle 28,96 28,78" -draw "circle 100,96 100,78"
icon tag_list -stroke none -fill "$ORANGE" -draw "circle 22,32 22,22" -draw "circle 22,64 22,54" -draw "circle 22,96 22,86" \
  -fill "$GREY" -stroke "$DARK" -strokewidth 3 -draw "roundrectangle 42,24 118,40 6,6" \
  -draw "roundrectangle 42,56 118,72 6,6" -draw "roundrectangle 42,88 118,104 6,6"
icon pause -fill "$BLUE" -stroke none -draw "roundrectangle 28,20 54,108 6,6" -draw "roundrectangle 74,20 100,108 6,6"
icon switch -fill none -stroke "$TEAL" -strokewidth 10 -draw "line 20,44 100,44" -draw "line 28,84 108,84" \
  -fill "$TEAL" -stroke none -draw "polygon 96,24 122,44 96,64" -draw "polygon 32,64 6,84 32,104"
icon graph -fill none -stroke "$DARK" -strokewidth 6 -draw "line 14,10 14,114 line 14,114 120,114" \
  -stroke "$RED" -strokewidth 8 -draw "line 24,96 48,58 line 48,58 70,80 line 70,80 94,30 line 94,30 116,46"

# ---- control bar icons
icon record -fill "$RED" -stroke none -draw "circle 64,64 64,22"
icon record2 -fill "$RED2" -stroke "$RED" -strokewidth 8 -draw "circle 64,64 64,18"
icon play -fill "$GREEN" -stroke none -draw "polygon 34,18 110,64 34,110"
icon taggin -fill "$ORANGE" -stroke '#b87414' -strokewidth 5 \
  -draw "path 'M 14,24 L 70,24 L 114,64 L 70,104 L 14,104 Z'" -fill white -stroke none -draw "circle 38,64 38,54"
arc_path() {  # arc_path <cx> <cy> <r> <from deg> <to deg>: an open arc as short lines
  # (this ImageMagick closes stroked open paths and polylines, lines it does not)
  awk -v cx="$1" -v cy="$2" -v r="$3" -v a0="$4" -v a1="$5" 'BEGIN {
    p = 3.14159265 / 180
    for (a = a0; a < a1; a += 4) {
      b = (a + 4 > a1) ? a1 : a + 4
      printf "line %.1f,%.1f %.1f,%.1f ", cx + r * cos(a * p), cy + r * sin(a * p), cx + r * cos(b * p), cy + r * sin(b * p)
    } }'
}
stream_icon() {  # stream_icon <name> <lit arcs 0..3>
  local name=$1 lit=$2 args=() r c
  for r in 1 2 3; do
    c=$GREY
    [ "$r" -le "$lit" ] && c=$GREEN
    args+=(-fill none -stroke "$c" -strokewidth 9 -draw "$(arc_path 64 72 $((r * 17 + 10)) 215 325)")
  done
  icon "$name" -draw "stroke-linecap round" "${args[@]}" -fill "$BLUE" -stroke none -draw "circle 64,72 64,62" \
    -draw "polygon 58,80 70,80 82,122 46,122"
}
stream_icon stream 0
stream_icon stream1 1
stream_icon stream2 2
stream_icon stream3 3
speaker=(-fill "$GREY" -stroke none -draw "polygon 14,46 38,46 68,18 68,110 38,82 14,82")
icon volume "${speaker[@]}" -fill none -stroke "$GREY" -strokewidth 8 -draw "stroke-linecap round" \
  -draw "$(arc_path 66 64 22 -50 50)" -draw "$(arc_path 66 64 44 -50 50)"
icon volume_off "${speaker[@]}" -fill none -stroke "$RED" -strokewidth 9 -draw "line 82,46 116,82" -draw "line 116,46 82,82"
icon fast_play -fill "$GREY" -stroke none -draw "polygon 10,24 62,64 10,104" -draw "polygon 62,24 114,64 62,104"
icon normal -fill "$GREY" -stroke none -draw "polygon 34,22 104,64 34,106"
icon prev_play -fill "$GREY" -stroke none -draw "polygon 94,22 24,64 94,106"
icon pin -fill "$RED" -stroke none -draw "roundrectangle 44,10 84,22 4,4" -draw "polygon 50,22 78,22 84,64 44,64" \
  -draw "roundrectangle 30,62 98,74 5,5" -fill "$GREY" -draw "polygon 60,74 68,74 64,120"
icon in -fill none -stroke "$GREY" -strokewidth 12 -draw "stroke-linecap round" -draw "stroke-linejoin round" \
  -draw "line 28,36 64,72 line 64,72 100,36 line 24,104 104,104"

# ---- logo: a play mark inside a lens ring with stream waves, on a
# dark-blue rounded tile.
"$IM" -size 1024x1024 xc:none \
  -fill '#0f2740' -stroke none -draw "roundrectangle 40,40 984,984 200,200" \
  -fill none -stroke '#1f6fb2' -strokewidth 56 -draw "circle 512,560 512,250" \
  -draw "stroke-linecap round" \
  -stroke '#39b5e0' -strokewidth 40 -draw "$(arc_path 512 560 390 230 310)" \
  -stroke '#7fd3f0' -strokewidth 40 -draw "$(arc_path 512 560 470 240 300)" \
  -fill '#ffffff' -stroke none -draw "polygon 440,420 440,700 680,560" \
  -resize 256x256 -strip PNG32:tavrin_player_loggo.png

# The encoder board: a chip with pins and an eye on it.
icon ai_encode -fill "$DARK" -stroke "$DARK" -strokewidth 6 -draw "roundrectangle 30,30 98,98 8,8" \
  -stroke "$DARK" -strokewidth 8 -draw "line 46,12 46,30" -draw "line 82,12 82,30" -draw "line 46,98 46,116" \
  -draw "line 82,98 82,116" -draw "line 12,46 30,46" -draw "line 12,82 30,82" -draw "line 98,46 116,46" \
  -draw "line 98,82 116,82" -stroke "$TEAL" -strokewidth 6 -fill none -draw "ellipse 64,64 24,14 0,360" \
  -fill "$TEAL" -stroke none -draw "circle 64,64 64,72"
