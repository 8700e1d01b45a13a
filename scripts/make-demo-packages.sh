#!/usr/bin/env bash
# Makes the installer packages that the development backend serves, signed with the development
# signing certificates (scripts/dev-signing-certs.sh), into OUTDIR:
#   Kavro-2.4.1.pkg                    plug-in: Kavro.vst3 and Kavro.component (com.kavrolabs.kavro)
#   Kavro-2.5.0.pkg                    the same plug-in, a later release
#   Merlox-1.8.0.pkg                   plug-in: Merlox.vst3 and Merlox.component (com.kavrolabs.merlox)
#   Merlox-1.9.0.pkg                   the same plug-in, a later release
#   Tidal-Bass-0.9.4.pkg               plug-in: Tidal Bass.vst3 and Tidal Bass.component
#   Merlox-Factory-Library-1.3.0.pkg   the factory library, with _merlox-library.json at its root (about 3 MB)
#   Merlox-Factory-Library-1.4.0.pkg   its later release, with one more wavetable
#   Kavro-Night-Circuits-1.0.2.pkg     expansion (about 50 MB)
#   Dust-Tapes-1.0.0.pkg               expansion (about 3 MB)
#   Glasshouse-Pianos-3.1.0.pkg        sample library (about 6 MB)
#   Merlox-Starter-Presets-1.1.0.pkg   preset pack (json files only, no folders; about 3 MB)
# Content payloads never hold names that start with a dot, sidecar files ("._*") included.
# and packages that must be refused:
#   Unsigned-Demo-1.0.0.pkg            no signature
#   Other-Team-Demo-1.0.0.pkg          signed by "Other Maker (OTHRTEAM99)"
#   Tampered-Demo-1.0.0.pkg            payload changed after signing
#   Untrusted-Demo-1.0.0.pkg           signed by a look-alike certificate from an untrusted root
#   Kavro-Foreign-Bundles-2.4.1.pkg    a valid package whose bundles another team signed
#   Kavro-Altered-Bundles-2.4.1.pkg    a valid package whose bundles changed after signing
#   Kavro-Foreign-Identifier-2.4.1.pkg a valid package of signed Kavro bundles whose identifier is
#                                      another maker's (com.othermaker.kavro), refused where Kavro is
#                                      installed
#   Merlox-Folder-Presets-1.0.0.pkg   a preset pack with a folder inside it
#   Kavro-Hidden-Member-1.0.0.pkg      an expansion with a member whose name starts with a dot
#   Merlox-Factory-Unmarked-1.3.1.pkg  a factory library without its marker file, of a version of
#                                      its own so that no installed library is ever current for it
# With --large-mb N also Large-Library-1.0.0.pkg, a sample library padded to about N MiB.
set -euo pipefail

usage() {
  echo "usage: $0 --pkgtool PATH --certs DIR --out DIR [--large-mb N]" >&2
  exit 2
}
pkgtool="" certs="" out="" large_mb=0
while [ $# -gt 0 ]; do
  case $1 in
    --pkgtool) pkgtool=$2; shift 2 ;;
    --certs) certs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --large-mb) large_mb=$2; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$pkgtool" ] && [ -n "$certs" ] && [ -n "$out" ] || usage

mkdir -p "$out"
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

installer=$certs/installer
application=$certs/application

info_plist() { # FILE ID VERSION NAME
  cat >"$1" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>$2</string>
	<key>CFBundleShortVersionString</key>
	<string>$3</string>
	<key>CFBundleVersion</key>
	<string>$3</string>
	<key>CFBundleName</key>
	<string>$4</string>
	<key>CFBundleExecutable</key>
	<string>$4</string>
	<key>CFBundlePackageType</key>
	<string>BNDL</string>
</dict>
</plist>
PLIST
}

# bundle DIR ID VERSION NAME: a plug-in bundle with an executable and resources, about 1.5 MiB in all
# (wavetables of random, incompressible bytes), so the library shows a size a plug-in might have.
bundle() {
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  info_plist "$1/Contents/Info.plist" "$2" "$3" "$4"
  printf '\xcf\xfa\xed\xfe demo plug-in binary of %s %s\n' "$4" "$3" >"$1/Contents/MacOS/$4"
  chmod 0755 "$1/Contents/MacOS/$4"
  printf '{"name": "%s", "version": "%s"}\n' "$4" "$3" >"$1/Contents/Resources/about.json"
  head -c $((1536 * 1024)) /dev/urandom >"$1/Contents/Resources/wavetables.bin"
}

