#!/usr/bin/env bash
# Debian's lintian finds no error in the Debian package; its warnings and
# notes are shown.
#   lintian.sh   (SONIVERA_SOURCE, SONIVERA_DIST from the test command)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

deb=$SONIVERA_DIST/sonivera_$(project_version)_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no package $deb"
status=0
report=$(lintian --info --display-info --pedantic "$deb" 2>&1) || status=$?
grep -v -E '^N:|root privileges' <<<"$report" || true
grep -q '^E: ' <<<"$report" && fail "lintian reports errors"
((status == 0)) || fail "lintian failed (status $status)"
echo "lintian: passed (no errors)"
