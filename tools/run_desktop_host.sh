#!/usr/bin/env bash
# Runs Tessaly Desktop, the desktop host, on a PulseAudio daemon of its own and measures the
# correction it applies to another program's sound.
#
#   tools/run_desktop_host.sh [--build DIR] [--screenshot FILE] [--server pulseaudio|pipewire]
#                             [--continuity-seconds S] [--settled]
#
# It builds the release host (build/release, as tools/run.sh configures it), starts a private
# sound server (a scratch XDG_RUNTIME_DIR and HOME, stopped by its pid): a PulseAudio daemon, or
# with --server pipewire PipeWire, WirePlumber and pipewire-pulse in a D-Bus session of their own;
# its only output is the 32-bit float null sink "speakers", the default. It writes a sample calibration with NumPy into the
# scratch home's calibrations folder, where the host's correction loads it by itself: -6 dB and
# 24 samples on the left channel; the right one has no correction of its own and so carries the
# delay the server and the host add on their own, and the calibration's latency budget (10 ms,
# which every route holds and the plug-in reports). It starts the host on an X server of its own (Xvfb)
# with that home; the host taps the system audio (a virtual sink it makes the default) and plays
# the corrected sound on "speakers". Then pacat, another client, plays white noise to the
# default sink, and the run records "speakers.monitor" and prints the correction measured
# against the played noise, the right channel's delay (the graph's own and the budget) taken off:
#   desktop host: measured correction: gain -6.00 dB, delay 24 samples (...)
# and beside it how faithfully the host passes the sound on: each channel against the played
# noise at its best fractional delay (the right channel, which the calibration only delays,
# must come out at 0 dB within 0.05 dB with a normalised correlation of at least 0.999; the
# left one at -6 dB within 0.05 dB, 24 samples later, as well matched), and S seconds (60 by
# default) of the recording checked block by block for a dropout or a repeated or skipped
# stretch, of which there must be none. It prints the latency measured between the tap's
# monitor and speakers.monitor (the host's own and the budget), beside the figures the host's
# window shows (from its log: what the host adds, and the correction's reported latency more),
# whose sum on PulseAudio must agree within 5 ms, and its streams' share as the server reports it.
# It saves a screenshot of the host's window (build/release/screenshots/tessaly_desktop.png,
# or FILE), closes the window, which quits the host, and checks that the server's default sink
# is "speakers" again, the virtual sink gone, and that the host's settings remember "speakers"
# as the default its tap replaced. It fails when any of this does not hold, or when the measured
# correction is not the calibration's.
#
# --build DIR: take the host from the build folder DIR instead of building build/release (the
# test suite runs its own build this way). --continuity-seconds 0 leaves the continuity check out.
# --settled: on PulseAudio, before the latency is measured, the noise stops until the host's
# streams have settled to the smaller buffers a quiet machine holds (they do after two minutes
# with no dropout, in silence; the window's figure falls), then plays again; the run prints the
# figure before and after, and the latency measured is the settled one.
# Everything goes to scratch folders removed at exit, never the user's own; safe to run again.
set -euo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
# Paths given are the caller's, relative to where it runs.
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }

build=""
screenshot=""
server=pulseaudio
continuity=60
settled=0
usage="usage: tools/run_desktop_host.sh [--build DIR] [--screenshot FILE] [--server pulseaudio|pipewire] [--continuity-seconds S] [--settled]"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || { echo "run_desktop_host: --build needs a folder" >&2; exit 2; }; build=$(absolute "$2"); shift ;;
    --screenshot) [ $# -ge 2 ] || { echo "run_desktop_host: --screenshot needs a file" >&2; exit 2; }; screenshot=$(absolute "$2"); shift ;;
    --server)
      [ $# -ge 2 ] && { [ "$2" = pulseaudio ] || [ "$2" = pipewire ]; } \
        || { echo "run_desktop_host: --server is pulseaudio or pipewire" >&2; exit 2; }
      server="$2"; shift ;;
    --continuity-seconds)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || { echo "run_desktop_host: --continuity-seconds needs whole seconds" >&2; exit 2; }
      continuity="$2"; shift ;;
    --settled) settled=1 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
cd "$(dirname "$self")/.."

