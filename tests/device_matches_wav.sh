#!/usr/bin/env bash
# End-to-end test of the Windows program's sound-card playback under Wine: the
# bytes that reach the device (cmake/wine-capture.sh) must be the WAV render
# of the same song at the same rate and format, header stripped, with nothing
# but the device's silence besides (tests/programs/capture_matches.cpp).
#   device_matches_wav.sh PREFIX PROGRAM CHECKER BANK SONG [OPTIONS...]
# OPTIONS choose the rate and format.
set -euo pipefail

prefix=$1 program=$2 checker=$3 bank=$4 song=$5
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
# Many fragments keep the device fed: Wine's file device asks for data faster
# than real time.
bash "$here/../cmake/wine-capture.sh" "$work/capture.raw" "$prefix" "$program" "${common[@]}" -t device \
  --fragments 32 "$(winpath "$work/song.mid")" </dev/null

bash "$here/../cmake/wine-run.sh" "$prefix" "$checker" "$(winpath "$work/song.wav")" "$(winpath "$work/capture.raw")"
