#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own: it installs
# silently into Program Files\Sonivera; the Start-menu entry starts
# Sonivera95 in the install directory, where it finds its configuration and
# bank and plays a song through wave-out, the captured bytes being the
# installed command-line program's render; the About box and both programs'
# file properties carry the project's version; "Open with" on a MIDI file
# plays it with Sonivera95; the silent uninstaller takes away every file,
# shortcut and registry entry the installer made and keeps the user's
# Sonivera95.ini.
#   windows_installer.sh   (SONIVERA_SOURCE, SONIVERA_DIST, SONIVERA_WINDOWS,
#                           SONIVERA_WORK and DISPLAY from the test command)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[[ -n ${DISPLAY:-} ]] || fail "no X display for Sonivera95"

src=$SONIVERA_SOURCE
version=$(project_version)
setup=$SONIVERA_DIST/sonivera-$version-win32-setup.exe
[[ -f $setup ]] || fail "no installer $setup"
work=$SONIVERA_WORK
prefix=$work/prefix
driver=$SONIVERA_WINDOWS/tests/sonivera95_driver.exe
probe=$SONIVERA_WINDOWS/tests/shell_probe.exe
checker=$SONIVERA_WINDOWS/tests/capture_matches.exe
# Wine's menu builder would copy the Start menu into the desktop's menus of
# this machine; the prefix is the only place the test may change.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
rm -rf "$work"
mkdir -p "$work"
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null || true' EXIT

LIMIT=300
wine_run() { timeout "$LIMIT" bash "$src/cmake/wine-run.sh" "$prefix" "$@"; }
windows_text() { wine_run "$@" | tr -d '\r'; }
drive() { windows_text "$driver" "$@"; }
windows_path() { echo "Z:$1" | tr / '\\'; }
unix_path() { windows_text winepath -u "$1"; }
registry_value() {  # KEY NAME
  windows_text reg query "$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z]* *//p"
}
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Sonivera'

# What the prefix holds before the installer runs, once Wine has made it and
# the test's own settings are in (the sound driver, a desktop for the window).
wine_run wineboot -u >/dev/null 2>&1
wine_run reg add 'HKCU\Software\Wine\Drivers' /v Audio /d alsa /f >/dev/null
wine_run reg add 'HKCU\Software\Wine\Explorer\Desktops' /v sonivera-package /d 640x480 /f >/dev/null
for app in Sonivera95.exe sonivera95_driver.exe shell_probe.exe; do
  wine_run reg add "HKCU\\Software\\Wine\\AppDefaults\\$app\\Explorer" /v Desktop /d sonivera-package /f >/dev/null
done
# Wine records the sound devices at their first use: a song played through
# wave-out before the snapshot keeps those records out of the comparison.
timeout "$LIMIT" bash "$src/cmake/wine-capture.sh" "$work/first-sound.raw" "$prefix" \
  "$SONIVERA_WINDOWS/cli/sonivera.exe" -q -f "$(windows_path "$SONIVERA_WINDOWS/cli/sonivera-gm.sf2")" -t device \
  --max-time=1 "$(windows_path "$SONIVERA_WINDOWS/cli/example.mid")" </dev/null >/dev/null
snapshot() {  # NAME: the prefix's files and the registry trees an installer touches
  local drive_c
  drive_c=$(realpath "$prefix/drive_c")
  (cd "$drive_c" && find . | sort) >"$work/$1.files"
  wine_run reg export 'HKLM\Software' "$(windows_path "$work/$1.machine.reg")" /y >/dev/null
  wine_run reg export 'HKCU\Software' "$(windows_path "$work/$1.user.reg")" /y >/dev/null
}
ini=$(realpath "$prefix")/drive_c/windows/Sonivera95.ini
# The user's settings: verbose enough to show when a song has played.
printf '[Sonivera95]\r\nVerbosityLevel=1\r\n' >"$ini"
snapshot before

wine_run "$setup" /S || fail "the silent installer failed"
install_dir=$(registry_value "$uninstall_key" InstallLocation)
[[ $install_dir == 'C:\Program Files\Sonivera' ]] || fail "installed into '$install_dir'"
install_unix=$(unix_path "$install_dir")
for file in Sonivera95.exe sonivera.exe sonivera-gm.sf2 sonivera.cfg README.txt example.mid Uninstall.exe; do
  [[ -f $install_unix/$file ]] || fail "no $file in $install_dir"
done
windows_text uninstaller --list | grep -qF "|||Sonivera $version" || fail "not among the installed programs"
[[ $(registry_value "$uninstall_key" QuietUninstallString) == "\"$install_dir\\Uninstall.exe\" /S" ]] ||
  fail "no silent uninstall command"
size=$(registry_value "$uninstall_key" EstimatedSize)
installed_kib=$(du -s -k "$install_unix" | cut -f1)
[[ $size == 0x* ]] && ((size > installed_kib / 2 && size <= installed_kib)) ||
  fail "the size shown, '$size' KiB, is not that of the $installed_kib KiB installed"