# plugin_root ROOT NAME ID VERSION BUNDLE_IDENTITY: the payload of a plug-in package, bundles signed.
plugin_root() {
  local root=$1 name=$2 id=$3 version=$4 identity=$5
  local vst3="$root/Library/Audio/Plug-Ins/VST3/$name.vst3"
  local au="$root/Library/Audio/Plug-Ins/Components/$name.component"
  bundle "$vst3" "$id" "$version" "$name"
  bundle "$au" "$id" "$version" "$name"
  "$pkgtool" sign-bundle --identity "$identity" "$vst3" "$au"
}

sample() { # FILE [KIB]: a stand-in for an audio file, of random (incompressible) bytes; 4 KiB unless told
  mkdir -p "$(dirname "$1")"
  { printf 'RIFF\x24\x10\x00\x00WAVEfmt '; head -c $((${2:-4} * 1024)) /dev/urandom; } >"$1"
}

preset() { # FILE NAME [KIB]: a json preset; with KIB, a saved engine state of about that size
  mkdir -p "$(dirname "$1")"
  local state=""
  [ $# -ge 3 ] && state=", \"state\": \"$(head -c $(($3 * 768)) /dev/urandom | base64 -w0)\""
  printf '{"name": "%s", "engine": "demo", "macros": [0.25, 0.5, 0.75]%s}\n' "$2" "$state" >"$1"
}

# presets DIR COUNT PREFIX [KIB]: COUNT presets named "PREFIX 1" ... in DIR
presets() {
  local i
  for i in $(seq 1 "$2"); do preset "$1/$3 $i.json" "$3 $i" ${4:+"$4"}; done
}

# package OUTFILE IDENTIFIER VERSION ROOT [IDENTITY]
package() {
  local args=(build --identifier "$2" --version "$3" --root "$4")
  [ $# -ge 5 ] && args+=(--identity "$5")
  "$pkgtool" "${args[@]}" "$work/$1"
}

r=$work/kavro; plugin_root "$r" Kavro com.kavrolabs.kavro 2.4.1 "$application"
package Kavro-2.4.1.pkg com.kavrolabs.kavro.pkg 2.4.1 "$r" "$installer"

r=$work/merlox; plugin_root "$r" Merlox com.kavrolabs.merlox 1.8.0 "$application"
package Merlox-1.8.0.pkg com.kavrolabs.merlox.pkg 1.8.0 "$r" "$installer"

# Later releases, which tests publish in place of the first ones.
r=$work/kavro-next; plugin_root "$r" Kavro com.kavrolabs.kavro 2.5.0 "$application"
package Kavro-2.5.0.pkg com.kavrolabs.kavro.pkg 2.5.0 "$r" "$installer"
r=$work/merlox-next; plugin_root "$r" Merlox com.kavrolabs.merlox 1.9.0 "$application"
package Merlox-1.9.0.pkg com.kavrolabs.merlox.pkg 1.9.0 "$r" "$installer"

r=$work/tidal; plugin_root "$r" "Tidal Bass" com.kavrolabs.tidalbass 0.9.4 "$application"
package Tidal-Bass-0.9.4.pkg com.kavrolabs.tidalbass.pkg 0.9.4 "$r" "$installer"

# factory_root DIR: the factory library's payload, marker aside.
factory_root() {
  for w in Basic Glass Vocal; do sample "$1/Wavetables/$w.wav" 1024; done
  for p in "Init" "Glass Pad" "Low Growl"; do preset "$1/Presets/Factory/$p.json" "$p"; done
  presets "$1/Presets/Factory/Leads" 24 "Factory Lead" 8
}

r=$work/factory
factory_root "$r"
printf '{"library": "merlox_factory", "version": "1.3.0", "format": 1}\n' >"$r/_merlox-library.json"
package Merlox-Factory-Library-1.3.0.pkg com.kavrolabs.merlox.factory.pkg 1.3.0 "$r" "$installer"
printf '{"library": "merlox_factory", "version": "1.4.0", "format": 1}\n' >"$r/_merlox-library.json"
sample "$r/Wavetables/Choir.wav"
package Merlox-Factory-Library-1.4.0.pkg com.kavrolabs.merlox.factory.pkg 1.4.0 "$r" "$installer"

r=$work/night
for p in "Neon Drive" "Night Bus" "Circuit Bend"; do preset "$r/Presets/$p.json" "$p"; done
presets "$r/Presets/Bass" 125 "Night Bass"
sample "$r/Samples/Night Noise.wav"
for n in $(seq 1 12); do sample "$r/Samples/Loops/Circuit Loop $n.wav" 4096; done
package Kavro-Night-Circuits-1.0.2.pkg com.kavrolabs.kavro.nightcircuits.pkg 1.0.2 "$r" "$installer"

r=$work/dust
for p in "Worn Keys" "Tape Flutter"; do preset "$r/Presets/$p.json" "$p"; done
presets "$r/Presets/Lo-Fi" 62 "Dust"
sample "$r/Samples/Hiss.wav" 1024
for n in 1 2; do sample "$r/Samples/Tape Room $n.wav" 1024; done
package Dust-Tapes-1.0.0.pkg com.kavrolabs.dusttapes.pkg 1.0.0 "$r" "$installer"

r=$work/glasshouse
for n in C2 C3 C4 C5; do sample "$r/Samples/Felt/$n.wav" 768; sample "$r/Samples/Release/$n.wav" 768; done
preset "$r/Instruments/Glasshouse Felt.json" "Glasshouse Felt"
package Glasshouse-Pianos-3.1.0.pkg com.kavrolabs.glasshouse.pkg 3.1.0 "$r" "$installer"

r=$work/starter
for p in "Starter Lead" "Starter Bass" "Starter Pad"; do preset "$r/$p.json" "$p" 48; done
presets "$r" 61 "Starter" 48
package Merlox-Starter-Presets-1.1.0.pkg com.kavrolabs.merlox.starter.pkg 1.1.0 "$r" "$installer"

r=$work/demo
preset "$r/Presets/Demo.json" "Demo"
package Unsigned-Demo-1.0.0.pkg com.kavrolabs.demo.pkg 1.0.0 "$r"
package Other-Team-Demo-1.0.0.pkg com.kavrolabs.demo.pkg 1.0.0 "$r" "$certs/other-installer"
package Untrusted-Demo-1.0.0.pkg com.kavrolabs.demo.pkg 1.0.0 "$r" "$certs/rogue-installer"
package .signed-demo.pkg com.kavrolabs.demo.pkg 1.0.0 "$r" "$installer"
"$pkgtool" tamper "$work/.signed-demo.pkg" "$work/Tampered-Demo-1.0.0.pkg"
rm -f "$work/.signed-demo.pkg"

r=$work/foreign; plugin_root "$r" Kavro com.kavrolabs.kavro 2.4.1 "$certs/other-application"
package Kavro-Foreign-Bundles-2.4.1.pkg com.kavrolabs.kavro.pkg 2.4.1 "$r" "$installer"

r=$work/altered; plugin_root "$r" Kavro com.kavrolabs.kavro 2.4.1 "$application"
printf 'patched\n' >>"$r/Library/Audio/Plug-Ins/VST3/Kavro.vst3/Contents/MacOS/Kavro"
package Kavro-Altered-Bundles-2.4.1.pkg com.kavrolabs.kavro.pkg 2.4.1 "$r" "$installer"

r=$work/foreign-id; plugin_root "$r" Kavro com.othermaker.kavro 2.4.1 "$application"
package Kavro-Foreign-Identifier-2.4.1.pkg com.kavrolabs.kavro.pkg 2.4.1 "$r" "$installer"

r=$work/folder-presets
presets "$r" 3 "Folder Lead"
presets "$r/Pads" 2 "Folder Pad"
package Merlox-Folder-Presets-1.0.0.pkg com.kavrolabs.merlox.folderpresets.pkg 1.0.0 "$r" "$installer"

r=$work/hidden
presets "$r/Presets" 3 "Hidden"
preset "$r/Presets/.Hidden Draft.json" "Hidden Draft"
package Kavro-Hidden-Member-1.0.0.pkg com.kavrolabs.kavro.hidden.pkg 1.0.0 "$r" "$installer"

r=$work/unmarked
factory_root "$r"
package Merlox-Factory-Unmarked-1.3.1.pkg com.kavrolabs.merlox.factory.pkg 1.3.1 "$r" "$installer"

if [ "$large_mb" -gt 0 ]; then
  r=$work/large
  preset "$r/Instruments/Large.json" "Large"
  "$pkgtool" build --identifier com.kavrolabs.large.pkg --version 1.0.0 --root "$r" --pad-mb "$large_mb" \
    --identity "$installer" "$work/Large-Library-1.0.0.pkg"
fi

for f in "$work"/*.pkg; do
  mv -f "$f" "$out/$(basename "$f")"
done
