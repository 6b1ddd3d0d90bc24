#!/usr/bin/env bash
# A collection rendered by a Slurm job array on a one-node cluster of the
# test's own (tests/slurm_cluster.sh):
#  1. an array of 4 tasks, each rendering its --shard of one list, writes the
#     very files that one run of the whole list writes;
#  2. an array whose task 2 is cancelled while it renders, then submitted
#     again with --skip-existing, ends with the same files, and nothing
#     unfinished is left beside them.
#   slurm_array.sh SONIVERA MAKE_SONG_SET BANK
set -euo pipefail

sonivera=$1 make_song_set=$2 bank=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/slurm_cluster.sh
source "$here/slurm_cluster.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/sonivera-slurm.XXXXXX")
finish() {
  local status=$?
  set +e
  ((status == 0)) || slurm_cluster_logs
  stop_slurm_cluster
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

TASKS=4
start_slurm_cluster "$work/cluster" || fail "the Slurm cluster did not start (see above)"

# Twelve entries, three a task; the second is a long song with thick chords,
# the first of task 2's share, so that task 2 is still rendering it when it
# is cancelled.
mkdir -p "$work/songs"
"$make_song_set" "$work/songs" song 11 3
"$make_song_set" "$work/songs" long 1 480 24
{
  echo "$work/songs/song-1.mid"
  echo "$work/songs/long-1.mid"
  for i in $(seq 2 11); do echo "$work/songs/song-$i.mid"; done
} >"$work/list.txt"
# Small audio keeps the long song's file small.
format=(-f "$bank" -r 11025 -m -e u8)

"$sonivera" "${format[@]}" --files-from "$work/list.txt" -o "$work/single/" ||
  fail "the single run failed"
[[ $(ls -A "$work/single" | wc -l) == 12 ]] || fail "the single run did not write 12 files"

# What each task runs: the README's recipe.
cat >"$work/render.sh" <<EOF
#!/bin/bash
exec "$sonivera" ${format[*]@Q} --files-from "$work/list.txt" --shard "\$SLURM_ARRAY_TASK_ID/$TASKS" \
  --skip-existing -o "\$1/"
EOF
chmod +x "$work/render.sh"

submit() {
  local out=$1
  mkdir -p "$out" "$out.logs"
  sbatch --parsable --array=1-$TASKS --cpus-per-task=1 --output="$out.logs/task-%a.log" \
    "$work/render.sh" "$out" | cut -d';' -f1
}

# same_files DIRECTORY: the directory holds exactly the single run's files,
# byte for byte (hidden files included).
same_files() {
  local out=$1
  diff <(ls -A "$work/single") <(ls -A "$out") || fail "$out holds other files than the single run"
  local name
  for name in $(ls -A "$work/single"); do
    cmp -s "$work/single/$name" "$out/$name" || fail "$out/$name differs from the single run's"
  done
}

task_logs() {
  local log
  for log in "$1".logs/*.log; do
    echo "--- ${log##*/}"
    cat "$log"
  done
}

echo "1. an array of $TASKS tasks"
job=$(submit "$work/array")
wait_for_slurm_job "$job" 120 || fail "the array did not end"
task_logs "$work/array"
same_files "$work/array"
for ((task = 1; task <= TASKS; ++task)); do
  grep -q "^Shard $task/$TASKS: 3 rendered, 0 failed, 0 skipped" "$work/array.logs/task-$task.log" ||
    fail "task $task did not render its three songs"
done

echo "2. task 2 cancelled while it renders, then the array again"
job=$(submit "$work/cancelled")
# The long song's temporary file holds audio: the task is rendering it. It is
# held there so that the cancel reaches it before the song is done (Slurm
# wakes a stopped task before it signals it).
pid=
for ((tries = 0; tries < 6000; ++tries)); do
  for temporary in "$work"/cancelled/.long-1.wav.*.tmp; do
    [[ -f $temporary && $(stat -c %s "$temporary") -gt 44 ]] || continue
    pid=${temporary%.tmp}
    pid=${pid##*.}
    kill -STOP "$pid"
    break 2
  done
  sleep 0.01
done
[[ -n $pid ]] || fail "task 2 never started to write the long song"
scancel "${job}_2"
wait_for_slurm_job "$job" 120 || fail "the cancelled array did not end"
task_logs "$work/cancelled"
[[ ! -e $work/cancelled/long-1.wav ]] || fail "the long song was finished before the cancel reached it"
grep -q "long-1.mid: stopped at" "$work/cancelled.logs/task-2.log" || fail "task 2 did not stop the long song"
ls -A "$work/cancelled" | grep -q '^long-1.*part' || fail "task 2 kept no unfinished render of the long song"
kill -0 "$pid" 2>/dev/null && fail "task 2's process is still there"

job=$(submit "$work/cancelled")
wait_for_slurm_job "$job" 120 || fail "the array submitted again did not end"
task_logs "$work/cancelled"
same_files "$work/cancelled"
grep -q "^Shard 2/$TASKS: 3 rendered, 0 failed, 0 skipped" "$work/cancelled.logs/task-2.log" ||
  fail "task 2 submitted again did not render its three songs"
for task in 1 3 4; do
  grep -q "^Shard $task/$TASKS: 0 rendered, 0 failed, 3 skipped" "$work/cancelled.logs/task-$task.log" ||
    fail "task $task submitted again did not pass over its three songs"
done
