#!/usr/bin/env bash
# cmake --install lays out the usual directories under any prefix, and the
# installed program finds its bank from its own place, also once the whole
# tree has been moved elsewhere.
#   install_tree.sh        (SONIVERA_SOURCE, SONIVERA_NATIVE from the test command)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/sonivera-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$SONIVERA_NATIVE" --prefix "$work/prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
expected=(bin/sonivera share/sonivera/sonivera-gm.sf2 share/sonivera/example.mid share/man/man1/sonivera.1.gz
  share/doc/sonivera/README.md share/doc/sonivera/copyright share/doc/sonivera/changelog.gz)
for file in "${expected[@]}"; do
  [[ -f $work/prefix/$file ]] || fail "cmake --install wrote no $file"
done
MANPATH=$work/prefix/share/man man -w sonivera | grep -qxF "$work/prefix/share/man/man1/sonivera.1.gz" ||
  fail "man does not find the installed page"

# The tree moves, and the program with it: the bank is found where it went.
mv "$work/prefix" "$work/moved"
renders_with_own_bank "$work/moved/bin/sonivera" "$work/moved/share/sonivera/sonivera-gm.sf2" \
  "$work/moved/share/sonivera/example.mid" "$work"
echo "install_tree: passed"
