#!/usr/bin/env bash
# The Windows ZIP, unpacked into a directory of any name: it holds the two
# programs, the bank, a sonivera.cfg that names the bank and the README as
# Windows text; sonivera.exe run from elsewhere, with no configuration to
# find, renders the example song with the bank beside it.
#   windows_zip.sh   (SONIVERA_SOURCE, SONIVERA_NATIVE, SONIVERA_DIST,
#                     SONIVERA_WINDOWS, SONIVERA_WORK from the test command)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

version=$(project_version)
zip=$SONIVERA_DIST/sonivera-$version-win32.zip
[[ -f $zip ]] || fail "no ZIP $zip"
work=$SONIVERA_WORK
prefix=$SONIVERA_WINDOWS/wineprefix
rm -rf "$work"
mkdir -p "$work/any place" "$work/empty"
windows_path() { echo "Z:$1" | tr / '\\'; }

(cd "$work/any place" && unzip -q "$zip")
unpacked="$work/any place/sonivera-$version-win32"
diff <(printf '%s\n' README.txt Sonivera95.exe example.mid sonivera-gm.sf2 sonivera.cfg sonivera.exe) \
  <(cd "$unpacked" && ls) || fail "the ZIP holds other files"
for text in README.txt sonivera.cfg; do
  [[ -s $unpacked/$text ]] || fail "$text is empty"
  ! grep -q $'[^\r]$' "$unpacked/$text" && ! grep -q $'^$' "$unpacked/$text" ||
    fail "$text has lines without a Windows line end"
done
tr -d '\r' <"$unpacked/sonivera.cfg" | grep -qx 'soundfont sonivera-gm.sf2' || fail "sonivera.cfg does not name the bank"

cd "$work/empty"
status=0
bash "$SONIVERA_SOURCE/cmake/wine-run.sh" "$prefix" "$unpacked/sonivera.exe" -v -o song.wav \
  "$(windows_path "$unpacked/example.mid")" 2>"$work/render.log" </dev/null || status=$?
((status == 0)) || { cat "$work/render.log" >&2; fail "sonivera.exe did not render (status $status)"; }
tr -d '\r' <"$work/render.log" | grep -qixF "SoundFont: $(windows_path "$unpacked/sonivera-gm.sf2")" ||
  { cat "$work/render.log" >&2; fail "sonivera.exe did not take the bank beside it"; }
reference_render "$work/reference.wav" "$SONIVERA_NATIVE/cli/sonivera-gm.sf2" "$SONIVERA_NATIVE/cli/example.mid"
cmp song.wav "$work/reference.wav" || fail "the render differs from the build tree's"
echo "windows_zip: passed ($(stat -c %s "$zip") bytes)"
