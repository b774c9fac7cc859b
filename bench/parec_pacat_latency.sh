#!/usr/bin/env bash
# What the plainest client of a PulseAudio daemon adds between a sink's monitor and another
# sink: `parec -d tap.monitor | pacat -d speakers`, the yardstick of the desktop host's own
# latency on PulseAudio (tools/run_desktop_host.sh prints the host's, measured the same way).
#
#   bench/parec_pacat_latency.sh [--latency-msec "default 5 10 20"] [--takes 3] [--starts 3]
#
# It starts a private PulseAudio daemon (a scratch XDG_RUNTIME_DIR and HOME, stopped by its pid)
# with two 32-bit float null sinks, "tap" and "speakers", plays white noise to "tap" with pacat
# (a quarter of a second in hand, as the host's run plays it), and for each value of
# --latency-msec runs `parec -d tap.monitor --latency-msec=L | pacat -d speakers --latency-msec=L`
# ("default": neither option, the tools' own buffering), lets it settle for 3 s and measures the
# lag of speakers.monitor behind tap.monitor with tools/desktop_host_noise.py latency (two record
# streams of one process, each placed on the monotonic clock by the server's latency reports),
# the tightest of up to --takes measurements. The pipe between the two keeps whatever parec
# recorded while pacat connected and filled its buffer, for as long as the pipeline runs, so each
# value is started --starts times afresh; it prints one line per start and the least of them:
#   parec | pacat, --latency-msec=L, start N: latency_ms=.. (latency_frames=.. spread_frames=..), load ..
#   parec | pacat, --latency-msec=L: least latency_ms=..
# Needs pulseaudio, pulseaudio-utils and /usr/bin/python3 with NumPy (tools/bootstrap.sh). Safe
# to run again; everything goes to a scratch folder removed at exit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
latencies="default 5 10 20"
takes=3
starts=3
while [ $# -gt 0 ]; do
  case "$1" in
    --latency-msec) latencies="$2"; shift 2 ;;
    --takes) takes="$2"; shift 2 ;;
    --starts) starts="$2"; shift 2 ;;
    *) echo "parec_pacat_latency: unknown option $1" >&2; exit 2 ;;
  esac
done
for tool in pulseaudio pactl pacat parec /usr/bin/python3; do
  command -v "$tool" > /dev/null || { echo "parec_pacat_latency: $tool is not installed (tools/bootstrap.sh)" >&2; exit 2; }
done

scratch=$(mktemp -d)
daemon_pid="" player_pid="" loop_pid=""
. "$(dirname "$0")/../tools/own_processes.sh"
# The loop is a pipeline in a process group of its own, led by the pid started: it goes whole.
stop_loop() {
  stop_group "$loop_pid"
  loop_pid=""
}
cleanup() { stop_loop; stop_pid "$player_pid"; stop_pid "$daemon_pid"; rm -rf "$scratch"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

home="$scratch/home" runtime="$scratch/run"
mkdir -p "$home" "$runtime/pulse"
chmod 700 "$runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
unset DBUS_SESSION_BUS_ADDRESS PULSE_RUNTIME_PATH PULSE_COOKIE
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" PULSE_SERVER="unix:$runtime/pulse/native"
sink_arguments="rate=48000 format=float32le channels=2 channel_map=front-left,front-right"
cat > "$scratch/daemon.pa" << EOF
load-module module-native-protocol-unix socket=$runtime/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=speakers $sink_arguments
load-module module-null-sink sink_name=tap $sink_arguments
set-default-sink speakers
EOF
pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$scratch/daemon.log" -F "$scratch/daemon.pa" &
daemon_pid=$!
own "$daemon_pid"
for _ in $(seq 600); do [ "$(pactl get-default-sink 2>/dev/null)" = speakers ] && break; sleep 0.1; done
[ "$(pactl get-default-sink 2>/dev/null)" = speakers ] || { echo "parec_pacat_latency: the daemon did not start" >&2; exit 1; }
format=(--raw --format=float32le --rate=48000 --channels=2)
/usr/bin/python3 "$root/tools/desktop_host_noise.py" play | pacat --playback "${format[@]}" --latency-msec=250 --device=tap \
  --client-name="noise player" > "$scratch/player.log" 2>&1 &
player_pid=$!
own "$player_pid"
echo "parec_pacat_latency: PulseAudio $(pulseaudio --version | awk '{ print $2 }'), noise played to the null sink \"tap\";" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"

for latency in $latencies; do
  options=()
  [ "$latency" = default ] || options=(--latency-msec="$latency")
  least=""
  for start in $(seq "$starts"); do
    setsid sh -c 'exec parec -d tap.monitor "$@" | pacat --playback -d speakers "$@"' loop "${format[@]}" "${options[@]}" \
      > "$scratch/loop.log" 2>&1 &
    loop_pid=$!
    own "$loop_pid"
    sleep 3
    best=""
    for _ in $(seq "$takes"); do
      take=$(/usr/bin/python3 "$root/tools/desktop_host_noise.py" latency tap.monitor speakers.monitor 2> "$scratch/latency.log") || continue
      spread=$(sed -n 's/.*spread_frames=\([0-9]*\).*/\1/p' <<< "$take")
      if [ -z "$best" ] || [ "$spread" -lt "$(sed -n 's/.*spread_frames=\([0-9]*\).*/\1/p' <<< "$best")" ]; then best="$take"; fi
      [ "$spread" -gt 240 ] || break
    done
    ms=$(sed -n 's/.*latency_ms=\([^ ]*\).*/\1/p' <<< "$best")
    [ -n "$best" ] || best="not measured: $(tail -n 1 "$scratch/latency.log")"
    echo "parec | pacat, --latency-msec=$latency, start $start: latency_ms=${ms:-?} ($best), load $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ -n "$ms" ] && { [ -z "$least" ] || awk -v a="$ms" -v b="$least" 'BEGIN { exit !(a < b) }'; }; then least="$ms"; fi
    stop_loop
  done
  echo "parec | pacat, --latency-msec=$latency: least latency_ms=${least:-?}"
done
