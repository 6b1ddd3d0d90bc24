#!/usr/bin/env bash
# Builds the three packages of Sonivera into dist/:
#   sonivera_VERSION_ARCH.deb        Debian package (CPack), from build/native
#   sonivera-VERSION-win32.zip       Windows programs, bank and texts, from build/windows
#   sonivera-VERSION-win32-setup.exe Windows installer (NSIS) of the same files
# The native and Windows builds are configured when they are not yet, and
# brought up to date when they are (the Windows build takes the native
# build's bank and example song). The packages it needs (dpkg-dev, nsis, the
# compilers) are those scripts/test.sh installs.
#
# Environment: SONIVERA_JOBS (parallel build jobs, default nproc).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD=$ROOT/build
JOBS=${SONIVERA_JOBS:-$(nproc)}
GENERATOR=()
command -v ninja >/dev/null && GENERATOR=(-G Ninja)

configure() {  # DIR [CMAKE_ARGS...]: only a build directory not configured yet
  local dir=$1
  shift
  [[ -f $dir/CMakeCache.txt ]] && return 0
  cmake -S "$ROOT" -B "$dir" "${GENERATOR[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

configure "$BUILD/native"
cmake --build "$BUILD/native" -j"$JOBS" --target sonivera_deb

configure "$BUILD/windows" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" -DSONIVERA_BENCH=OFF \
  -DSONIVERA_HOST_BANK="$BUILD/native/cli/sonivera-gm.sf2" -DSONIVERA_HOST_SONG="$BUILD/native/cli/example.mid"
cmake --build "$BUILD/windows" -j"$JOBS" --target sonivera_windows_packages

ls -l "$ROOT/dist"
