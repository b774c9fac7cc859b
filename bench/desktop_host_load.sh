#!/usr/bin/env bash
# The desktop host under load: another program's white noise on a surround output, carried
# through the host's tap to the output while busy processes load the cores the host and its
# server run on, counted for broken blocks.
#
#   bench/desktop_host_load.sh [--build DIR] [--servers "pulseaudio pipewire"] [--channels "6 8"]
#                              [--seconds 60] [--load 20] [--cpus 0-7]
#
# DIR is a release build holding src/desktop/app/tessaly-desktop (build/release by default).
# For each server and channel count, one after the other: a private server (a PulseAudio daemon,
# or PipeWire, WirePlumber and pipewire-pulse in a D-Bus session of their own; a scratch
# XDG_RUNTIME_DIR and HOME) whose only output is the 32-bit float null sink "speakers" of that
# many channels (5.1: FL FR FC LFE RL RR; 7.1: those and SL SR), the default; the host (window
# hidden, --background) with the sample calibration (stereo: the other channels pass on
# unchanged); pacat playing independent white noise on every channel to the host's tap. Once the
# host's log names the tap's mode and the output's shape, LOAD busy processes at nice 19 start,
# and everything of the case (the server, the host, the player and the recorder) and the load
# run on the cores CPUS only. Then SECONDS of speakers.monitor are recorded and checked in 10 ms
# blocks (tools/surround_noise.py gaps): a broken block has a millisecond or more of digital
# silence on some channel. Beside it, the dropouts the host logged meanwhile ("dropout: the
# sound broke ..." lines of host.log) and the load average. One line per case:
#   load: pulseaudio 6 channels, 60 s at load 20 on cpus 0-7 (load average 19.8): 6000 blocks,
#     0 broken (0 gaps, the longest 0 ms); the host logged 0 dropouts (0.0 ms)
# It exits 1 when a case could not be measured; broken blocks are figures, not failures.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }

build="$root/build/release"
servers="pulseaudio pipewire"
channel_counts="6 8"
seconds=60
load=20
cpus=0-7
usage="usage: bench/desktop_host_load.sh [--build DIR] [--servers \"pulseaudio pipewire\"] [--channels \"6 8\"] [--seconds 60] [--load 20] [--cpus 0-7]"
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
  case "$1" in
    --build) build=$(absolute "$2") ;;
    --servers) servers="$2" ;;
    --channels) channel_counts="$2" ;;
    --seconds) seconds="$2" ;;
    --load) load="$2" ;;
    --cpus) cpus="$2" ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
