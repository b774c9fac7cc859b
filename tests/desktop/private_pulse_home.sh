# Sourced by the host's shell tests (after tools/own_processes.sh): a scratch home and runtime
# folder of the test's own, and a PulseAudio daemon of its own in them whose default output is
# the 32-bit float stereo null sink "speakers". The caller defines fail and owns $scratch.
#
#   start_private_pulse SCRATCH    exports HOME, the XDG folders and PULSE_SERVER, starts the
#                                  daemon (its pid in daemon_pid, owned) and waits until it serves
#   wait_for PID SECONDS COMMAND…  polls COMMAND while PID lives, for at most SECONDS
#   quit_host_by_term WHAT         SIGTERM to $host_pid, its end awaited for $quit_bound s

# Polls a condition (a command, run again each time) while the named process lives, for at
# most the given seconds.
wait_for() {
  local pid="$1" seconds="$2"
  shift 2
  local end=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" && return 0
    kill -0 "$pid" 2> /dev/null || return 1
    sleep 0.1
  done
  return 1
}

default_sink_is() { [ "$(pactl get-default-sink 2> /dev/null)" = "$1" ]; }

start_private_pulse() {
  local scratch="$1"
  home="$scratch/home"
  runtime="$scratch/run"
  mkdir -p "$home" "$runtime/pulse"
  chmod 700 "$runtime"
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
         XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
  unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS PULSE_RUNTIME_PATH PULSE_COOKIE REZOVERIZO_SIMULATED_AUDIO
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"
  socket="$runtime/pulse/native"
  export PULSE_SERVER="unix:$socket"
  cat > "$scratch/daemon.pa" << PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 format=float32le channels=2 channel_map=front-left,front-right sink_properties='device.description="Speakers"'
set-default-sink speakers
PA
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$scratch/daemon.log" -F "$scratch/daemon.pa" &
  daemon_pid=$!
  own "$daemon_pid"
  wait_for "$daemon_pid" 60 default_sink_is speakers || fail "the PulseAudio daemon did not come up"
}

# Sends the host SIGTERM and waits for its end, for at most quit_bound seconds; fails with WHAT
# when it ignores the signal or ends with another status than 0.
quit_host_by_term() { # WHAT
  kill -TERM "$host_pid"
  local ended=no
  for _ in $(seq $((quit_bound * 10))); do
    kill -0 "$host_pid" 2> /dev/null || { ended=yes; break; }
    sleep 0.1
  done
  [ "$ended" = yes ] || fail "$1: the host ignored SIGTERM for $quit_bound s"
  local status=0
  wait "$host_pid" || status=$?
  [ "$status" = 0 ] || fail "$1: the host ended with $status on SIGTERM"
}
