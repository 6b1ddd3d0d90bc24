#!/usr/bin/env bash
# End-to-end scenarios of Sonivera95 under Wine, one per run:
#   scenarios.sh SCENARIO
# CTest gives the paths in the environment (see tests/CMakeLists.txt):
# SONIVERA_SOURCE, SONIVERA_PREFIX, SONIVERA95, SONIVERA_DRIVER, SONIVERA_CLI,
# SONIVERA_BANK, SONIVERA_SONG, SONIVERA_WORK (scratch directory of the
# scenario) and SONIVERA_SHOTS (where screenshots go). The program runs in a
# Wine virtual desktop on the X display DISPLAY; without a display the
# scenario is skipped (exit 77).
#
# Every wait is on a condition (a window, a text, a process's end), bounded by
# the driver's and timeout's generous limits; nothing sleeps a fixed time.
set -euo pipefail

scenario=${1:?scenario}
[[ -n ${DISPLAY:-} ]] || { echo "no X display: skipped"; exit 77; }

src=$SONIVERA_SOURCE
prefix=$SONIVERA_PREFIX
work=$SONIVERA_WORK
shots=$SONIVERA_SHOTS
rm -rf "$work"
mkdir -p "$work" "$shots"
cd "$work"

PROGRAM_LIMIT=300
wine_run() { bash "$src/cmake/wine-run.sh" "$prefix" "$@"; }
# The driver's text output has Windows line ends.
drive() { timeout "$PROGRAM_LIMIT" bash "$src/cmake/wine-run.sh" "$prefix" "$SONIVERA_DRIVER" "$@" | tr -d '\r'; }
windows_path() { echo "Z:$1"; }
# The Open dialog takes only backslashes.
backslashed_path() { windows_path "$1" | tr / '\\'; }
fail() { echo "FAIL: $*" >&2; exit 1; }

ini=$(realpath -m "$prefix")/drive_c/windows/Sonivera95.ini
config=$work/sonivera.cfg
song_a=$work/a.mid
song_b=$work/b.mid
short_song=$work/short.mid
cp "$SONIVERA_SONG" "$short_song"
# Songs four minutes long: rendering runs far ahead of real time into the capture
# device, and these stay long enough for a command to cut them short.
SONG_MINUTES=4
python3 "$src/tests/windows_program/long_song.py" "$song_a" "$SONG_MINUTES"
cp "$song_a" "$song_b"
printf 'soundfont %s\n' "$(windows_path "$SONIVERA_BANK")" >"$config"

# Wine's own TrueType fonts (Debian's fonts-wine) are not in the prefix that
# wineboot made: without Marlett the caption buttons show as the letters
# "0 1 r". They go where Wine finds them, so that the windows look as a user's
# do.
fonts_dir=$(realpath -m "$prefix")/drive_c/windows/Fonts
for font in /usr/share/wine/fonts/*.ttf; do
  [[ -f $font ]] || fail "no $font: install fonts-wine"
  [[ -f $fonts_dir/${font##*/} ]] || cp "$font" "$fonts_dir/"
done

# The program and the driver run in one virtual desktop of Wine's, so that
# the window has its frame and title in the screenshots. Each scenario has a
# desktop of its own: the one of the scenario before may still be closing.
desktop=sonivera-$scenario
for app in Sonivera95.exe sonivera95_driver.exe; do
  wine_run reg add "HKCU\\Software\\Wine\\AppDefaults\\$app\\Explorer" /v Desktop /d "$desktop" /f >/dev/null
done
wine_run reg add 'HKCU\Software\Wine\Explorer\Desktops' /v "$desktop" /d 640x480 /f >/dev/null

# write_settings KEY=VALUE...: the settings file with these keys only (the
# rest take their defaults; the program then leaves the file as it is).
write_settings() {
  {
    printf '[Sonivera95]\r\n'
    printf 'CfgFileName=%s\r\n' "$(windows_path "$config")"
    printf '%s\r\n' "$@"
  } >"$ini"
}

# start_program [ARGUMENTS...]: in the background, its sound captured into
# $work/capture.raw; the process id in $program_pid.
start_program() {
  timeout "$PROGRAM_LIMIT" bash "$src/cmake/wine-capture.sh" "$work/capture.raw" "$prefix" "$SONIVERA95" "$@" \
    >>"$work/program.log" 2>&1 </dev/null &
  program_pid=$!
  drive wait-window
}

