# A one-node Slurm cluster of its own, for tests and benchmarks; sourced.
#
#   start_slurm_cluster DIR   munged, slurmctld and slurmd with their key,
#                             socket, configuration, ports, state and spool all
#                             inside DIR; exports SLURM_CONF so that sbatch,
#                             squeue and scancel talk to this cluster only
#   stop_slurm_cluster        ends every daemon that start_slurm_cluster started
#   wait_for_slurm_job ID SECONDS
#                             waits until no task of job ID is queued or running
#   slurm_cluster_logs        prints the daemons' logs (for a failure report)
#
# The functions work under set -e. Nothing under /etc, /run or /var is read or
# written. The daemons run as the
# calling user, which must be root: slurmd starts the tasks of every user.
# start_slurm_cluster says why and returns 1 when the cluster cannot start.

SLURM_CLUSTER_DIR=
SLURM_CLUSTER_PIDS=()

slurm_cluster_fail() {
  echo "Slurm cluster: $*" >&2
  return 1
}

# A TCP port on the loopback address that nothing listens on now.
slurm_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# slurm_wait_for SECONDS WHAT COMMAND...: runs COMMAND every tenth of a second
# until it succeeds.
slurm_wait_for() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 10))
  until "$@" >/dev/null 2>&1; do
    ((--tries > 0)) || { slurm_cluster_fail "$what did not happen within $seconds s"; return 1; }
    sleep 0.1
  done
}

slurm_start_daemon() {
  local name=$1
  shift
  "$@" </dev/null >"$SLURM_CLUSTER_DIR/$name.out" 2>&1 &
  SLURM_CLUSTER_PIDS+=($!)
}

start_slurm_cluster() {
  local dir=$1 program
  for program in munged mungekey munge slurmctld slurmd sbatch squeue sinfo scancel scontrol python3; do
    command -v "$program" >/dev/null || PATH=$PATH:/usr/sbin command -v "$program" >/dev/null ||
      { slurm_cluster_fail "$program is missing (Debian's slurm-wlm, munge and python3 packages)"; return 1; }
  done
  PATH=$PATH:/usr/sbin
  ((EUID == 0)) || { slurm_cluster_fail "slurmd must run as root to start tasks"; return 1; }
  SLURM_CLUSTER_DIR=$dir
  mkdir -p "$dir"/munge "$dir"/state "$dir"/spool "$dir"/log
  chmod 700 "$dir"/munge

  mungekey --create --keyfile="$dir/munge/munge.key" --force >/dev/null ||
    { slurm_cluster_fail "mungekey could not make a key"; return 1; }
  local socket=$dir/munge/munge.socket
  # --force: the temporary directory's parents (/tmp) are writable by all.
  slurm_start_daemon munged munged --foreground --force --socket="$socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/log/munged.log" --seed-file="$dir/munge/munged.seed"
  slurm_wait_for 20 "munged's start" munge --socket="$socket" --string=ready || return 1

  local host user cpus
  host=$(hostname -s)
  user=$(id -un)
  # The node as slurmd sees it: CPUs, sockets, cores, threads and memory.
  cpus=$(slurmd -C | sed -n 's/^NodeName=[^ ]* //p')
  [[ -n $cpus ]] || { slurm_cluster_fail "slurmd -C printed no node description"; return 1; }
  local controller_port node_port
  controller_port=$(slurm_free_port) && node_port=$(slurm_free_port) ||
    { slurm_cluster_fail "no free port"; return 1; }
  : >"$dir/plugstack.conf"
  cat >"$dir/slurm.conf" <<EOF
ClusterName=sonivera-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
KillWait=5
MinJobAge=60
SlurmctldTimeout=30
SlurmdTimeout=30
NodeName=$host NodeAddr=127.0.0.1 $cpus State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF=$dir/slurm.conf
  # -i: no state from an earlier cluster; -D: in the foreground, so that the
  # pid is the daemon's.
  slurm_start_daemon slurmctld slurmctld -D -i -f "$SLURM_CONF"
  slurm_wait_for 30 "slurmctld's start" scontrol ping || { slurm_cluster_logs; return 1; }
  slurm_start_daemon slurmd slurmd -D -f "$SLURM_CONF" -N "$host"
  slurm_wait_for 30 "the node's start" slurm_node_is_idle || { slurm_cluster_logs; return 1; }
}

slurm_node_is_idle() {
  sinfo -h -o %t 2>/dev/null | grep -qx idle
}

wait_for_slurm_job() {
  local job=$1 seconds=$2
  slurm_wait_for "$seconds" "the end of job $job" slurm_job_has_ended "$job"
}

slurm_job_has_ended() {
  local states
  states=$(squeue -h -j "$1" -o %T 2>/dev/null) || return 1
  [[ -z $states ]]
}

slurm_queue_is_empty() {
  local jobs
  jobs=$(squeue -h -o %i 2>/dev/null) || return 1
  [[ -z $jobs ]]
}

slurm_cluster_logs() {
  [[ -n $SLURM_CLUSTER_DIR ]] || return 0
  local log
  for log in "$SLURM_CLUSTER_DIR"/log/*.log "$SLURM_CLUSTER_DIR"/*.out; do
    [[ -s $log ]] || continue
    echo "--- ${log##*/}"
    tail -n 30 "$log"
  done
}

stop_slurm_cluster() {
  local i pid
  # Tasks still running (a test that failed half-way) end first: their step
  # daemons are not children of this shell.
  if [[ -n ${SLURM_CONF:-} ]] && ((${#SLURM_CLUSTER_PIDS[@]} > 0)); then
    scancel --quiet --user="$(id -un)" 2>/dev/null &&
      slurm_wait_for 15 "the end of every task" slurm_queue_is_empty
  fi
  # slurmd before slurmctld before munged: the reverse of the start.
  for ((i = ${#SLURM_CLUSTER_PIDS[@]} - 1; i >= 0; --i)); do
    pid=${SLURM_CLUSTER_PIDS[i]}
    kill "$pid" 2>/dev/null || continue
    # A daemon that does not end within ten seconds is made to.
    local waited=0
    while kill -0 "$pid" 2>/dev/null && ((waited++ < 100)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  SLURM_CLUSTER_PIDS=()
  return 0
}
