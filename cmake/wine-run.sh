#!/usr/bin/env bash
# Runs a program of the Windows cross build under Wine, in the build tree's
# own prefix:  wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
#
# Wine's service processes keep the standard streams of the program that
# started them open for as long as the Wine server lives, so a caller that
# reads a program's output to its end (CTest does) would wait for the server.
# The first start therefore brings the server and its services up with their
# streams on /dev/null, and keeps the server for a minute after its last
# program so that the next start is quick.
set -euo pipefail

# Wine takes only an absolute prefix.
WINEPREFIX=$(realpath -m "$1")
export WINEPREFIX
shift
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

mkdir -p "$WINEPREFIX"
{
  flock 9
  # Succeeds only when no server runs for this prefix yet. The server must not
  # inherit the lock, or every later start would wait until the server ends.
  if wineserver -p60 2>/dev/null 9>&-; then
    wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$WINEPREFIX.lock"

exec wine "$@"
