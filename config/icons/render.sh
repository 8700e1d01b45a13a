#!/usr/bin/env bash
# Renders icon.svg into the icon files the application configuration names.
# Needs rsvg-convert (librsvg2-bin), png2icns (icnsutils) and icotool (icoutils);
# the results are committed, so building the application does not need them.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { rsvg-convert --width "$1" --height "$1" --output "$2" icon.svg; }

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png

for size in 16 32 48 128 256 512; do render "$size" "$tmp/icon_$size.png"; done
png2icns icon.icns "$tmp"/icon_{16,32,48,128,256,512}.png >/dev/null
icotool --create --output icon.ico "$tmp"/icon_{16,32,48}.png --raw="$tmp/icon_256.png"
