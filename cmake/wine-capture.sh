#!/usr/bin/env bash
# Runs a program of the Windows cross build under Wine with its sound going to
# a file instead of a sound card:
#   wine-capture.sh CAPTURE_FILE PREFIX PROGRAM [ARGUMENTS...]
#
# Wine plays wave-out audio through ALSA. Here ALSA's default device is its file
# plugin over the null device, so every byte a wave-out buffer hands to the
# device lands, unchanged and in order, in CAPTURE_FILE (which starts empty;
# each opening of the device appends to it). The null device takes the data
# faster than a sound card would, and Wine fills the rest of its last period
# with silence after the end of the stream.
#
# The program's exit status is this script's.
set -euo pipefail

if (($# < 3)); then
  echo "usage: $0 CAPTURE_FILE PREFIX PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
capture=$(realpath -m "$1")
prefix=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The path goes into a shell command of the ALSA configuration, in single quotes.
if [[ $capture == *"'"* || $capture == *'"'* || $capture == *'\'* ]]; then
  echo "$0: the capture path may not hold quotes or backslashes: $capture" >&2
  exit 2
fi

config_dir=$(mktemp -d "${TMPDIR:-/tmp}/sonivera-alsa.XXXXXX")
trap 'rm -rf "$config_dir"' EXIT
: >"$capture"
cat >"$config_dir/asound.conf" <<CONFIG
pcm.capture_sink { type null }
pcm.!default {
  type file
  slave.pcm "capture_sink"
  file "|cat >>'$capture'"
  format "raw"
}
CONFIG
export ALSA_CONFIG_PATH=$config_dir/asound.conf

# Wine picks its first audio driver that works; make it ALSA's for this prefix.
prefix_path=$(realpath -m "$prefix")
if ! grep -qs '^"Audio"="alsa"' "$prefix_path/user.reg"; then
  bash "$here/wine-run.sh" "$prefix" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d alsa /f >/dev/null 2>&1
fi

status=0
bash "$here/wine-run.sh" "$prefix" "$@" || status=$?
exit "$status"
