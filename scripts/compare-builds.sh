#!/usr/bin/env bash
# Renders the same generated songs with the native sonivera and with the
# Windows sonivera.exe under Wine, in several output formats, and compares the
# WAVE files byte for byte. Both builds play the built-in bank of the native
# build, and the compressed banks (their samples decoded by each build): the
# committed test bank and, when installed, Debian's fluidr3mono-gm-soundfont.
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
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
compressed_banks=("$source_dir/tests/data/compressed.sf3")
general_midi_sf3=/usr/share/sounds/sf3/FluidR3Mono_GM.sf3
if [[ -f $general_midi_sf3 ]]; then
  compressed_banks+=("$general_midi_sf3")
else
  echo "note: $general_midi_sf3 is not installed (fluidr3mono-gm-soundfont); not compared"
fi
song_tool=$NATIVE/cli/make_example_song
for needed in "$native_program" "$windows_program" "$bank" "$song_tool" "${compressed_banks[0]}"; do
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

# render_both LABEL BANK SONG OPTIONS...: renders with both programs and
# compares the two files.
render_both() {
  local label=$1 bank_file=$2 song=$3
  shift 3
  local native_out=$work/$label-native.wav windows_out=$work/$label-windows.wav
  "$native_program" -q -c "$work/empty.cfg" -f "$bank_file" "$@" -o "$native_out" "$work/$song.mid" </dev/null ||
    { echo "native render of $label failed" >&2; status=1; return; }
  wine "$windows_program" -q -c "$(winpath "$work/empty.cfg")" -f "$(winpath "$bank_file")" "$@" \
    -o "$(winpath "$windows_out")" "$(winpath "$work/$song.mid")" </dev/null ||
    { echo "Windows render of $label failed" >&2; status=1; return; }
  compared=$((compared + 1))
  if cmp -s "$native_out" "$windows_out"; then
    echo "same: $label, $(stat -c %s "$native_out") bytes"
  else
    echo "DIFFERENT: $label:" >&2
    cmp "$native_out" "$windows_out" | head -n 1 >&2
    status=1
  fi
}

for song in example tour; do
  for format in "${formats[@]}"; do
    read -r name options <<<"$format"
    # shellcheck disable=SC2086  # the options are words on purpose
    render_both "$song ($name)" "$bank" "$song" $options
  done
done
for compressed in "${compressed_banks[@]}"; do
  for song in example tour; do
    render_both "$song ($(basename "$compressed"))" "$compressed" "$song" -r 44100
  done
done
echo "$compared renders compared"
exit "$status"