# wait_program PID: its exit status must be 0.
wait_program() {
  local status=0
  wait "$1" || status=$?
  ((status == 0)) || fail "the program ended with status $status"
}

quit_program() {
  drive post-command 102
  wait_program "$program_pid"
}

screenshot() {  # NAME GEOMETRY
  import -window root -crop "$2" +repage "$shots/$1.png"
}

# reference_render SONG OUTPUT [OPTIONS...]: the command-line program's render
# of the song with the window program's default settings.
reference_render() {
  local song=$1 output=$2
  shift 2
  wine_run "$SONIVERA_CLI" -q -c "$(windows_path "$config")" -r 22050 --free-instruments "$@" \
    -o "$(windows_path "$output")" "$(windows_path "$song")"
}
long_reference() { reference_render "$song_a" "$work/reference.wav"; }

check_bytes() { python3 "$src/tests/windows_program/check_audio.py" "$@"; }

# wav_is_render SONG: plays the current entry, SONG, into output.wav in the
# WAV mode and quits; the file must be the command-line program's render.
wav_is_render() {
  drive send-command 503
  drive wait-message-count 'Playing time' 1
  quit_program
  reference_render "$1" "$work/reference.wav"
  cmp output.wav "$work/reference.wav" || fail "output.wav differs from the command-line render"
}

# check_main_window SHOT: the status line and its label as the screenshot of
# the main window shows them.
check_main_window() {
  local offset
  offset=$(drive client-offset)
  python3 "$src/tests/windows_program/check_status_pixels.py" "$shots/$1.png" $offset || fail "client area at $offset"
}

case $scenario in
  transport)
    # Next, stop and quit through the window's messages, heard at the device.
    write_settings VerbosityLevel=1
    start_program "$(windows_path "$song_a")","$(windows_path "$song_b")"
    drive wait-message "MIDI file: $(windows_path "$song_a")"
    drive wait-caption a.mid
    screenshot main-playing "$(drive window-rect)"
    check_main_window main-playing
    drive post-command 507
    drive wait-message "MIDI file: $(windows_path "$song_b")"
    drive wait-caption b.mid
    drive send-command 505
    drive messages >"$work/messages.txt"
    grep -q 'Playing time' "$work/messages.txt" && fail "a song played to its end"
    quit_program
    long_reference
    # The capture holds the start of the first song, cut short, then part of
    # the second one.
    check_bytes next-and-stop "$work/capture.raw" "$work/reference.wav" "$SONG_MINUTES"
    ;;
  message_window)
    write_settings VerbosityLevel=1 ShowOutputWindow=1
    start_program "$(windows_path "$song_a")"
    drive wait-message "MIDI file: $(windows_path "$song_a")"
    [[ $(drive message-window-state) == visible ]] || fail "the message window is hidden"
    drive send-command 505
    drive messages >"$work/messages.txt"
    grep -qx "MIDI file: $(windows_path "$song_a")" "$work/messages.txt" || fail "no line of its own for the file"
    screenshot message-window "$(drive message-window-rect)"
    # Opened beside the main window, not over it.
    python3 - "$(drive window-rect)" "$(drive message-window-rect)" <<'CHECK' || fail "the message window covers the main window"