# The build, then the run again on an X server of its own (also on a desktop: the screenshot
# shows the host's window alone, and no program of the user's meets the host).
if [ -z "${RUN_DESKTOP_HOST_ON_OWN_DISPLAY:-}" ]; then
  if [ -z "$build" ]; then
    ./tools/bootstrap.sh --tests
    build=build/release
    cmake -S . -B "$build" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DREZOVERIZO_BUILD_TESTS=OFF
    cmake --build "$build" --target tessaly_desktop
    build="$PWD/$build"
  fi
  arguments=(--build "$build" --server "$server" --continuity-seconds "$continuity")
  [ "$settled" = 0 ] || arguments+=(--settled)
  [ -z "$screenshot" ] || arguments+=(--screenshot "$screenshot")
  RUN_DESKTOP_HOST_ON_OWN_DISPLAY=1 exec ./tools/with_xvfb.sh "$self" "${arguments[@]}"
fi
unset RUN_DESKTOP_HOST_ON_OWN_DISPLAY

host="$build/src/desktop/app/tessaly-desktop"
[ -x "$host" ] || { echo "run_desktop_host: $host is not built" >&2; exit 1; }
[ -n "$screenshot" ] || screenshot="$build/screenshots/tessaly_desktop.png"
mkdir -p "$(dirname "$screenshot")"
screenshot=$(cd "$(dirname "$screenshot")" && pwd)/$(basename "$screenshot")
tools=(pactl pacat parec xdotool import)
if [ "$server" = pipewire ]; then tools+=(pipewire wireplumber pipewire-pulse dbus-run-session pw-cli); else tools+=(pulseaudio); fi
for tool in "${tools[@]}"; do
  command -v "$tool" > /dev/null || { echo "run_desktop_host: $tool is not installed (tools/bootstrap.sh --tests)" >&2; exit 2; }
done
noise_tool="$PWD/tools/desktop_host_noise.py"