for s in $servers; do [ "$s" = pulseaudio ] || [ "$s" = pipewire ] || { echo "desktop_host_load: no server $s" >&2; exit 2; }; done
for c in $channel_counts; do [ "$c" = 6 ] || [ "$c" = 8 ] || { echo "desktop_host_load: 6 or 8 channels, not $c" >&2; exit 2; }; done
[[ "$seconds" =~ ^[0-9]+$ && "$load" =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
host="$build/src/desktop/app/tessaly-desktop"
[ -x "$host" ] || { echo "desktop_host_load: $host is not built" >&2; exit 2; }
for tool in pactl pacat parec taskset pulseaudio pipewire wireplumber pipewire-pulse dbus-run-session pw-cli; do
  command -v "$tool" > /dev/null || { echo "desktop_host_load: $tool is not installed (tools/bootstrap.sh)" >&2; exit 2; }
done
# The host's window is hidden, but it still wants an X server: one of its own.
if [ -z "${DESKTOP_HOST_LOAD_ON_OWN_DISPLAY:-}" ]; then
  DESKTOP_HOST_LOAD_ON_OWN_DISPLAY=1 exec "$root/tools/with_xvfb.sh" "$0" --build "$build" --servers "$servers" \
    --channels "$channel_counts" --seconds "$seconds" --load "$load" --cpus "$cpus"
fi

. tools/own_processes.sh
scratch=$(mktemp -d)
daemon_pid="" host_pid="" player_pid="" load_pids=()
stop_case() {
  local pid
  for pid in "${load_pids[@]}"; do stop_pid "$pid"; done
  load_pids=()
  stop_group "$player_pid"; player_pid=""
  stop_pid "$host_pid"; host_pid=""
  stop_group "$daemon_pid"; daemon_pid=""
}
cleanup() { stop_case; rm -rf "$scratch"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "desktop_host_load: $1" >&2
  for log in "$scratch"/case/*.log "$scratch"/case/home/.config/RezovErizo/Vasq/host.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 25 "$log" >&2; }
  done
  exit 1
}
wait_for() {
  local what="$1"
  shift
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  fail "gave up after 60 s waiting for $what"
}
# Started as `taskset -c "$cpus" COMMAND &`, never through a function: the pid kept is then the
# command's own (taskset runs it in its place), not a subshell's that a stop would leave it behind.

map_of() {
  case "$1" in
    6) echo front-left,front-right,front-center,lfe,rear-left,rear-right ;;
    8) echo front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right ;;
  esac
}

run_case() {
  local server="$1" channels="$2" map
  map=$(map_of "$channels")
  local work="$scratch/case"
  rm -rf "$work"
  mkdir -p "$work/home" "$work/run/pulse"
  chmod 700 "$work/run"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
         XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state" XDG_RUNTIME_DIR="$work/run"
  unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS PULSE_RUNTIME_PATH PULSE_COOKIE
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"
  export PULSE_SERVER="unix:$work/run/pulse/native"
  local speakers=(sink_name=speakers rate=48000 format=float32le "channels=$channels" "channel_map=$map")
  default_is() { [ "$(pactl get-default-sink 2>/dev/null)" = "$1" ]; }
  if [ "$server" = pipewire ]; then
    taskset -c "$cpus" setsid dbus-run-session sh tools/pipewire_session.sh > "$work/daemon.log" 2>&1 &
    daemon_pid=$!
    own "$daemon_pid"
    answers() { pactl info > /dev/null 2>&1; }
    wait_for "the PipeWire session" answers
    pactl load-module module-null-sink "${speakers[@]}" > /dev/null
    pactl set-default-sink speakers
  else
    cat > "$work/daemon.pa" << EOF
load-module module-native-protocol-unix socket=$work/run/pulse/native auth-anonymous=1
load-module module-null-sink ${speakers[*]}
set-default-sink speakers
EOF
    taskset -c "$cpus" setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$work/daemon.log" -F "$work/daemon.pa" &
    daemon_pid=$!
    own "$daemon_pid"
  fi
  wait_for "\"speakers\" as the default" default_is speakers
  /usr/bin/python3 tools/make_sample_calibration.py "$HOME/Documents/RezovErizo/Calibrations" --gain-db -6 --delay 24 \
    --dry-channel 2 > /dev/null
  VELKO_VASQ_DEBUG_LOG=1 taskset -c "$cpus" "$host" --no-tray --background > "$work/host.out.log" 2>&1 &
  host_pid=$!
  own "$host_pid"
  wait_for "the host's system-audio sink as the default" default_is tessaly_desktop_system_audio
  taskset -c "$cpus" setsid sh -c '/usr/bin/python3 tools/surround_noise.py play "$1" | exec pacat --playback --raw --format=float32le \
    --rate=48000 --channels="$1" --channel-map="$2" --latency-msec=250 --client-name="noise player"' player "$channels" "$map" \
    > "$work/player.log" 2>&1 &
  player_pid=$!
  own "$player_pid"
  local host_log="$HOME/.config/RezovErizo/Vasq/host.log"
  shape_told() { grep -aq "the output has $channels channels, layout $map" "$host_log" 2>/dev/null; }
  wait_for "the host's log to name the output's shape" shape_told
  local dropouts_before
  dropouts_before=$(grep -ac "dropout: the sound broke" "$host_log" || true)
  local i
  for i in $(seq "$load"); do
    taskset -c "$cpus" nice -n 19 sh -c 'while :; do :; done' &
    load_pids+=("$!")
    own "$!"
  done
  sleep 2 # the load settles in before the recording counts
  local measured
  measured=$(taskset -c "$cpus" sh -c 'parec -d speakers.monitor --raw --format=float32le --rate=48000 --channels="$1" --channel-map="$2" \
    --latency-msec=250 2> /dev/null | /usr/bin/python3 tools/surround_noise.py gaps "$1" "$3"' recorder "$channels" "$map" "$seconds") \
    || fail "no measurement of speakers.monitor ($server, $channels channels): $measured"
  local average
  average=$(cut -d' ' -f1 /proc/loadavg)
  kill -0 "$host_pid" 2>/dev/null || fail "the host ended during the measurement"
  local logged breaks=0 broke_ms=0 line
  logged=$(grep -a "dropout: the sound broke" "$host_log" | tail -n +"$((dropouts_before + 1))" || true)
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    local times ms
    times=$(sed -n 's/.*the sound broke \([0-9]*\) times.*/\1/p' <<< "$line")
    ms=$(sed -n 's/.*the sound broke[^f]*for \([0-9.]*\) ms.*/\1/p' <<< "$line")
    breaks=$((breaks + ${times:-1}))
    broke_ms=$(awk -v a="$broke_ms" -v b="${ms:-0}" 'BEGIN { printf "%.1f", a + b }')
  done <<< "$logged"
  field() { tr ' ' '\n' <<< "$measured" | sed -n "s/^$1=//p"; }
  echo "load: $server $channels channels, $seconds s at load $load on cpus $cpus (load average $average):" \
       "$(field blocks) blocks, $(field broken_blocks) broken ($(field gaps) gaps, the longest $(field longest_gap_ms) ms," \
       "$(field channels_silent) channels silent); the host logged $breaks dropouts ($broke_ms ms)"
  stop_case
}

echo "load: the host $host, commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
for server in $servers; do
  for channels in $channel_counts; do
    run_case "$server" "$channels"
  done
done
