#!/usr/bin/env bash
# The cost of the scheduler: one collection of generated songs rendered by one
# run with -j TASKS, and by a Slurm job array of TASKS tasks of one CPU each
# (--shard), on a one-node cluster started here (tests/slurm_cluster.sh, as
# root). Prints both wall times (the array's from sbatch to the end of its
# last task), their difference, and whether the two sets of files are the
# same byte for byte. Each is run RUNS times, taking turns at going first.
#
# Usage: bench/slurm-array.sh [BUILD_DIR]   (default build/native; built when needed)
# Environment: SONIVERA_ARRAY_TASKS (default 4), SONIVERA_ARRAY_SONGS (default
#              96), SONIVERA_ARRAY_SECONDS (length of each song, default 60),
#              SONIVERA_ARRAY_RUNS (default 3), SONIVERA_ARRAY_OPTIONS (more options
#              for every render, such as "-r 11025 -m -e u8" for small files).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build/native}
TASKS=${SONIVERA_ARRAY_TASKS:-4}
SONGS=${SONIVERA_ARRAY_SONGS:-96}
SECONDS_EACH=${SONIVERA_ARRAY_SECONDS:-60}
RUNS=${SONIVERA_ARRAY_RUNS:-3}
read -r -a OPTIONS <<<"${SONIVERA_ARRAY_OPTIONS:-}"

if [[ ! -x $BUILD/cli/sonivera || ! -x $BUILD/tests/make_song_set ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
  cmake --build "$BUILD" --target sonivera make_song_set >/dev/null
fi
sonivera=$BUILD/cli/sonivera
bank=$BUILD/cli/sonivera-gm.sf2

# shellcheck source=tests/slurm_cluster.sh
source "$ROOT/tests/slurm_cluster.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/sonivera-array-bench.XXXXXX")
trap 'stop_slurm_cluster; rm -rf "$work"' EXIT
start_slurm_cluster "$work/cluster"

mkdir -p "$work/songs"
"$BUILD/tests/make_song_set" "$work/songs" song "$SONGS" "$SECONDS_EACH" 8
ls "$work"/songs/*.mid >"$work/list.txt"
cat >"$work/render.sh" <<EOF
#!/bin/bash
exec "$sonivera" -q -f "$bank" ${OPTIONS[*]@Q} --files-from "$work/list.txt" --shard "\$SLURM_ARRAY_TASK_ID/$TASKS" -o "\$1/"
EOF
chmod +x "$work/render.sh"

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$@"; }

run_jobs() {
  rm -rf "$work/jobs"
  local start
  start=$(now)
  "$sonivera" -q -f "$bank" "${OPTIONS[@]}" -j "$TASKS" --files-from "$work/list.txt" -o "$work/jobs/"
  jobs_times+=("$(elapsed "$start" "$(now)")")
}

run_array() {
  rm -rf "$work/array"
  mkdir -p "$work/array" "$work/logs"
  local start job
  start=$(now)
  job=$(sbatch --parsable --array=1-"$TASKS" --cpus-per-task=1 --output="$work/logs/%a.log" \
    "$work/render.sh" "$work/array" | cut -d';' -f1)
  wait_for_slurm_job "$job" 3600
  array_times+=("$(elapsed "$start" "$(now)")")
}

# Each goes first in every other round, so that neither always meets the
# other's writes still on their way to the disk.
jobs_times=() array_times=()
for ((run = 1; run <= RUNS; ++run)); do
  if ((run % 2)); then run_jobs; run_array; else run_array; run_jobs; fi
  diff -r -q "$work/jobs" "$work/array" >/dev/null || { echo "the array's files differ from -j $TASKS's" >&2; exit 1; }
done

audio=$(du -sb "$work/jobs" | cut -f1)
echo "$SONGS songs of about $SECONDS_EACH s ($((audio / 1048576)) MiB of WAV), $TASKS tasks, $RUNS runs each"
echo "one run, -j $TASKS:        ${jobs_times[*]} s"
echo "job array of $TASKS tasks:  ${array_times[*]} s"
python3 - "${jobs_times[*]}" "${array_times[*]}" <<'EOF'
import statistics, sys
jobs = [float(t) for t in sys.argv[1].split()]
array = [float(t) for t in sys.argv[2].split()]
j, a = statistics.median(jobs), statistics.median(array)
print(f"medians: -j {j:.2f} s, array {a:.2f} s: the scheduler adds {a - j:.2f} s ({a / j:.2f}x)")
EOF
echo "outputs: identical"
