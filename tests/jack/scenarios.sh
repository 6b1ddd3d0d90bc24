#!/usr/bin/env bash
# The JACK scenarios of the live mode and the JACK output mode, each on a JACK
# server of its own (the dummy driver, no real-time scheduling), started and
# ended here:
#   scenarios.sh live SONG     the song played live equals its f32 render
#   scenarios.sh file          a file played with -t jack equals its f32 render
#   scenarios.sh burst         20,000 messages in one period
#   scenarios.sh preload_none  a note before its instrument is loaded is skipped
#   scenarios.sh no_server     no server: one error, status 1
#   scenarios.sh server_gone   the server ends while playing: one error, status 1
# Environment: SONIVERA (the program), SONG_CLIENT, BANK (a SoundFont), WORK (a
# scratch directory of the scenario's own).
set -uo pipefail

# Each scenario's server keeps its shared memory in a /dev/shm of its own.
if [[ -z ${SONIVERA_JACK_ISOLATED:-} ]]; then
  export SONIVERA_JACK_ISOLATED=1
  exec bash "$(dirname "${BASH_SOURCE[0]}")/isolated.sh" bash "${BASH_SOURCE[0]}" "$@"
fi

RATE=48000
# Long periods: the dummy driver, which paces itself by the wall clock, has
# been seen to stop for good when a period on a loaded machine overran it.
PERIOD=1024
mkdir -p "$WORK"
cd "$WORK" || exit 1
SERVER=sonivera-test-$$
export JACK_DEFAULT_SERVER=$SERVER JACK_NO_START_SERVER=1
JACKD_PID=
PLAYER_PID=

fail() {
  echo "FAIL: $*" >&2
  for log in jackd.log player.err; do
    [[ -s $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

cleanup() {
  [[ -n $PLAYER_PID ]] && kill "$PLAYER_PID" 2>/dev/null
  [[ -n $JACKD_PID ]] && kill "$JACKD_PID" 2>/dev/null && wait "$JACKD_PID" 2>/dev/null
}
trap cleanup EXIT
# A scenario stopped from outside (a test timeout) still ends its server.
trap 'exit 143' TERM
trap 'exit 130' INT

start_server() {
  command -v jackd >/dev/null || fail "jackd is not installed (Debian package jackd2)"
  jackd --no-realtime -n "$SERVER" -d dummy -r "$RATE" -p "$PERIOD" >jackd.log 2>&1 </dev/null &
  JACKD_PID=$!
  jack_wait -w -t 10 >/dev/null 2>&1 || fail "the JACK server $SERVER did not start"
}

stop_server() {
  kill "$JACKD_PID" 2>/dev/null
  wait "$JACKD_PID" 2>/dev/null
  JACKD_PID=
}

# start_player ARGS...: sonivera in the background, its messages in player.err.
start_player() {
  "$SONIVERA" "$@" </dev/null >player.out 2>player.err &
  PLAYER_PID=$!
}

# wait_for_player SECONDS: its exit status, or 124 when it is still running.
wait_for_player() {
  local tenths=$(($1 * 10))
  while kill -0 "$PLAYER_PID" 2>/dev/null && ((tenths-- > 0)); do sleep 0.1; done
  kill -0 "$PLAYER_PID" 2>/dev/null && return 124
  wait "$PLAYER_PID"
  local status=$?
  PLAYER_PID=
  return "$status"
}

stop_player() {
  kill -INT "$PLAYER_PID" 2>/dev/null
  wait_for_player 10
  local status=$?
  ((status == 0)) || fail "sonivera ended with status $status after Ctrl-C"
}

# render SONG: its f32 render at the server's rate, raw.
render() {
  "$SONIVERA" -f "$BANK" -r "$RATE" -e f32 -t raw -o render.f32 "$1" 2>render.err ||
    fail "the f32 render failed: $(cat render.err)"
}

live_player() {
  start_player --live -f "$BANK" --jack-name "live-$$" --no-connect "$@"
}

scenario_live() {
  "$SONG_CLIENT" make-song "$1" song.mid || fail "no song $1"
  render song.mid
  start_server
  live_player
  "$SONG_CLIENT" live "live-$$" "$BANK" song.mid render.f32 || fail "the live recording differs from the render"
  stop_player
}

scenario_file() {
  "$SONG_CLIENT" make-song programs song.mid || fail "no song"
  render song.mid
  start_server
  start_player -f "$BANK" -t jack --no-connect --jack-name "file-$$" song.mid
  "$SONG_CLIENT" file "file-$$" render.f32 || fail "the JACK recording differs from the render"
  wait_for_player 20 || fail "sonivera -t jack did not end well (status $?)"
}

scenario_burst() {
  start_server
  live_player
  local sent
  sent=$("$SONG_CLIENT" burst "live-$$" 20000) || fail "the burst was not sent"
  echo "$sent"
  kill -0 "$PLAYER_PID" 2>/dev/null || fail "sonivera did not survive the burst"
  stop_player
  local count refused
  read -r _ count _ refused <<<"$sent"
  ((count > 0)) || fail "no message of the burst was sent"
  # What did not fit into the period's buffer is dropped and counted as lost.
  grep -q "Live: $count messages received, $refused lost" player.err ||
    fail "sonivera did not count the $count messages it received and the $refused lost: $(grep Live: player.err)"
}

scenario_preload_none() {
  "$SONG_CLIENT" make-song repeat song.mid || fail "no song"
  start_server
  live_player --preload=none
  "$SONG_CLIENT" sounds-after "live-$$" "$BANK" song.mid 0.99 ||
    fail "the note before its instrument was loaded sounded, or the one after it did not"
  stop_player
  grep -q "1 notes skipped" player.err || fail "the skipped note was not counted: $(grep Live: player.err)"
}

scenario_no_server() {
  "$SONG_CLIENT" make-song programs song.mid || fail "no song"
  local args
  for args in "--live" "-t jack song.mid"; do
    # shellcheck disable=SC2086
    start_player -f "$BANK" $args
    wait_for_player 5
    local status=$?
    ((status == 1)) || fail "sonivera $args without a server: status $status, not 1"
    grep -q "no JACK server is running" player.err || fail "sonivera $args: $(cat player.err)"
    (($(grep -c . player.err) == 1)) || fail "sonivera $args said more than one line: $(cat player.err)"
  done
}

scenario_server_gone() {
  start_server
  live_player
  jack_wait -w -t 5 >/dev/null 2>&1
  local tries=100
  until jack_lsp 2>/dev/null | grep -q "live-$$:midi_in"; do
    ((tries-- > 0)) || fail "the live client did not come up"
    sleep 0.1
  done
  stop_server
  # Within a second of the server's end, with a margin for a loaded machine.
  wait_for_player 3
  local status=$?
  ((status == 1)) || fail "status $status after the server went away, not 1"
  grep -q "the server went away" player.err || fail "no clear message: $(cat player.err)"
}

scenario=${1:-}
shift || true
declare -F "scenario_$scenario" >/dev/null || { echo "no scenario '$scenario'" >&2; exit 2; }
"scenario_$scenario" "$@"
echo "passed: $scenario $*"
