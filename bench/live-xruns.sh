#!/usr/bin/env bash
# Live play in real time: sonivera --live on a JACK server of its own (the
# dummy driver, 64-frame periods at 48 kHz, without real-time scheduling unless
# asked for) is sent
# the long dense song of the benchmarks (tools/make_bench_files.cpp) for 60 s
# by the test client, and prints what it counted when it ends: the messages,
# the callback's peak load and the xruns.
#
# Usage: bench/live-xruns.sh [BUILD_DIR]   (default build/native; built when needed)
# Environment: SONIVERA_LIVE_SECONDS (default 60), SONIVERA_LIVE_PERIOD
#              (frames, default 64), SONIVERA_LIVE_BANK (default the built-in bank),
#              SONIVERA_LIVE_REALTIME=1 (jackd --realtime).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The server's shared memory in a /dev/shm of its own, as in the tests.
if [[ -z ${SONIVERA_JACK_ISOLATED:-} ]]; then
  export SONIVERA_JACK_ISOLATED=1
  exec bash "$ROOT/tests/jack/isolated.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
BUILD=${1:-$ROOT/build/native}
SECONDS_PLAYED=${SONIVERA_LIVE_SECONDS:-60}
PERIOD=${SONIVERA_LIVE_PERIOD:-64}

if [[ ! -x $BUILD/cli/sonivera || ! -x $BUILD/tests/jack_song_client || ! -x $BUILD/bench/make_bench_files ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DSONIVERA_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target sonivera jack_song_client make_bench_files >/dev/null
fi
BANK=${SONIVERA_LIVE_BANK:-$BUILD/cli/sonivera-gm.sf2}

work=$(mktemp -d "${TMPDIR:-/tmp}/sonivera-live-xruns.XXXXXX")
export JACK_DEFAULT_SERVER=sonivera-bench-$$ JACK_NO_START_SERVER=1
jackd_pid=
player_pid=
cleanup() {
  [[ -n $player_pid ]] && kill "$player_pid" 2>/dev/null
  [[ -n $jackd_pid ]] && kill "$jackd_pid" 2>/dev/null && wait "$jackd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$BUILD/bench/make_bench_files" "$work/bank.sf2" "$work/long.mid" "$work/every.mid" "$work/vibrato.mid"
scheduling=--no-realtime
[[ ${SONIVERA_LIVE_REALTIME:-0} == 1 ]] && scheduling=--realtime
jackd "$scheduling" -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p "$PERIOD" >"$work/jackd.log" 2>&1 </dev/null &
jackd_pid=$!
jack_wait -w -t 10 >/dev/null 2>&1 || { echo "live-xruns: the JACK server did not start" >&2; exit 1; }
"$BUILD/cli/sonivera" --live -f "$BANK" --jack-name live --no-connect </dev/null >/dev/null 2>"$work/player.err" &
player_pid=$!
"$BUILD/tests/jack_song_client" play live "$BANK" "$work/long.mid" "$SECONDS_PLAYED"
kill -INT "$player_pid"
wait "$player_pid" || true
player_pid=
echo "period $PERIOD frames at 48000 Hz, $SECONDS_PLAYED s, jackd $scheduling:"
grep "^Live:" "$work/player.err"
