#!/usr/bin/env bash
# Renders the same generated songs with the native sonivera and with the
# Windows sonivera.exe under Wine, in several output formats, and compares the
# WAVE files byte for byte. Both builds play the built-in bank of the native
# build.
#
# Usage: scripts/compare-builds.sh NATIVE_BUILD_DIR WINDOWS_BUILD_DIR
# Exits non-zero when a render fails or any two files differ.
set -uo pipefail

if (($# != 2)); then
  echo "usage: $0 NATIVE_BUILD_DIR WINDOWS_BUILD_DIR" >&2
  exit 2
fi
NATIVE=$(cd "$1" && pwd) || exit 2
WINDOWS=$(cd "$2" && pwd) || exit 2

native_program=$NATIVE/cli/sonivera
windows_program=$WINDOWS/cli/sonivera.exe
bank=$NATIVE/cli/sonivera-gm.sf2
song_tool=$NATIVE/cli/make_example_song
for needed in "$native_program" "$windows_program" "$bank" "$song_tool"; do
  [[ -f $needed ]] || { echo "missing $needed (build both first)" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "wine is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sonivera-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$song_tool" "$work/example.mid" && "$song_tool" --tour "$work/tour.mid" || exit 1
: >"$work/empty.cfg"

# name, then the options of one output format
formats=(
  "stereo16 -r 44100"
  "mono16 -r 22050 -m"
  "stereo8 -r 32000 -e u8"
  "mono8 -r 11025 -m -e u8"
  "antialias -r 22050 --antialias --volume=90"
)

# Wine sees the Unix file system as drive Z:.
winpath() { printf 'Z:%s' "$1"; }

status=0
compared=0
for song in example tour; do
  for format in "${formats[@]}"; do
    read -r name options <<<"$format"
    # shellcheck disable=SC2086  # the options are words on purpose
    "$native_program" -q -c "$work/empty.cfg" -f "$bank" $options -o "$work/$song-$name-native.wav" \
      "$work/$song.mid" </dev/null || { echo "native render of $song ($name) failed" >&2; status=1; continue; }
    # shellcheck disable=SC2086
    wine "$windows_program" -q -c "$(winpath "$work/empty.cfg")" -f "$(winpath "$bank")" $options \
      -o "$(winpath "$work/$song-$name-windows.wav")" "$(winpath "$work/$song.mid")" </dev/null ||
      { echo "Windows render of $song ($name) failed" >&2; status=1; continue; }
    compared=$((compared + 1))
    if cmp -s "$work/$song-$name-native.wav" "$work/$song-$name-windows.wav"; then
      echo "same: $song ($name), $(stat -c %s "$work/$song-$name-native.wav") bytes"
    else
      echo "DIFFERENT: $song ($name):" >&2
      cmp "$work/$song-$name-native.wav" "$work/$song-$name-windows.wav" | head -n 1 >&2
      status=1
    fi
  done
done
echo "$compared renders compared"
exit "$status"
