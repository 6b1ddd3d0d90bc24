#!/usr/bin/env bash
# Builds the sonivera program if needed and renders the bundled example song
# to example.wav in the current directory with the built-in General MIDI bank.
# Build packages that are missing are installed with apt-get (as root, or
# through sudo).
#
# Usage: scripts/render-example.sh [OUTPUT.wav]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$ROOT/build/example
OUTPUT=${1:-example.wav}

PACKAGES=(cmake g++ make pkg-config libasound2-dev libstb-dev libsndfile1-dev)

install_missing() {
  local missing=() package
  for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  local sudo=()
  if ((EUID != 0)); then
    command -v sudo >/dev/null || { echo "Missing packages (${missing[*]}) and not root." >&2; exit 1; }
    sudo=(sudo)
  fi
  echo "Installing ${missing[*]} ..."
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" \
    >/dev/null
}

install_missing
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  echo "Configuring in $BUILD ..."
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSONIVERA_TESTS=OFF -DSONIVERA_BENCH=OFF >/dev/null
fi
echo "Building sonivera ..."
cmake --build "$BUILD" --target sonivera -j"$(nproc)" >/dev/null

# An empty configuration: the built-in bank alone, whatever this machine has.
empty_config=$(mktemp)
trap 'rm -f "$empty_config"' EXIT
"$BUILD/cli/sonivera" -c "$empty_config" -f "$BUILD/cli/sonivera-gm.sf2" -o "$OUTPUT" "$BUILD/cli/example.mid"
echo "Wrote $(cd "$(dirname "$OUTPUT")" && pwd)/$(basename "$OUTPUT")"