scratch=$(mktemp -d)
daemon_pid=""
host_pid=""
player_pid=""
. tools/own_processes.sh
cleanup() {
  stop_pid "$player_pid"
  stop_pid "$host_pid"
  if [ "$server" = pipewire ]; then stop_group "$daemon_pid"; else stop_pid "$daemon_pid"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "run_desktop_host: $1" >&2
  for log in "$scratch"/*.log "$scratch"/home/.config/RezovErizo/Vasq/host.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 25 "$log" >&2; }
  done
  exit 1
}
# Polls a condition (a command, run again each time) while the named process lives; the bound
# of 120 s only guards against a hang.
wait_for() {
  local pid="$1" what="$2"
  shift 2
  for _ in $(seq 1200); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || fail "$what ended while the run waited for: $*"
    sleep 0.1
  done
  fail "gave up after 120 s waiting for: $*"
}

# The scratch home and runtime folder, for the daemon, the host and every client.
home="$scratch/home"
runtime="$scratch/run"
mkdir -p "$home" "$runtime"
chmod 700 "$runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS PULSE_RUNTIME_PATH PULSE_COOKIE
# No session or system bus to look for, and no account service to reach.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"
socket="$runtime/pulse/native"
mkdir -p "$runtime/pulse"
export PULSE_SERVER="unix:$socket"

default_sink_is() { [ "$(pactl get-default-sink 2>/dev/null)" = "$1" ]; }
speakers_arguments=(sink_name=speakers rate=48000 format=float32le channels=2 channel_map=front-left,front-right)
if [ "$server" = pipewire ]; then
  # PipeWire, its session manager and its PulseAudio-protocol server, on a D-Bus session of
  # their own; pipewire-pulse listens on $XDG_RUNTIME_DIR/pulse/native.
  setsid dbus-run-session sh tools/pipewire_session.sh > "$scratch/daemon.log" 2>&1 &
  daemon_pid=$!
  own "$daemon_pid"
  answers() { pactl info > /dev/null 2>&1; }
  wait_for "$daemon_pid" "the PipeWire session" answers
  pactl load-module module-null-sink "${speakers_arguments[@]}" "sink_properties=device.description=Speakers" > /dev/null
  pactl set-default-sink speakers
  wait_for "$daemon_pid" "the PipeWire session" default_sink_is speakers
  echo "desktop host: PipeWire session $daemon_pid (WirePlumber, pipewire-pulse on $socket), output: the null sink \"speakers\" (the default)"
else
  cat > "$scratch/daemon.pa" << EOF
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink ${speakers_arguments[*]} sink_properties='device.description="Speakers"'
set-default-sink speakers
EOF
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$scratch/daemon.log" -F "$scratch/daemon.pa" &
  daemon_pid=$!
  own "$daemon_pid"
  wait_for "$daemon_pid" "the PulseAudio daemon" default_sink_is speakers
  echo "desktop host: PulseAudio daemon $daemon_pid on $socket, output: the null sink \"speakers\" (the default)"
fi

calibrations="$home/Documents/RezovErizo/Calibrations"
calibration=$(/usr/bin/python3 tools/make_sample_calibration.py "$calibrations" --gain-db -6 --delay 24 --dry-channel 2)
echo "desktop host: calibration written by NumPy: $(basename "$calibration") (left -6 dB and 24 samples, right no correction of its own; both the 10 ms latency budget)"

# The host, on the X server this run has to itself; without a tray closing the window quits it.
# The window manager's atoms first, which the host looks for as it starts: there is no window
# manager to make them.
/usr/bin/python3 tools/x_close_window.py prepare || fail "no X display to prepare"
VELKO_VASQ_DEBUG_LOG=1 "$host" --no-tray > "$scratch/host.out.log" 2>&1 &
host_pid=$!
own "$host_pid"
tap_sink="tessaly_desktop_system_audio"
wait_for "$host_pid" "Tessaly Desktop" default_sink_is "$tap_sink"
echo "desktop host: Tessaly Desktop ($host_pid) made its system-audio sink \"$tap_sink\" the default"

# The noise from another client, to whatever the default sink is now. The player and the
# recorder keep a quarter of a second in hand, so that on a busy machine they, rather than the
# host, do not drop a stretch of what the continuity check looks at.
start_player() {
  /usr/bin/python3 "$noise_tool" play | pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
    --latency-msec=250 --client-name="noise player" >> "$scratch/player.log" 2>&1 &
  player_pid=$!
  own "$player_pid"
}
start_player
echo "desktop host: pacat plays white noise at -18 dBFS to the default sink"
# The recorder ends on the broken pipe once the measurement has what it needs. The measurement's
# progress lines (every 10 s of recording) are shown as they come; its summary is kept.
echo "desktop host: recording speakers.monitor (the continuity check takes $continuity s of it)"
measured=0
: > "$scratch/measured.out"
parec -d speakers.monitor --raw --format=float32le --rate=48000 --channels=2 --latency-msec=250 2> "$scratch/recorder.log" \
  | /usr/bin/python3 "$noise_tool" measure --continuity-seconds "$continuity" --progress 2> "$scratch/measure.log" \
  | while IFS= read -r line; do
      case "$line" in
        "progress: "*) echo "desktop host: recording: ${line#progress: }" ;;
        *) printf '%s\n' "$line" >> "$scratch/measured.out" ;;
      esac
    done \
  || measured=${PIPESTATUS[1]}
[ "$measured" = 0 ] || fail "the recording of speakers.monitor carried no measurable noise: $(tail -n 1 "$scratch/measure.log")"
kill -0 "$host_pid" 2>/dev/null || fail "Tessaly Desktop ended during the measurement"
summary=$(cat "$scratch/measured.out")
echo "desktop host: speakers.monitor against the played noise: $summary"
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<< "$summary"; }
for side in left right; do
  awk -v m="$(field ${side}_match)" 'BEGIN { exit !(m > 0.3) }' \
    || fail "the $side channel of speakers.monitor is not the played noise (match $(field ${side}_match))"
done
graph=$(field right_delay)
echo "desktop host: measured correction: gain $(field correction_gain_db) dB, delay $(field correction_delay) samples" \
     "(the right channel's own $graph samples, the graph's delay against the player and the calibration's latency budget, taken off)"
awk -v g="$(field correction_gain_db)" 'BEGIN { exit !(g > -6.1 && g < -5.9) }' && [ "$(field correction_delay)" = 24 ] \
  || fail "the host's correction is not the calibration's -6 dB and 24 samples"

# How faithfully the host passes the sound on: each channel against the played noise itself.
echo "desktop host: fidelity against the played noise, at the best fractional delay:" \
     "right (no correction of its own) $(field right_fit_gain_db) dB, correlation $(field right_fit_match);" \
     "left $(field left_fit_gain_db) dB, correlation $(field left_fit_match)," \
     "$(field correction_fit_delay) samples after the right"
awk -v g="$(field right_fit_gain_db)" -v m="$(field right_fit_match)" 'BEGIN { exit !(g >= -0.05 && g <= 0.05 && m >= 0.999) }' \
  || fail "the right channel is not the played noise unchanged (gain $(field right_fit_gain_db) dB within 0.05 of 0, correlation $(field right_fit_match) at least 0.999)"
awk -v g="$(field left_fit_gain_db)" -v m="$(field left_fit_match)" -v c="$(field correction_fit_delay)" \
  'BEGIN { d = c - 24; exit !(g >= -6.05 && g <= -5.95 && m >= 0.999 && d > -0.01 && d < 0.01) }' \
  || fail "the left channel is not the played noise at -6 dB, 24 samples later (gain $(field left_fit_gain_db) dB, correlation $(field left_fit_match))"
if [ "$continuity" -gt 0 ]; then
  echo "desktop host: $continuity s of the recording in $(field blocks) blocks: $(field discontinuities) with a dropout or a" \
       "repeated or skipped stretch (the worst block's correlation $(field worst_block_match))"
  [ "$(field discontinuities)" = 0 ] || fail "the host's output broke off or slipped in $(field discontinuities) blocks of $(field blocks)"
fi
host_log="$home/.config/RezovErizo/Vasq/host.log"
shown_latency() {
  grep -a "latency: the host adds" "$host_log" 2> /dev/null | tail -n 1 | sed -n 's/.*the host adds \([0-9.-]*\) ms.*/\1/p'
}
if [ "$settled" = 1 ]; then
  [ "$server" = pulseaudio ] || fail "--settled is for PulseAudio: on PipeWire the host's streams start at their least"
  before_ms=$(shown_latency)
  stop_pid "$player_pid"
  player_pid=""
  echo "desktop host: the noise stopped; the window shows that the host adds $before_ms ms"
  fell() { awk -v b="$before_ms" -v n="$(shown_latency)" 'BEGIN { exit !(n != "" && n <= b - 5) }'; }
  # The settling spell counts from the streams' start or their last dropout: two minutes.
  for waited in $(seq 2400); do fell && break; kill -0 "$host_pid" 2>/dev/null || fail "Tessaly Desktop ended while it settled"; sleep 0.1; done
  fell || fail "the host's streams did not settle in 240 s of silence (the window shows $(shown_latency) ms)"
  echo "desktop host: the streams settled after $((waited / 10)) s of silence: the window shows that the host adds" \
       "$(shown_latency) ms, $before_ms before"
  start_player
