# What the runs through Ondrel's real window share (tools/measure_in_window.sh,
# tools/library_in_window.sh): sourced, never run. The caller sets `name` (its name in
# messages) and `build` (empty: build build/window), then calls, in turn:
#
#   window_programs [TARGET ...]   builds (when build is empty) ondrel, standin_account and the
#                                  TARGETs into build/window, and checks ondrel, standin_account and
#                                  the page's input driver (a program missing from a given build
#                                  folder is named with the command that builds it); sets ondrel,
#                                  standin, build
#   window_scratch SCREENSHOTS     scratch folder, home, runtime folder, the screenshots folder
#                                  (emptied), the simulated room's events file ($scratch/events,
#                                  empty: a road appends to it), cleanup at exit; sets scratch,
#                                  home, screenshots
#   window_measurement_room FILE [ROOM]
#                                  writes the simulated room a measurement through the window
#                                  takes (two loudspeakers; the microphone at "seat" or parked at
#                                  "nearfield-K" in front of loudspeaker K, as a placement file says):
#                                  the shipped room, or a generated one (ROOM: LEFT,RIGHT,LOUDER,SPACING,
#                                  tools/window_room.py), with its truth beside it
#   in_home COMMAND ...            runs COMMAND in the scratch home, with that events file (and
#                                  the simulated room of `room`, `speed` and `placement` when set)
#   start_standin ARGS ...         the stand-in service in the scratch home, serving until the
#                                  run's file descriptor 4 closes; sets standin_pid, service
#   stop_standin                   closes its input and waits for it
#   run_window ROAD ARGS ...       on an X server of its own (1280x800): node ROAD --screenshots
#                                  --ready ARGS, then Ondrel with the road's driver address
#                                  and REZOVERIZO_SERVICE_URL=service; returns the road's status
#                                  (Ondrel's log: $scratch/ondrel.log; its pid: $scratch/ondrel.pid,
#                                  and a road that SIGKILLs it writes $scratch/ondrel.killed first)
#   fail TEXT                      the message, then exit 1
#
# Everything goes to scratch folders removed at exit, never the user's own.

fail() { echo "$name: $*" >&2; exit 1; }

window_programs() {
  if [ -z "$build" ]; then
    ./tools/bootstrap.sh --tests
    if [ ! -f tests/web/node_modules/ws/package.json ]; then
      npm ci --prefix tests/web --no-audit --no-fund
    fi
    # A folder of its own: the driver never enters tools/run.sh's release build.
    build=build/window
    cmake -S . -B "$build" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DREZOVERIZO_BUILD_TESTS=OFF -DREZOVERIZO_WINDOW_DRIVER=ON
    cmake --build "$build" --target ondrel standin_account "$@"
  fi
  # A build folder of the caller's is not built here (roads of one folder may run side by
  # side): what is missing is named with the command that builds it.
  [ -d "$build" ] || { echo "$name: $build is not a build folder" >&2; exit 2; }
  build=$(cd "$build" && pwd)
  ondrel="$build/src/wizard/app/ondrel"
  standin="$build/tests/support/standin_account"
  for program in "$ondrel" "$standin"; do
    [ -x "$program" ] || { echo "$name: $program is not built (cmake --build $build --target $(basename "$program"))" >&2; exit 2; }
  done
  grep -aq "@WINDOW_DRIVER_URL@" "$ondrel" \
    || { echo "$name: $ondrel was built without its page's input driver (-DREZOVERIZO_WINDOW_DRIVER=ON)" >&2; exit 2; }
  [ -f tests/web/node_modules/ws/package.json ] || { echo "$name: no tests/web/node_modules (npm ci --prefix tests/web)" >&2; exit 2; }
}

. tools/own_processes.sh
standin_pid=""
window_cleanup() {
  exec 4>&- 2>/dev/null || true
  end_pid "$standin_pid"
  rm -rf "$scratch"
}