import re, sys
def rect(text):
    w, h, x, y = map(int, re.match(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", text).groups())
    return x, y, x + w, y + h
a, b = rect(sys.argv[1]), rect(sys.argv[2])
sys.exit(1 if a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3] else 0)
CHECK
    quit_program
    ;;
  second_instance)
    write_settings
    start_program
    first=$program_pid
    # Without files: the running window comes back to the top; this one ends with 0.
    drive minimize
    timeout "$PROGRAM_LIMIT" bash "$src/cmake/wine-run.sh" "$prefix" "$SONIVERA95" || fail "second instance failed"
    drive wait-in-front
    # With a file: the running one ends, this one plays.
    start_program "$(windows_path "$song_a")"
    wait_program "$first"
    drive wait-caption a.mid
    quit_program
    ;;
  quit_while_paused)
    # A held play thread is released and stopped on every way of quitting:
    # another instance's quit message, and the menu.
    write_settings VerbosityLevel=1
    start_program "$(windows_path "$song_a")"
    first=$program_pid
    drive wait-message "MIDI file: $(windows_path "$song_a")"
    drive send-command 504
    start_program "$(windows_path "$song_b")"
    wait_program "$first"
    drive wait-message "MIDI file: $(windows_path "$song_b")"
    drive send-command 504
    quit_program
    ;;
  output_menu)
    write_settings
    start_program "$(windows_path "$song_a")"
    drive wait-caption a.mid
    # Choosing the WAV mode while a file plays changes nothing: no file is written.
    drive send-command 151
    drive send-command 505
    [[ ! -e output.wav ]] || fail "the WAV mode was chosen while playing"
    drive open-menu O
    screenshot output-menu "$(drive window-rect | sed 's/x125+/x200+/')"
    drive close-menu
    quit_program
    ;;
  wav_from_menu)
    # The WAV mode chosen from the menu writes what the command-line program
    # renders with the same settings; the song comes through the Open dialog.
    write_settings VerbosityLevel=1
    start_program
    drive send-command 151
    drive post-command 101
    drive wait-dialog Open >/dev/null
    drive set-dialog-text Open 1148 "$(backslashed_path "$short_song")"
    drive press Open 1
    drive wait-no-dialog Open
    drive wait-caption short.mid
    wav_is_render "$short_song"
    ;;
  slider)
    write_settings VerbosityLevel=1
    start_program "$(windows_path "$short_song")"
    drive send-command 505
    drive send-command 151
    for position in 800 0; do
      drive slider "$position"
      drive send-command 503
      drive wait-message-count 'Playing time' $((position == 800 ? 1 : 2))
      cp output.wav "$work/at-$position.wav"
    done
    quit_program
    reference_render "$short_song" "$work/reference.wav"
    # From the second buffer on (the first is rendered before the command is
    # read) the song plays at amplification 1 (not 0: still sound) and 800.
    check_bytes amplification "$work/at-800.wav" "$work/reference.wav" 1
    check_bytes amplification "$work/at-0.wav" "$work/reference.wav" 800
    ;;
  hold_forward)
    write_settings VerbosityLevel=1
    start_program "$(windows_path "$song_a")"
    drive wait-message "MIDI file: $(windows_path "$song_a")"
    # About 17 s of sound with the sixth button held, then the song plays on
    # to its end.
    drive hold-button 5 "$(windows_path "$work/capture.raw")" 3000000
    drive wait-message 'Playing time'
    quit_program
    long_reference
    check_bytes skipped "$work/capture.raw" "$work/reference.wav"
    ;;
  settings_file)
    # No settings file: the configuration file "sonivera.cfg" is the one in
    # the working directory.
    rm -f "$ini"
    start_program
    quit_program
    [[ -f $ini ]] || fail "no settings file"
    python3 "$src/tests/windows_program/check_settings.py" "$ini" Amplification=45
    sed -i 's/^Amplification=45/Amplification=100/' "$ini"
    start_program
    [[ $(drive slider-position) == 700 ]] || fail "the slider does not show amplification 100"
    quit_program
    python3 "$src/tests/windows_program/check_settings.py" "$ini" Amplification=100
    ;;
  dialogs)
    write_settings
    start_program
    screenshot main-idle "$(drive window-rect)"
    check_main_window main-idle
    # The Output dialog takes the name of the current output mode as its title.
    for dialog in "107 About Sonivera95" "104 General  Configuration" "105 Win95 audio driver" \
      "103 Midi  Configuration" "109 Special"; do
      command=${dialog%% *}
      caption=${dialog#* }
      drive post-command "$command"
      screenshot "dialog-$command" "$(drive wait-dialog "$caption")"
      case $command in
        107)
          drive press "$caption" 101
          screenshot dialog-licence "$(drive wait-dialog 'Interesting message')"
          drive press 'Interesting message' 1
          drive wait-no-dialog 'Interesting message'
          ;;
        103)
          drive press "$caption" 106
          screenshot dialog-channels "$(drive wait-dialog 'Midi channels')"
          drive press 'Midi channels' 2
          drive wait-no-dialog 'Midi channels'
          ;;
      esac
      drive press "$caption" "$([[ $command == 107 ]] && echo 1 || echo 2)"
      drive wait-no-dialog "$caption"
    done
    quit_program
    ;;
  general_missing_config)
    # The General dialog's OK with a configuration file that is not there.
    write_settings
    start_program
    drive post-command 104
    drive wait-dialog 'General  Configuration' >/dev/null
    drive set-dialog-text 'General  Configuration' 101 "$(windows_path "$work/missing.cfg")"
    drive press 'General  Configuration' 1
    screenshot error-box "$(drive wait-dialog Sonivera95)"
    drive box-texts Sonivera95 | grep -qx 'Unable to load instrument definition file' || fail "no error box"
    drive press Sonivera95 1
    drive wait-no-dialog Sonivera95
    quit_program
    ;;
  empty_output_name)
    # An output file with no name: the error box, the message, and the
    # output.wav of before stays as it was.
    write_settings VerbosityLevel=1
    printf 'the render of before' >output.wav
    start_program "$(windows_path "$short_song")"
    drive send-command 505
    drive send-command 151
    drive post-command 105
    drive wait-dialog 'RIFF WAVE file' >/dev/null
    drive set-dialog-text 'RIFF WAVE file' 108 ''
    drive press 'RIFF WAVE file' 1
    drive wait-no-dialog 'RIFF WAVE file'
    drive post-command 503
    drive wait-box-text Sonivera95 'Unable to play midi file'
    drive messages | grep -qx 'The output file has no name' || fail "no message about the missing name"
    drive press Sonivera95 1
    drive wait-no-dialog Sonivera95
    quit_program
    [[ $(cat output.wav) == 'the render of before' ]] || fail "output.wav was changed"
    ! ls -A | grep -q '\.tmp' || fail "a temporary file is left: $(ls -A)"
    ;;
  loud_reverb_setting)
    # The reverb level the file asks for is limited as the Midi dialog limits
    # it: the song plays without a full-scale sample.
    write_settings VerbosityLevel=1 ReverbEffect=1500
    start_program "$(windows_path "$short_song")"
    drive wait-message-count 'Playing time' 1
    quit_program
    check_bytes not-full-scale "$work/capture.raw"
    ;;
  wide_name)
    # A name beyond the ANSI code page plays, whole, and is the title.
    wide_song="$work/Ωmega_日本.mid"
    cp "$short_song" "$wide_song"
    write_settings VerbosityLevel=1
    start_program "$(windows_path "$wide_song")"
    drive wait-caption 'Ωmega_日本.mid'
    drive wait-message-count 'Playing time' 1
    screenshot main-wide-name "$(drive window-rect)"
    quit_program
    # The command-line program takes the name too.
    reference_render "$wide_song" "$work/reference.wav"
    check_bytes whole-song "$work/capture.raw" "$work/reference.wav"
    ;;
  start_up_boxes)
    # No configuration file: its box, then the settings' box, one after the
    # other; the song of the command line waits for both.
    {
      printf '[Sonivera95]\r\n'
      printf 'CfgFileName=%s\r\nVerbosityLevel=1\r\n' "$(windows_path "$work/missing.cfg")"
    } >"$ini"
    start_program "$(windows_path "$short_song")"
    drive wait-box-text Sonivera95 'Unable to load instrument definition file'
    screenshot start-up-box "$(drive wait-dialog Sonivera95)"
    for expected in 'Unable to load instrument definition file' 'Unable to load sonivera95 configuration'; do
      drive wait-box-text Sonivera95 "$expected"
      [[ $(drive dialog-count Sonivera95) == 1 ]] || fail "more than one box at a time"
      [[ $(drive caption) == Sonivera95 ]] || fail "the play list started behind the box"
      [[ ! -s $work/capture.raw ]] || fail "sound played behind the box"
      drive press Sonivera95 1
    done
    drive wait-caption short.mid
    drive wait-message-count 'Playing time' 1
    quit_program
    [[ -s $work/capture.raw ]] || fail "the song did not play after the boxes"
    ;;
  wav_after_stop)
    # A song stopped on the sound card, then the next one into a WAV file:
    # the file holds that song alone, as the command-line program renders it.
    write_settings VerbosityLevel=1
    start_program "$(windows_path "$song_a")","$(windows_path "$short_song")"
    drive wait-message "MIDI file: $(windows_path "$song_a")"
    drive send-command 505
    drive send-command 151
    drive send-command 507
    drive wait-caption short.mid
    wav_is_render "$short_song"
    ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "$scenario: passed"
