#!/usr/bin/env bash
# Builds and tests every configuration of Sonivera on Debian 12:
#   native     RelWithDebInfo build, CTest
#   bench      each benchmark program of the native build, run briefly
#   windows    32-bit Windows cross build, CTest under Wine
#   compare    scripts/compare-builds.sh NATIVE_DIR WINDOWS_DIR, when it exists
#   package    scripts/package.sh (from the native and Windows builds), then the
#              packages installed and removed for real: the Debian package on
#              this machine, the Windows installer and ZIP under Wine
#   sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build, CTest
#   fuzz       libFuzzer targets over their corpus, then fuzzed for a while
# Missing Debian packages are installed first (as root, or through sudo).
# Exits non-zero when any stage fails.
#
# Environment:
#   SONIVERA_STAGES        stages to run, in the order above
#                          (default "native bench windows compare package sanitize fuzz")
#   SONIVERA_FUZZ_SECONDS  fuzzing time per target (default 30)
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD=$ROOT/build
JOBS=$(nproc)
STAGES=${SONIVERA_STAGES:-native bench windows compare package sanitize fuzz}
FUZZ_SECONDS=${SONIVERA_FUZZ_SECONDS:-30}
CTEST_SECONDS=1200

PACKAGES=(
  cmake g++ make ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev
  clang libclang-rt-14-dev
  mingw-w64 gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix
  wine wine32:i386
  xvfb xauth imagemagick fonts-wine
  libstb-dev libvorbis-dev libsndfile1-dev
  libjack-jackd2-dev jackd2 sox
  timgm6mb-soundfont fluidr3mono-gm-soundfont
  dpkg-dev lintian man-db nsis unzip
  slurm-wlm munge python3
)

log() { printf '\n=== %s ===\n' "$*"; }

