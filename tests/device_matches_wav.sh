#!/usr/bin/env bash
# End-to-end test of the Windows program's sound-card playback under Wine: the
# bytes that reach the device (cmake/wine-capture.sh) must be the WAV render
# of the same song at the same rate and format, header stripped, followed by
# nothing but the device's silence.
#   device_matches_wav.sh PREFIX PROGRAM BANK SONG SILENCE_BYTE [OPTIONS...]
# SILENCE_BYTE is the format's silence (0 for signed 16-bit, 128 for unsigned
# 8-bit); OPTIONS choose the rate and format.
set -euo pipefail

prefix=$1 program=$2 bank=$3 song=$4 silence=$5
shift 5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sonivera-device.XXXXXX")
trap 'rm -rf "$work"' EXIT
: >"$work/empty.cfg"
cp "$song" "$work/song.mid"
winpath() { printf 'Z:%s' "$1"; }
common=(-q -c "$(winpath "$work/empty.cfg")" -f "$(winpath "$bank")" "$@")

bash "$here/../cmake/wine-run.sh" "$prefix" "$program" "${common[@]}" -o "$(winpath "$work/song.wav")" \
  "$(winpath "$work/song.mid")" </dev/null
# Many fragments keep the device fed on a loaded machine: Wine's null device
# asks for data faster than real time, and a late fragment would put silence
# into the stream.
bash "$here/../cmake/wine-capture.sh" "$work/capture.raw" "$prefix" "$program" "${common[@]}" -t device \
  --fragments 32 "$(winpath "$work/song.mid")" </dev/null

tail -c +45 "$work/song.wav" >"$work/expected.raw"
expected_bytes=$(stat -c %s "$work/expected.raw")
captured_bytes=$(stat -c %s "$work/capture.raw")
echo "WAV data: $expected_bytes bytes; captured at the device: $captured_bytes bytes"
((expected_bytes > 0)) || { echo "the WAV render is empty" >&2; exit 1; }
if ! head -c "$expected_bytes" "$work/capture.raw" | cmp - "$work/expected.raw"; then
  echo "the device did not get the WAV render's bytes" >&2
  exit 1
fi
other=$(tail -c +$((expected_bytes + 1)) "$work/capture.raw" | tr -d "\\$(printf '%03o' "$silence")" | wc -c)
if ((other != 0)); then
  echo "$other bytes other than silence after the song" >&2
  exit 1
fi
echo "same bytes; $((captured_bytes - expected_bytes)) bytes of silence after them"