fi
# The latency the host's own streams add, as the server reports it: the tap's record stream
# (its source and buffer latency) and the playback stream (its buffer and sink latency).
stream_latency() {
  pactl list "$1" 2>/dev/null | awk -v name="$2" '
    /^[A-Za-z].* #[0-9]+$/ { if (mine) total += block; mine = 0; block = 0 }
    index($0, "media.name = \"" name "\"") { mine = 1 }
    /(Buffer|Sink|Source) Latency:/ { gsub(/[^0-9.]/, "", $3); block += $3 }
    END { if (mine) total += block; printf "%.1f", total / 1000 }'
}
# And measured: the tap's monitor (what the host takes) against speakers.monitor (what it plays),
# recorded by one process side by side. On a busy machine the recorder's own reads come late and
# its four takes disagree; a measurement whose takes spread over more than 5 ms (240 frames) is
# made again, up to three times, and the tightest one is kept.
lag=""
for _ in 1 2 3; do
  take=$(/usr/bin/python3 "$noise_tool" latency "$tap_sink.monitor" speakers.monitor 2> "$scratch/latency.log") || continue
  spread=$(sed -n 's/.*spread_frames=\([0-9]*\).*/\1/p' <<< "$take")
  if [ -z "$lag" ] || [ "$spread" -lt "$(sed -n 's/.*spread_frames=\([0-9]*\).*/\1/p' <<< "$lag")" ]; then lag="$take"; fi
  [ "$spread" -gt 240 ] || break
