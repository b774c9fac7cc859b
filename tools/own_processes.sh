# Sourced by the scripts that start processes and stop them again. The kernel hands a pid out
# again once its process has ended and been reaped, and bash reaps its children as they end:
# a pid kept from a start can name somebody else's program (a browser, a sound server) by the
# time the script stops it. So each start is kept with its process's start time, and a signal
# goes only to a pid whose process still has that start time.
#
#   own PID...            keeps each as this script's (call it right after the start)
#   is_own PID            true while that process is there (a zombie not yet reaped counts)
#   signal_own SIG PID... sends SIG to each that is still there
#   stop_pid PID [TENTHS] asks it to end (SIGTERM), kills it after TENTHS tenths of a second
#                         (100 unless told), reaps it when it is a child, and forgets it
#   end_pid PID [TENTHS]  gives it TENTHS tenths of a second (50 unless told) to end by itself,
#                         its input closed say, then stops it
#   stop_all_own [TENTHS] the same for every process kept, all asked first, newest first
#   kill_pid PID          kills it outright (SIGKILL), reaps it and forgets it
#   kill_all_own          the same for every process kept
#
#   stop_group PID [TENTHS] the same for the process group PID leads (started with setsid),
#                         while its leader is ours: a group whose leader and members have all
#                         ended gives its id up for anybody's new group

declare -gA own_process_start=()
declare -ga own_process_order=()

# The start time of process $1, in clock ticks since boot; fails when there is none.
own_process_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2> /dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086 # the fields after the name, split on spaces
  set -- $stat
  [ -n "${20:-}" ] || return 1
  echo "${20}"
}

own() {
  local p t
  for p; do
    [ -n "$p" ] || continue
    t=$(own_process_start_time "$p") || continue
    own_process_start[$p]=$t
    own_process_order+=("$p")
  done
  return 0
}

is_own() {
  [ -n "${1:-}" ] && [ -n "${own_process_start[$1]:-}" ] &&
    [ "$(own_process_start_time "$1")" = "${own_process_start[$1]}" ]
}

# Ours and not yet ended: a zombie has ended, only its parent has not reaped it.
own_process_runs() {
  is_own "$1" && [ "$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2> /dev/null)" != Z ]
}

signal_own() {
  local signal="$1" p
  shift
  # A process seen as ours may end and be reaped before the signal reaches it: the kill then
  # fails, which must not end a caller running under `set -e` (a failed last command of an &&
  # list does).
  for p; do if is_own "$p"; then kill -s "$signal" "$p" 2> /dev/null || true; fi; done
  return 0
}

own_process_forget() {
  unset "own_process_start[$1]"
  local kept=() p
  for p in "${own_process_order[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  own_process_order=("${kept[@]}")
}

# Waits up to $2 tenths of a second for $1 to end, kills it if it has not, and waits for its end:
# a child of this shell is waited for (and so reaped), any other's end watched for.
own_process_finish() {
  local pid="$1" tenths="$2"
  for _ in $(seq "$tenths"); do own_process_runs "$pid" || break; sleep 0.1; done
  if is_own "$pid"; then
    kill -s KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
    for _ in $(seq 50); do own_process_runs "$pid" || break; sleep 0.1; done
  fi
  own_process_forget "$pid"
}

stop_pid() {
  local pid="${1:-}" tenths="${2:-100}"
  # Never kept, or already stopped: nothing of ours to stop.
  [ -n "$pid" ] && [ -n "${own_process_start[$pid]:-}" ] || return 0
  signal_own TERM "$pid"
  own_process_finish "$pid" "$tenths"
}

end_pid() {
  local pid="${1:-}" tenths="${2:-50}"
  [ -n "$pid" ] || return 0
  for _ in $(seq "$tenths"); do own_process_runs "$pid" || break; sleep 0.1; done
  stop_pid "$pid"
}

kill_pid() {
  [ -n "${1:-}" ] && [ -n "${own_process_start[$1]:-}" ] || return 0
  own_process_finish "$1" 0
}

stop_all_own() {
  local tenths="${1:-100}" i
  local order=("${own_process_order[@]}")
  for ((i = ${#order[@]} - 1; i >= 0; --i)); do signal_own TERM "${order[i]}"; done
  for ((i = ${#order[@]} - 1; i >= 0; --i)); do own_process_finish "${order[i]}" "$tenths"; done
  return 0
}

kill_all_own() {
  local p
  for p in "${own_process_order[@]}"; do own_process_finish "$p" 0; done
  return 0
}

stop_group() {
  local pid="${1:-}" tenths="${2:-100}"
  [ -n "$pid" ] || return 0
  if is_own "$pid"; then
    kill -TERM -- "-$pid" 2> /dev/null || true
    # Members hold the group's id while they run, reaped leader or not.
    for _ in $(seq "$tenths"); do kill -0 -- "-$pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  fi
  own_process_forget "$pid"
}
