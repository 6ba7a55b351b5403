#!/usr/bin/env bash
# Builds the demo feed: a small "Tamrisk Clipway.app" bundle and two support components
# ("node_modules" and "ffmpeg"), each packed with 7z, plus the latest-mac.yml that
# `kestrel-feed make` writes for them.
#
#   scripts/make-demo-feed.sh OUT_DIR KESTREL_FEED [BASE_URL]
#
# Without BASE_URL the feed names the archives relative to its own address, which suits a feed
# served over HTTP(S). An offline feed (a local folder) needs a BASE_URL; only the file names in it
# are used then.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OUT_DIR KESTREL_FEED [BASE_URL]" >&2
  exit 2
fi
out=$1
feed_tool=$2
base_url=${3:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out"

# The application bundle, with the link chain a real framework has.
app="$work/app/Tamrisk Clipway.app/Contents"
mkdir -p "$app/MacOS" "$app/Resources"
cat >"$app/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleName</key><string>Tamrisk Clipway</string>
  <key>CFBundleIdentifier</key><string>com.tamrisk.clipway</string>
  <key>CFBundleShortVersionString</key><string>1.2.0</string>
  <key>CFBundleExecutable</key><string>Tamrisk Clipway</string>
</dict>
</plist>
PLIST
printf '#!/bin/sh\necho "Tamrisk Clipway 1.2.0 (demo)"\n' >"$app/MacOS/Tamrisk Clipway"
chmod +x "$app/MacOS/Tamrisk Clipway"
fw="$app/Frameworks/Clipway Core.framework"
mkdir -p "$fw/Versions/A/Resources"
echo "demo core library" >"$fw/Versions/A/Clipway Core"
echo "<plist/>" >"$fw/Versions/A/Resources/Info.plist"
ln -s A "$fw/Versions/Current"
ln -s "Versions/Current/Clipway Core" "$fw/Clipway Core"
ln -s Versions/Current/Resources "$fw/Resources"

mkdir -p "$work/nm/node_modules/clipway-helper"
echo 'module.exports = () => "helper";' >"$work/nm/node_modules/clipway-helper/index.js"
echo '{"name":"clipway-helper","version":"2.0.1"}' >"$work/nm/node_modules/clipway-helper/package.json"

mkdir -p "$work/ff/ffmpeg/bin"
printf '#!/bin/sh\necho "ffmpeg (demo)"\n' >"$work/ff/ffmpeg/bin/ffmpeg"
chmod +x "$work/ff/ffmpeg/bin/ffmpeg"

pack() {  # pack FOLDER ARCHIVE: the folder's entries at the archive's top level, links kept
  (cd "$1" && 7z a -snl -bd -bso0 -bsp0 "$2" ./* >/dev/null)
}
abs_out=$(cd "$out" && pwd)
# No blank in the archive's name: an offline feed takes file names from the urls undecoded.
pack "$work/app" "$abs_out/Tamrisk-Clipway-1.2.0.app.7z"
pack "$work/nm" "$abs_out/node_modules-2.0.1.7z"
pack "$work/ff" "$abs_out/ffmpeg-6.1.7z"

args=(make "$out" --version 1.2.0)
if [ -n "$base_url" ]; then
  args+=(--base-url "$base_url")
fi
"$feed_tool" "${args[@]}" >/dev/null
echo "$out/latest-mac.yml"
