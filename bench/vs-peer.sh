#!/usr/bin/env bash
# Renders the same songs with the same SoundFonts at the same rate with
# sonivera and with fluidsynth (fast rendering to a file), runs of the two
# taking turns on one pinned core, and prints the ratio of their wall times
# and both programs' peak resident sizes.
#
# The songs and fonts: a long generated song with dense chords and drums on a
# large generated General MIDI bank (tools/make_bench_files.cpp, made here and
# removed afterwards), the bundled example song on it, and both songs on
# Debian's TimGM6mb SoundFont when it is installed, with the same long song on
# programs that TimGM6mb plays with vibrato. With Debian's compressed
# MuseScore General bank installed (musescore-general-soundfont), a song that
# plays every program once, which makes loading (decoding the bank's streams)
# most of the work, and the long song on it; these two run on several cores
# (SONIVERA_PEER_CORES), sonivera decoding on as many threads. With
# FluidR3_GM installed (fluid-soundfont-gm), the long song on it too.
#
# Installs nothing: fluidsynth (Debian's package of that name) is used when
# present; without it only sonivera's own figures are printed.
#
# Usage: bench/vs-peer.sh [BUILD_DIR]   (default build/native; built when needed)
# Environment: SONIVERA_PEER_RUNS (runs of each program per case, default 5),
#              SONIVERA_PEER_CORE (the core to pin to, default the last one),
#              SONIVERA_PEER_CORES (the cores of the compressed-bank cases, a
#              taskset list, default all of them).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build/native}
RUNS=${SONIVERA_PEER_RUNS:-5}
CORE=${SONIVERA_PEER_CORE:-$(($(nproc) - 1))}
RATE=44100
GM_FONT=/usr/share/sounds/sf2/TimGM6mb.sf2
LARGE_GM_FONT=/usr/share/sounds/sf2/FluidR3_GM.sf2
COMPRESSED_FONT=/usr/share/sounds/sf3/MuseScore_General.sf3
CORES=${SONIVERA_PEER_CORES:-0-$(($(nproc) - 1))}

if [[ ! -x $BUILD/cli/sonivera || ! -x $BUILD/bench/make_bench_files ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DSONIVERA_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target sonivera make_bench_files >/dev/null
fi
for tool in taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "vs-peer: $tool is needed" >&2; exit 1; }
done
PEER=$(command -v fluidsynth || true)
[[ -n $PEER ]] || echo "fluidsynth is not installed: sonivera's figures only (apt-get install fluidsynth)."

work=$(mktemp -d "${TMPDIR:-/tmp}/sonivera-vs-peer.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$BUILD/bench/make_bench_files" "$work/bank.sf2" "$work/long.mid" "$work/every.mid" "$work/vibrato.mid"
cp "$BUILD/cli/example.mid" "$work/example.mid"
: >"$work/empty.cfg"
echo "generated bank: $(($(stat -c %s "$work/bank.sf2") / 1048576)) MiB"

# run_once OUTPUT_FILE CORES COMMAND...: appends "wall_seconds peak_kib" to OUTPUT_FILE.
run_once() {
  local into=$1 cores=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$work/time.txt" taskset -c "$cores" "$@" >/dev/null 2>&1 </dev/null ||
    { echo "vs-peer: failed: $*" >&2; exit 1; }
  cat "$work/time.txt" >>"$into"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-34s %10s %10s %8s %12s %12s\n' "case" "sonivera s" "peer s" "ratio" "sonivera MiB" "peer MiB"
# compare NAME FONT SONG [CORES]: one core unless CORES is given; sonivera
# decodes on one thread per core given.
compare() {
  local name=$1 font=$2 song=$3 cores=${4:-$CORE}
  local decode=()
  # A build from before the option decodes on one thread anyway.
  "$BUILD/cli/sonivera" --help | grep -q -- --decode-threads && decode=(--decode-threads="$(taskset -c "$cores" nproc)")
  : >"$work/ours.txt"
  : >"$work/peer.txt"
  local i
  for ((i = 0; i < RUNS; i++)); do
    run_once "$work/ours.txt" "$cores" "$BUILD/cli/sonivera" -q -c "$work/empty.cfg" -f "$font" -r "$RATE" \
      "${decode[@]}" -o "$work/ours.wav" "$song"
    [[ -n $PEER ]] && run_once "$work/peer.txt" "$cores" "$PEER" -ni -q -F "$work/peer.wav" -r "$RATE" "$font" "$song"
  done
  local ours_s ours_mib peer_s=- peer_mib=- ratio=-
  ours_s=$(cut -d' ' -f1 "$work/ours.txt" | median)
  ours_mib=$(cut -d' ' -f2 "$work/ours.txt" | median | awk '{ printf "%.1f", $1 / 1024 }')
  if [[ -n $PEER ]]; then
    peer_s=$(cut -d' ' -f1 "$work/peer.txt" | median)
    peer_mib=$(cut -d' ' -f2 "$work/peer.txt" | median | awk '{ printf "%.1f", $1 / 1024 }')
    ratio=$(awk -v a="$peer_s" -v b="$ours_s" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }')
  fi
  printf '%-34s %10s %10s %8s %12s %12s\n' "$name" "$ours_s" "$peer_s" "$ratio" "$ours_mib" "$peer_mib"
}

compare "long song, generated bank" "$work/bank.sf2" "$work/long.mid"
compare "example, generated bank" "$work/bank.sf2" "$work/example.mid"
if [[ -f $GM_FONT ]]; then
  compare "long song, TimGM6mb" "$GM_FONT" "$work/long.mid"
  compare "example, TimGM6mb" "$GM_FONT" "$work/example.mid"
  compare "vibrato song, TimGM6mb" "$GM_FONT" "$work/vibrato.mid"
fi
if [[ -f $LARGE_GM_FONT ]]; then
  compare "long song, FluidR3_GM" "$LARGE_GM_FONT" "$work/long.mid"
fi
if [[ -f $COMPRESSED_FONT ]]; then
  compare "every program, MuseScore (cores)" "$COMPRESSED_FONT" "$work/every.mid" "$CORES"
  compare "long song, MuseScore (cores)" "$COMPRESSED_FONT" "$work/long.mid" "$CORES"
fi
echo "ratio: the peer's median wall time over sonivera's ($RUNS runs each, in turn, on core $CORE;"
echo "  the (cores) cases on cores $CORES, sonivera decoding on $(taskset -c "$CORES" nproc) threads; $RATE Hz)"