missing_packages() {
  local package status
  for package in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)
    [[ $status == ii* ]] || echo "$package"
  done
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages)
  if ((${#missing[@]} == 0)); then
    echo "All build packages are installed."
    return 0
  fi
  local sudo=()
  if ((EUID != 0)); then
    command -v sudo >/dev/null || { echo "Missing packages (${missing[*]}) and not root." >&2; return 1; }
    sudo=(sudo)
  fi
  log "Installing ${missing[*]}"
  mkdir -p "$BUILD"
  local apt_log=$BUILD/apt.log
  {
    dpkg --print-foreign-architectures | grep -qx i386 || "${sudo[@]}" dpkg --add-architecture i386
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
  } >"$apt_log" 2>&1 </dev/null || {
    tail -n 40 "$apt_log"
    echo "Package installation failed; the whole log is $apt_log" >&2
    return 1
  }
  echo "Installed; the log is $apt_log"
}

GENERATOR=()
command -v ninja >/dev/null && GENERATOR=(-G Ninja)

# configure_and_build DIR TARGET [CMAKE_ARGS...]: the build's output goes to
# DIR/build.log; warnings are always shown, the rest only when it fails.
configure_and_build() {
  local dir=$1 target=$2
  shift 2
  mkdir -p "$dir"
  local build_log=$dir/build.log
  if cmake -S "$ROOT" -B "$dir" "${GENERATOR[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$build_log" 2>&1 &&
    cmake --build "$dir" -j"$JOBS" --target "$target" >>"$build_log" 2>&1; then
    grep -E -A3 'warning:' "$build_log"
    echo "Built $target in ${dir#"$ROOT"/}"
    return 0
  fi
  grep -E -B2 -A6 'error:|Error|FAILED:' "$build_log" | head -n 120
  echo "Build failed; the whole log is $build_log" >&2
  return 1
}

TESTS_PASSED=0
TESTS_FAILED=0

# Runs CTest and adds its counts to the totals printed at the end.
run_ctest() {
  local dir=$1 ctest_log=$1/ctest.log
  shift
  # Bounded per test and as a whole, so that a hang fails the stage in time.
  timeout "$CTEST_SECONDS" \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$JOBS" --timeout 300 "$@" </dev/null 2>&1 |
    tee "$ctest_log" | grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'
  local status=${PIPESTATUS[0]}
  ((status == 124)) && echo "CTest did not finish within $CTEST_SECONDS s" >&2
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$ctest_log" | tail -n 1)
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    TESTS_FAILED=$((TESTS_FAILED + BASH_REMATCH[1]))
    TESTS_PASSED=$((TESTS_PASSED + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  return "$status"
}

stage_native() {
  configure_and_build "$BUILD/native" all -DSONIVERA_BENCH=ON && run_ctest "$BUILD/native"
}

stage_bench() {
  configure_and_build "$BUILD/native" sonivera_benches -DSONIVERA_BENCH=ON || return 1
  local source program status=0 found=0
  for source in "$ROOT"/bench/*_bench.cpp; do
    [[ -f $source ]] || continue
    found=1
    program=${source##*/}
    program=$BUILD/native/bench/${program%.cpp}
    echo "--- ${program##*/}"
    "$program" --benchmark_min_time=0.01 </dev/null || { echo "${program##*/} failed" >&2; status=1; }
  done
  ((found)) || echo "No benchmarks."
  return "$status"
}

WINE_DIR=$BUILD/windows

start_wine() {
  export WINEPREFIX=$WINE_DIR/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  # A server that stays up spares every test program the server's start-up.
  # It only becomes persistent when it is the one that starts, so any server
  # left over from an earlier run of this prefix goes first. Its services are
  # started here, away from the output pipes of the tests (see
  # cmake/wine-run.sh, through which CTest starts every program).
  wineserver -k 2>/dev/null
  wineserver -p || { echo "wineserver did not start" >&2; return 1; }
  wineboot </dev/null >"$WINE_DIR/wineboot.log" 2>&1 || { cat "$WINE_DIR/wineboot.log"; return 1; }
}

stop_wine() {
  [[ -n ${WINEPREFIX:-} ]] && wineserver -k 2>/dev/null
  unset WINEPREFIX
  return 0
}
trap 'stop_wine; stop_xvfb' EXIT

XVFB_PID=

# An X server of its own for the windows of the Windows program's tests: Xvfb
# picks a free display number and tells it.
start_xvfb() {
  local display_file=$WINE_DIR/xvfb-display
  mkdir -p "$WINE_DIR"
  : >"$display_file"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" </dev/null >"$WINE_DIR/xvfb.log" 2>&1 &
  XVFB_PID=$!
  local waited=0
  until [[ -s $display_file ]]; do
    kill -0 "$XVFB_PID" 2>/dev/null && ((waited < 600)) || { echo "Xvfb did not start" >&2; cat "$WINE_DIR/xvfb.log"; return 1; }
    sleep 0.1
    ((waited += 1))
  done
  export DISPLAY=:$(tr -d '[:space:]' <"$display_file")
  echo "Xvfb on display $DISPLAY"
}

stop_xvfb() {
  [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  XVFB_PID=
  unset DISPLAY
  return 0
}

stage_windows() {
  # The generated bank and song come from the native build, so that both
  # builds play the very same bytes.
  local host_files=()
  [[ -f $BUILD/native/cli/sonivera-gm.sf2 ]] && host_files+=(-DSONIVERA_HOST_BANK="$BUILD/native/cli/sonivera-gm.sf2")
  [[ -f $BUILD/native/cli/example.mid ]] && host_files+=(-DSONIVERA_HOST_SONG="$BUILD/native/cli/example.mid")
  configure_and_build "$WINE_DIR" all -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" \
    -DSONIVERA_BENCH=OFF "${host_files[@]}" || return 1
  # The window program's scenarios need a display; the rest run without one.
  # (cmake/wine-run.sh starts Wine again when Wine itself dies while starting
  # a program; a test that fails is never run again.)
  start_xvfb || return 1
  local status=0
  start_wine && run_ctest "$WINE_DIR" || status=1
  stop_xvfb
  return "$status"
}

stage_compare() {
  local script=$ROOT/scripts/compare-builds.sh
  if [[ ! -f $script ]]; then
    echo "No scripts/compare-builds.sh."
    return 0
  fi
  if [[ ! -f $BUILD/native/CMakeCache.txt || ! -f $WINE_DIR/CMakeCache.txt ]]; then
    echo "compare needs the native and windows stages first." >&2
    return 1
  fi
  [[ -n ${WINEPREFIX:-} ]] || start_wine || return 1
  bash "$script" "$BUILD/native" "$WINE_DIR" </dev/null
}

# Each package test is a script of tests/packages/ and counts as one test.
stage_package() {
  if [[ ! -f $BUILD/native/CMakeCache.txt || ! -f $WINE_DIR/CMakeCache.txt ]]; then
    echo "package needs the native and windows stages first." >&2
    return 1
  fi
  local package_log=$BUILD/package.log
  if ! SONIVERA_JOBS=$JOBS bash "$ROOT/scripts/package.sh" >"$package_log" 2>&1 </dev/null; then
    tail -n 40 "$package_log"
    echo "scripts/package.sh failed; the whole log is $package_log" >&2
    return 1
  fi
  ls -l "$ROOT/dist"
  start_xvfb || return 1
  local test status=0
  for test in lintian install_tree debian_package windows_zip windows_installer; do
    if SONIVERA_SOURCE=$ROOT SONIVERA_NATIVE=$BUILD/native SONIVERA_WINDOWS=$WINE_DIR SONIVERA_DIST=$ROOT/dist \
      SONIVERA_WORK=$WINE_DIR/package-tests/$test timeout 600 bash "$ROOT/tests/packages/$test.sh" </dev/null; then
      TESTS_PASSED=$((TESTS_PASSED + 1))
    else
      echo "package test $test FAILED" >&2
      TESTS_FAILED=$((TESTS_FAILED + 1))
      status=1
    fi
  done
  stop_xvfb
  return "$status"
}

stage_sanitize() {
  # Every finding fails the test that made it.
  export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  configure_and_build "$BUILD/sanitize" all -DSONIVERA_SANITIZE=ON -DSONIVERA_BENCH=OFF &&
    run_ctest "$BUILD/sanitize"
  local status=$?
  unset ASAN_OPTIONS UBSAN_OPTIONS
  return "$status"
}

# fuzz_one NAME: replays the corpus, then fuzzes into a scratch copy of it so
# that new inputs never land in the repository. Crashing inputs stay in
# build/fuzz/artifacts/NAME/.
fuzz_one() {
  local name=$1
  local program=$BUILD/fuzz/fuzz/${name}_fuzz
  local scratch=$BUILD/fuzz/corpus/$name
  local artifacts=$BUILD/fuzz/artifacts/$name
  local fuzz_log=$BUILD/fuzz/$name.log
  rm -rf "$scratch" "$artifacts"
  mkdir -p "$scratch" "$artifacts"
  [[ -d $ROOT/fuzz/corpus/$name ]] && cp -R "$ROOT/fuzz/corpus/$name/." "$scratch/"
  local options=(-artifact_prefix="$artifacts/" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1)
  if "$program" "${options[@]}" -runs=0 "$scratch" >"$fuzz_log" 2>&1 </dev/null &&
    "$program" "${options[@]}" -max_total_time="$FUZZ_SECONDS" "$scratch" >>"$fuzz_log" 2>&1 </dev/null; then
    echo "$name: $(find "$scratch" -type f | wc -l) inputs, $(grep -E '^stat::number_of_executed_units' "$fuzz_log" |
      tail -n 1 | grep -oE '[0-9]+$') runs, no crash"
    return 0
  fi
  tail -n 60 "$fuzz_log"
  local input
  for input in "$artifacts"/*; do
    [[ -f $input ]] || continue
    echo "--- crashing input $input"
    od -A x -t x1z -v "$input" | head -n 32
  done
  echo "$name failed; the whole log is $fuzz_log" >&2
  return 1
}

stage_fuzz() {
  configure_and_build "$BUILD/fuzz" sonivera_fuzzers -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSONIVERA_FUZZ=ON -DSONIVERA_TESTS=OFF -DSONIVERA_BENCH=OFF || return 1
  local source name status=0 found=0
  for source in "$ROOT"/fuzz/*_fuzz.cpp; do
    [[ -f $source ]] || continue
    found=1
    name=${source##*/}
    fuzz_one "${name%_fuzz.cpp}" || status=1
  done
  ((found)) || echo "No fuzz targets."
  return "$status"
}

SUMMARY=()
FAILED=0

run_stage() {
  local name=$1 start=$SECONDS result
  log "$name"
  if "stage_$name"; then result=passed; else result=FAILED; FAILED=1; fi
  SUMMARY+=("$(printf '%-9s %-7s %5d s' "$name" "$result" $((SECONDS - start)))")
}

total_start=$SECONDS
install_start=$SECONDS
install_packages || exit 1
SUMMARY+=("$(printf '%-9s %-7s %5d s' packages ready $((SECONDS - install_start)))")
for stage in $STAGES; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "Unknown stage $stage" >&2
    exit 2
  fi
  run_stage "$stage"
  [[ $stage == compare ]] && stop_wine
done
stop_wine

log "Summary"
printf '%s\n' "${SUMMARY[@]}"
printf 'all       %-7s %5d s\n' "$( ((FAILED)) && echo FAILED || echo passed)" $((SECONDS - total_start))
echo "Tests: $TESTS_PASSED passed, $TESTS_FAILED failed"
exit "$FAILED"