done
[ -n "$lag" ] || lag="latency_ms=? spread_frames=? (not measured: $(tail -n 1 "$scratch/latency.log"))"
echo "desktop host: the host and the correction's latency add $(sed -n 's/.*latency_ms=\([^ ]*\).*/\1/p' <<< "$lag") ms" \
     "between the tap's monitor and speakers.monitor on the right channel, measured ($lag)"
# And what the host itself shows in its window's engine line (its log carries the same figure).
shown=$(grep -a "latency: the host adds" "$host_log" 2> /dev/null | tail -n 1 | sed -n 's/.*the host adds \([0-9.-]*\) ms, the correction \([0-9.-]*\) ms more.*/\1 \2/p')
[ -n "$shown" ] || fail "the host did not tell the latency it adds"
read -r shown_ms correction_ms <<< "$shown"
echo "desktop host: the host's window shows that it adds $shown_ms ms (the correction $correction_ms ms more)"
# The right channel carries no correction of its own, only the calibration's latency budget,
# which the plug-in reports and the window shows as the correction's part: on PulseAudio the
# two figures shown together must be the one measured, within 5 ms. On PipeWire the two
# recordings are placed by pipewire-pulse's latency reports, which leave out the graph's cycles,
# so the measurement above is no yardstick there (bench/desktop_host_compare.sh measures the
# PipeWire path sample for sample in one capture node, with the graph's quantum held, and prints
# the figure shown beside it).
measured_ms=$(sed -n 's/.*latency_ms=\([0-9.]*\).*/\1/p' <<< "$lag")
if [ "$server" = pulseaudio ]; then
  awk -v s="$shown_ms" -v c="$correction_ms" -v m="$measured_ms" 'BEGIN { d = s + c - m; exit !(m != "" && d >= -5 && d <= 5) }' \
    || fail "the window shows $shown_ms ms added and the correction $correction_ms ms more, but $measured_ms ms were measured"
  echo "desktop host: shown and measured agree within 5 ms: $shown_ms + $correction_ms against $measured_ms ms"
fi
echo "desktop host: the host's streams add, as the server reports them:" \
     "$(stream_latency source-outputs "Tessaly Desktop system audio") ms on the tap's record stream," \
     "$(stream_latency sink-inputs "Tessaly Desktop") ms on the playback stream to \"speakers\""

# The window once its page shows the engine running (its dot turns green, #30D158).
window=""
find_window() { window=$(xdotool search --onlyvisible --name '^Tessaly Desktop$' 2>/dev/null | head -n 1); [ -n "$window" ]; }
wait_for "$host_pid" "Tessaly Desktop" find_window
# The engine's status is on the Routing tab, the second of the 56 px strip (a click on the
# current tab changes nothing, so the click is repeated until the page shows it).
click_routing() {
  eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null)" || return 1
  xdotool mousemove "$((X + 160))" "$((Y + 28))" click 1 2>/dev/null
}
page_drawn() {
  click_routing || return 1
  timeout 20 import -window "$window" "$screenshot" 2>/dev/null || return 1
  [ "$(convert "$screenshot" -fill black +opaque "#30D158" -fill white -opaque "#30D158" -format "%[fx:mean>0]" info: 2>/dev/null || echo 0)" = 1 ]
}
wait_for "$host_pid" "Tessaly Desktop" page_drawn
echo "desktop host: screenshot of the host's window: $screenshot"

# Closing the window quits a host without a tray; it puts the server back as it found it.
stop_pid "$player_pid"
player_pid=""
/usr/bin/python3 tools/x_close_window.py "$window" || fail "could not ask the host's window to close"
for _ in $(seq 600); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "Tessaly Desktop did not quit when its window closed"
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
[ "$host_status" = 0 ] || fail "Tessaly Desktop ended with status $host_status"
default_sink_is speakers || fail "the default sink is \"$(pactl get-default-sink)\" after the host quit, not \"speakers\""
pactl list short sinks | grep -q "$tap_sink" && fail "the host's system-audio sink is still on the server after it quit"
# The host remembered the default its tap replaced in its settings.
/usr/bin/python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])).get("previousDefaultSink") != "speakers")' \
  "$home/.config/RezovErizo/Vasq/settings.json" 2>/dev/null \
  || fail "the host's settings do not name \"speakers\" as the default its tap replaced"
echo "desktop host: Tessaly Desktop quit; the default sink is \"speakers\" again (its settings remember it as the default it replaced)"