for program in Sonivera95.exe sonivera.exe; do
  windows_text "$probe" file-version "$install_dir\\$program" >"$work/version.txt"
  diff <(printf '%s.0\n%s\n%s\n' "$version" "$version" "$version") "$work/version.txt" ||
    fail "$program's file properties do not carry version $version"
done

mapfile -t shortcuts < <(cd "$prefix/drive_c" && find . -name 'Sonivera95.lnk')
((${#shortcuts[@]} == 1)) || fail "${#shortcuts[@]} Start-menu entries for Sonivera95"
[[ ${shortcuts[0]} == */Start\ Menu/Programs/Sonivera95.lnk ]] || fail "the entry is ${shortcuts[0]}"
shortcut="C:${shortcuts[0]#.}"
shortcut=${shortcut//\//\\}
windows_text "$probe" shortcut "$shortcut" >"$work/shortcut.txt"
diff <(printf '%s\n%s\n' "$install_dir\\Sonivera95.exe" "$install_dir") "$work/shortcut.txt" ||
  fail "the entry does not start Sonivera95 in its install directory"

# The installed command-line program's render with the installed
# configuration at Sonivera95's default settings, in the install directory
# (the configuration names the bank beside it): what Sonivera95 must play.
song=$work/song.mid
cp "$SONIVERA_WINDOWS/cli/example.mid" "$song"
cd "$install_unix"
wine_run "$install_dir\\sonivera.exe" -q -c "$install_dir\\sonivera.cfg" -r 22050 --free-instruments \
  -o "$(windows_path "$work/reference.wav")" "$(windows_path "$song")"
cd "$work"

# plays_song CAPTURE STARTER...: STARTER starts Sonivera95 with the song; it
# must play it to its end through wave-out, exactly the reference's bytes.
plays_song() {
  local capture=$1
  shift
  timeout "$LIMIT" bash "$src/cmake/wine-capture.sh" "$capture" "$prefix" "$@" >>"$work/program.log" 2>&1 </dev/null &
  local starter=$!
  drive wait-window
  drive wait-message 'Playing time'
  [[ $capture != *shortcut* ]] || about_box_shows_version
  drive post-command 102
  local status=0
  wait "$starter" || status=$?
  ((status == 0)) || fail "Sonivera95 ended with status $status"
  wine_run "$checker" "$(windows_path "$work/reference.wav")" "$(windows_path "$capture")" ||
    fail "what Sonivera95 played is not the render"
}
about_box_shows_version() {
  drive post-command 107
  drive wait-dialog 'About Sonivera95' >/dev/null
  drive box-texts 'About Sonivera95' | grep -qxF "Sonivera version $version" || fail "the About box has not version $version"
  drive press 'About Sonivera95' 1
  drive wait-no-dialog 'About Sonivera95'
}

plays_song "$work/shortcut-capture.raw" "$probe" start-shortcut "$shortcut" "$(windows_path "$song")"

for type in .mid .midi; do
  wine_run reg query "HKCR\\$type\\OpenWithProgids" /v Sonivera95.MidiFile >/dev/null ||
    fail "$type files do not offer Sonivera95"
done
[[ $(windows_text reg query 'HKCR\Sonivera95.MidiFile\shell\open' /ve | sed -n 's/^ *[^ ]* *REG_SZ *//p') == \
  'Open with Sonivera95' ]] ||
  fail "the verb is not called Open with Sonivera95"
plays_song "$work/open-with-capture.raw" "$probe" open-with Sonivera95.MidiFile "$(windows_path "$song")"
cp "$ini" "$work/settings-before-uninstall.ini"

wine_run "$install_dir\\Uninstall.exe" /S || fail "the silent uninstaller failed"
# The uninstaller runs on from a copy of itself in the temporary directory
# (so that it can delete its own file): wait for the directory to go.
for ((waited = 0; waited < 600; waited++)); do
  [[ -e $install_unix ]] || break
  sleep 0.1
done
[[ ! -e $install_unix ]] || fail "the uninstaller left $install_dir: $(ls "$install_unix")"
# The copy (in the temporary directory) is marked to go at the next start of
# Windows; Wine's restart does that. Its directory, asked to go before the
# copy in it, stays: an empty ~nsuN.tmp is all the uninstaller may leave.
wine_run wineboot -r >/dev/null 2>&1
snapshot after
diff "$work/before.files" "$work/after.files" | grep -v -E '^> \./users/[^/]+/Temp/~nsu[0-9A-Za-z]*\.tmp$' |
  grep -E '^[<>]' && fail "the uninstaller left the files above (> lines) or took some"
while read -r left; do
  [[ -z $(ls -A "$prefix/drive_c/$left") ]] || fail "$left is not empty"
done < <(comm -13 "$work/before.files" "$work/after.files")
diff "$work/before.machine.reg" "$work/after.machine.reg" || fail "the registry differs after the uninstaller"
diff "$work/before.user.reg" "$work/after.user.reg" || fail "the user's registry differs after the uninstaller"
cmp "$ini" "$work/settings-before-uninstall.ini" || fail "the user's Sonivera95.ini was not kept"
echo "windows_installer: passed ($(stat -c %s "$setup") bytes)"