window_scratch() {
  scratch=$(mktemp -d)
  home="$scratch/home"
  mkdir -p "$home/Documents" "$scratch/run"
  chmod 700 "$scratch/run"
  screenshots="$1"
  rm -rf "$screenshots"
  mkdir -p "$screenshots"
  # The things that happen to the simulated room's devices while Ondrel runs: a road appends them.
  : > "$scratch/events"
  trap window_cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

# The room of tools/measure_in_window.sh, and beside it (FILE less its .json, then .truth.json)
# each loudspeaker's true arrival and height at the seat: the shipped room, or with ROOM
# (LEFT,RIGHT,LOUDER,SPACING) a generated one (tools/window_room.py says what each level is and why).
window_measurement_room() {
  /usr/bin/python3 tools/window_room.py "$1" "${1%.json}.truth.json" --room "${2:-shipped}" || fail "no room was written"
}

# The scratch home's environment with the room's events file (read only by a simulated room; it
# stays empty unless a road appends to it), and the simulated room's when the caller set one.
home_environment() {
  printf '%s\n' -u DBUS_SESSION_BUS_ADDRESS -u XDG_DOCUMENTS_DIR HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" \
    XDG_RUNTIME_DIR="$scratch/run" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" \
    REZOVERIZO_SIMULATED_AUDIO_EVENTS="$scratch/events"
  if [ -n "${room:-}" ]; then
    printf '%s\n' REZOVERIZO_SIMULATED_AUDIO="$room" REZOVERIZO_SIMULATED_AUDIO_SPEED="${speed:-1}"
    [ -z "${placement:-}" ] || printf '%s\n' REZOVERIZO_SIMULATED_AUDIO_PLACEMENT="$placement"
  fi
}

in_home() {
  local environment=()
  mapfile -t environment < <(home_environment)
  env "${environment[@]}" "$@"
}

start_standin() {
  rm -f "$scratch/standin.in"
  mkfifo "$scratch/standin.in"
  in_home "$standin" "$@" < "$scratch/standin.in" > "$scratch/standin.out" 2> "$scratch/standin.err" &
  standin_pid=$!
  own "$standin_pid"
  # It serves until its input ends.
  exec 4> "$scratch/standin.in"
  service=""
  for _ in $(seq 600); do
    if [ "$(wc -l < "$scratch/standin.out")" -ge 1 ]; then
      service=$(head -n 1 "$scratch/standin.out")
      break
    fi
    kill -0 "$standin_pid" 2>/dev/null || { cat "$scratch/standin.err" >&2; fail "the stand-in service did not start"; }
    sleep 0.1
  done
  [[ "$service" == http://127.0.0.1:* ]] || fail "the stand-in service gave no address"
}

stop_standin() {
  exec 4>&-
  wait "$standin_pid" || { cat "$scratch/standin.err" >&2; fail "the stand-in service failed"; }
  standin_pid=""
}

run_window() {
  local road="$1"
  shift
  # On an X server of the run's own: the road's orders, then Ondrel with the address of the
  # road's driver socket; the road's end closes Ondrel's window as a person would (SIGTERM,
  # a desktop's quit).
  cat > "$scratch/drive.sh" << 'EOF'
#!/usr/bin/env bash
set -euo pipefail
. tools/own_processes.sh
scratch="$1"; ondrel="$2"; screenshots="$3"; road="$4"; name="$5"; shift 5
road_arguments=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do road_arguments+=("$1"); shift; done
shift
rm -f "$scratch/road.address"
node "$road" --screenshots "$screenshots" --ready "$scratch/road.address" "${road_arguments[@]}" &
road_pid=$!
for _ in $(seq 600); do
  [ -s "$scratch/road.address" ] && break
  if ! kill -0 "$road_pid" 2>/dev/null; then
    ended=0
    wait "$road_pid" || ended=$?
    echo "$name: the road's script ended with status $ended before it listened" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$scratch/road.address" ] || { echo "$name: the road did not listen within 60 s" >&2; exit 1; }
"$@" REZOVERIZO_SERVICE_URL="$(cat "$scratch/service")" REZOVERIZO_WIZARD_LOG_TO_STDERR=1 \
  REZOVERIZO_WINDOW_DRIVER_URL="$(cat "$scratch/road.address")" "$ondrel" > /dev/null 2> "$scratch/ondrel.log" 4>&- &
ondrel_pid=$!
own "$ondrel_pid"
# A road that kills Ondrel as a crash would (SIGKILL) reads its pid here, and says so first
# in ondrel.killed.
rm -f "$scratch/ondrel.killed"
printf '%s\n' "$ondrel_pid" > "$scratch/ondrel.pid"
status=0
wait "$road_pid" || status=$?
# Ondrel may have quit by itself: bash has then reaped it, and on a busy machine its pid soon
# belongs to another process.
signal_own TERM "$ondrel_pid"
ended=0
wait "$ondrel_pid" || ended=$?
if [ "$ended" = 137 ] && [ -f "$scratch/ondrel.killed" ]; then
  echo "$name: Ondrel was killed by the road (SIGKILL), as a crash ends it" >&2
elif [ "$ended" != 0 ]; then
  echo "$name: Ondrel ended with $ended" >&2
  [ "$status" != 0 ] || status=1
fi
exit "$status"
EOF
  chmod +x "$scratch/drive.sh"
  printf '%s' "$service" > "$scratch/service"
  local environment=()
  mapfile -t environment < <(home_environment)
  ./tools/with_xvfb.sh --size 1280x800 "$scratch/drive.sh" "$scratch" "$ondrel" "$screenshots" "$road" "$name" "$@" -- \
    env "${environment[@]}" 4>&-
}

# After run_window: Ondrel's log and the requests beside the screenshots; when the road
# stopped (STATUS not 0), the last lines of Ondrel's log and of the stand-in's, and the run fails.
window_road_ended() {
  cp "$scratch/ondrel.log" "$scratch/requests.log" "$screenshots/" 2>/dev/null || true
  if [ "$1" != 0 ]; then
    echo "--- Ondrel's log (last lines; all of it in $screenshots/ondrel.log)" >&2
    tail -n 40 "$scratch/ondrel.log" >&2 || true
    echo "--- the stand-in service" >&2
    tail -n 20 "$scratch/standin.err" >&2 || true
    fail "the road through the window stopped; the screenshots are in $screenshots"
  fi
}
