#!/usr/bin/env bash
# The Debian package on this (disposable) machine: it installs with apt-get;
# sonivera from the PATH shows the project's version, renders the example
# song with the installed bank in a directory without configuration, and its
# manual page is found; apt-get remove takes away every file it installed.
# The machine is left as it was found: the package is removed again.
#   debian_package.sh        (SONIVERA_SOURCE, SONIVERA_NATIVE, SONIVERA_DIST from the test command)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

version=$(project_version)
deb=$SONIVERA_DIST/sonivera_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no package $deb"
((EUID == 0)) || fail "installing the package needs root"
status_of() { dpkg-query -W -f='${db:Status-Abbrev}' sonivera 2>/dev/null || true; }
[[ $(status_of) != ?i* ]] || fail "sonivera is installed already; this test installs and removes its own"

work=$(mktemp -d "${TMPDIR:-/tmp}/sonivera-deb.XXXXXX")
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends "$@" \
    >>"$work/apt.log" 2>&1 </dev/null || { cat "$work/apt.log" >&2; fail "apt-get $*"; }
}
cleanup() {
  [[ $(status_of) == ?i* ]] && apt remove sonivera
  [[ $(status_of) == ?c* ]] && apt purge sonivera
  rm -rf "$work"
}
trap cleanup EXIT

# Every path of the package (dpkg-deb lists them as ./usr/...), and which of
# them are there before it is installed (directories shared with the system).
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' | sort >"$work/package.list"
while read -r path; do [[ -e $path ]] && echo "$path"; done <"$work/package.list" >"$work/before.list"

apt install "$deb"
[[ $(status_of) == ii* ]] || fail "sonivera is not installed after apt-get install"
dpkg-query -L sonivera | grep -v '^/\.$' | sort >"$work/installed.list"
while read -r path; do [[ -e $path ]] || fail "$path of the package is missing"; done <"$work/package.list"
diff <(grep -v '^/$' "$work/package.list") "$work/installed.list" || fail "dpkg lists other files than the package holds"

[[ $(command -v sonivera) == /usr/bin/sonivera ]] || fail "sonivera on the PATH is $(command -v sonivera)"
[[ $(cd / && sonivera --version) == "sonivera $version" ]] || fail "sonivera --version says '$(sonivera --version)'"
[[ $(man -w sonivera) == /usr/share/man/man1/sonivera.1.gz ]] || fail "man -w sonivera gives '$(man -w sonivera)'"
man -P cat sonivera 2>/dev/null | grep -q 'sonivera' || fail "the manual page does not show"
for doc in README.md copyright changelog.gz; do
  [[ -s /usr/share/doc/sonivera/$doc ]] || fail "no /usr/share/doc/sonivera/$doc"
done

renders_with_own_bank sonivera /usr/share/sonivera/sonivera-gm.sf2 /usr/share/sonivera/example.mid "$work"

apt remove sonivera
[[ $(status_of) != ?i* ]] || fail "sonivera is still installed after apt-get remove"
while read -r path; do [[ -e $path ]] && echo "$path"; done <"$work/package.list" >"$work/after.list"
diff "$work/before.list" "$work/after.list" || fail "apt-get remove left the paths above behind (> lines)"
echo "debian_package: passed ($(stat -c %s "$deb") bytes)"
