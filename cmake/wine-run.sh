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
# Wine turns file names and arguments between Unix and Windows by the locale's
# character set: UTF-8, so that every name a Windows program can hold reaches
# the file system whole (the C locale's ASCII cannot hold them).
export LC_ALL=C.UTF-8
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

# On a loaded machine Wine itself now and then dies of a signal while it starts
# a program. A program of ours that fails or crashes ends with its own status
# or exception code instead, and is never run again; only Wine's own death by
# SIGABRT, SIGBUS or SIGSEGV is, twice at the most.
attempt=1
while :; do
  status=0
  wine "$@" || status=$?
  case $status in
    134 | 135 | 139)
      if ((attempt < 3)); then
        attempt=$((attempt + 1))
        echo "wine-run.sh: Wine ended with status $status; starting it again" >&2
        continue
      fi
      ;;
  esac
  exit "$status"
done
