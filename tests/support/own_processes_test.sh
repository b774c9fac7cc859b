#!/usr/bin/env bash
# tools/own_processes.sh against a pid that another process took over once the first one ended,
# as the kernel hands pids out again on a busy machine: nothing the helper sends reaches the
# newcomer, a process or a process group, while what is still the script's own is stopped.
# The test runs in a pid namespace of its own, whose next pid it sets so that the newcomer gets
# the ended process's pid.
#
#   own_processes_test.sh OWN_PROCESSES_SH
set -euo pipefail
helper="$1"
fail() { echo "own_processes_test: $*" >&2; exit 1; }
if [ "${2:-}" != --inside ]; then
  if [ "$(id -u)" = 0 ]; then space=(unshare --pid --fork --mount-proc); else space=(unshare --map-root-user --pid --fork --mount-proc); fi
  "${space[@]}" true 2> /dev/null || { echo "own_processes_test: no pid namespace here, skipped"; exit 77; }
  exec "${space[@]}" bash "$0" "$helper" --inside
fi
. "$helper"

newcomers=()
trap 'for p in "${newcomers[@]}"; do kill -9 "$p" 2> /dev/null || true; done' EXIT
# STARTER...: starts a short process with STARTER, lets it end, then starts "STARTER sleep 60"
# with the same pid: taken=(ENDED NEWCOMER).
take_over() {
  "$@" sleep 0.01 &
  local ended=$!
  own "$ended"
  wait "$ended"
  # Start times count in clock ticks (10 ms); a real take-over comes after a whole round of pids.
  sleep 0.05
  echo $((ended - 1)) > /proc/sys/kernel/ns_last_pid
  "$@" sleep 60 &
  local newcomer=$!
  newcomers+=("$newcomer")
  [ "$newcomer" = "$ended" ] || fail "the newcomer got pid $newcomer, not $ended"
  taken=("$ended" "$newcomer")
}
alive() { kill -0 "$1" 2> /dev/null && [ "$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat")" != Z ]; }

# Each way of stopping, on a pid now somebody else's.
for way in "signal_own TERM" "stop_pid" "end_pid" "kill_pid" "stop_all_own 0" "kill_all_own"; do
  take_over env
  ! is_own "${taken[0]}" || fail "$way: the taken-over pid still counts as the script's own"
  read -r -a command <<< "$way"
  case "${command[0]}" in
    *_all_own) "${command[@]}" ;;
    signal_own) "${command[@]}" "${taken[0]}" ;;
    *) "${command[@]}" "${taken[0]}" 1 ;;
  esac
  alive "${taken[1]}" || fail "$way reached the process that took the pid over"
done

# A group whose leader and members ended: its id taken over by a new group's leader.
take_over setsid
stop_group "${taken[0]}" 1
alive "${taken[1]}" || fail "stop_group reached the group that took the id over"

# What is still the script's own is stopped, one that ignores SIGTERM killed.
sh -c 'exec sleep 60' &
asked=$!
own "$asked"
sh -c 'trap "" TERM; while :; do sleep 1; done' &
stubborn=$!
own "$stubborn"
setsid sh -c 'sleep 60 & wait' &
group=$!
own "$group"
is_own "$asked" || fail "a running process is not the script's own"
stop_pid "$asked" 50
stop_group "$group" 50
stop_all_own 5
for p in "$asked" "$stubborn" "$group"; do ! alive "$p" || fail "pid $p still runs after its stop"; done
[ -z "$(ps -eo pgid= | awk -v g="$group" '$1 == g')" ] || fail "the group's member outlived stop_group"
echo "own_processes_test: ok"
