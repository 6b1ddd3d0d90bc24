# Shared by the package tests (sourced): failure, the project's version, and
# running a program where no configuration or system SoundFont can be found.
# shellcheck shell=bash

fail() { echo "FAIL: $*" >&2; exit 1; }

# The one version number, as the project's CMakeLists.txt gives it.
project_version() {
  sed -n 's/^project(sonivera VERSION \([0-9.]*\) .*/\1/p' "$SONIVERA_SOURCE/CMakeLists.txt"
}

# without_system_instruments DIRECTORY COMMAND...: COMMAND in DIRECTORY with
# no configuration file to find (no $SONIVERA_CONFIG, an empty home) and, in a
# mount namespace of its own, empty system SoundFont and configuration
# directories: so that only the program's own bank can be chosen, on a machine
# that has General MIDI SoundFonts installed.
without_system_instruments() {
  local directory=$1
  shift
  mkdir -p "$directory/home"
  unshare --mount --propagation private -- env -u SONIVERA_CONFIG -u XDG_CONFIG_HOME HOME="$directory/home" \
    bash -c 'for hidden in /usr/share/sounds /etc/sonivera; do
               [[ -d $hidden ]] && { mount -t tmpfs none "$hidden" || exit 97; }
             done
             cd "$1" && shift && exec "$@"' hide "$directory" "$@"
}

# reference_render WAV BANK SONG: the build tree's own render of SONG with
# BANK and nothing else, the render an installed program must give.
reference_render() {
  local wav=$1 bank=$2 song=$3
  : >"$wav.cfg"
  "$SONIVERA_NATIVE/cli/sonivera" -q -c "$wav.cfg" -f "$bank" -o "$wav" "$song"
}

# renders_with_own_bank PROGRAM BANK SONG WORK: PROGRAM, given no instruments
# and finding none on the system, chooses BANK (its -v messages say so) and
# renders SONG as the build tree does with that bank.
renders_with_own_bank() {
  local program=$1 bank=$2 song=$3 work=$4
  mkdir -p "$work/empty"
  local status=0
  without_system_instruments "$work/empty" "$program" -v -o song.wav "$song" 2>"$work/render.log" || status=$?
  ((status != 97)) || fail "no mount namespace to hide the system's SoundFonts in (unshare, as root)"
  ((status == 0)) || { cat "$work/render.log" >&2; fail "$program did not render $song (status $status)"; }
  grep -qxF "SoundFont: $bank" "$work/render.log" ||
    { cat "$work/render.log" >&2; fail "$program did not choose $bank"; }
  [[ -z $(find "$work/empty" -name '*.cfg') ]] || fail "a configuration file appeared in the empty directory"
  reference_render "$work/reference.wav" "$SONIVERA_NATIVE/cli/sonivera-gm.sf2" "$SONIVERA_NATIVE/cli/example.mid"
  cmp "$work/empty/song.wav" "$work/reference.wav" || fail "$program's render differs from the build tree's"
}
