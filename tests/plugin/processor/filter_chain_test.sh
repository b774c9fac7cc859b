#!/usr/bin/env bash
# The plain build in PipeWire's filter-chain, which connects the audio ports, the latency port
# and the controls but never the atom ports: the plug-in must run there, auto-load the sample
# calibration of its home and correct the sound by it. PipeWire, WirePlumber and pipewire-pulse
# run in a D-Bus session of their own, on a runtime folder and a home of this test's own, with
# a null sink "speakers" of four channels as the output. The filter is a sink of four channels
# too: the first two go through the plug-in, the last two pass it by (each through a builtin
# mixer of one input at unity gain), so that one recording of the speakers' monitor carries
# the corrected sound beside the dry one and the correction is measured against it, free of
# when the player and the recorder started.
#
#   filter_chain_test.sh WAY BUNDLE_DIR NOISE_TOOL CALIBRATION_WRITER
#
# WAY is "process" (the filter-chain in a PipeWire process of its own, pipewire -c FILE),
# "daemon" (a drop-in of the PipeWire daemon itself, ~/.config/pipewire/pipewire.conf.d) or
# "bypassed" (a process of its own, the plug-in's enabled port set to 0 in the filter's
# controls: filter-chain's way to bypass it, as it cannot set the plug-in's parameters).
set -euo pipefail

way="$1"
bundles="$(cd "$2" && pwd)"
noise_tool="$3"
writer="$4"
case "$way" in process | daemon | bypassed) ;; *) echo "filter_chain_test: WAY is process, daemon or bypassed" >&2; exit 2 ;; esac

# The sample calibration's filters delay the sound by 24 samples, and by the 10 ms latency
# budget the plug-in reports (480 samples at 48 kHz), which its filters hold as the service's
# calibrations do. filter-chain does not compensate latency, so both are heard.
latency_budget_samples=480
expected_delay=$((24 + latency_budget_samples))
expected_gain_db=-6.00
# Bypassed, the sound passes at its own level, as late as the budget (the calibration's
# bypass delays), where the corrected sound of a channel with no calibration delay is.
velko_controls=""
if [ "$way" = bypassed ]; then
  expected_delay=$latency_budget_samples
  expected_gain_db=0.00
  velko_controls='control = { "enabled" = 0.0 }'
fi

for tool in pipewire wireplumber pipewire-pulse dbus-run-session pw-cli pactl pacat parec nm; do
  command -v "$tool" > /dev/null || { echo "filter_chain_test: $tool is not installed (tools/bootstrap.sh --tests)" >&2; exit 1; }
done

scratch=$(mktemp -d)
session_pid=""
filter_pid=""
player_pid=""
recorder_pid=""
cd "$(dirname "$0")/../../.."
. tools/own_processes.sh
cleanup() {
  stop_pid "$player_pid"
  stop_pid "$recorder_pid"
  stop_pid "$filter_pid"
  stop_group "$session_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "FAIL: $1" >&2
  for log in "$scratch"/*.log "$scratch"/measure.out; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
# Polls a condition while the named process lives; the bound of 120 s only guards against a hang.
wait_for() {
  local pid="$1" what="$2"
  shift 2
  for _ in $(seq 1200); do
    "$@" && return 0
    own_process_runs "$pid" || fail "$what ended while the test waited for: $*"
    sleep 0.1
  done
  fail "gave up after 120 s waiting for: $*"
}

home="$scratch/home"
runtime="$scratch/run"
mkdir -p "$home" "$runtime/pulse"
chmod 700 "$runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS PULSE_RUNTIME_PATH PULSE_COOKIE PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"
export PULSE_SERVER="unix:$runtime/pulse/native" LV2_PATH="$bundles"

/usr/bin/python3 "$writer" "$home/Documents/RezovErizo/Calibrations" --gain-db -6 --delay 24 > /dev/null

# A plug-in built with the sanitizers needs their runtime preloaded into the process that loads it.
preload=""
if nm -D --undefined-only "$bundles/VelkoPellisk.lv2/libVelkoPellisk.so" 2> /dev/null | grep '__asan_init' > /dev/null; then
  preload="env LD_PRELOAD=$(clang -print-file-name=libclang_rt.asan-x86_64.so) ASAN_OPTIONS=detect_leaks=0"
fi

# The output: a null sink of four channels, made by the daemon as it starts.
mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
cat > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/speakers.conf" << 'EOF'
context.objects = [
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = speakers
      node.description = Speakers
      media.class      = Audio/Sink
      audio.rate       = 48000
      audio.channels   = 4
      audio.position   = [ FL FR RL RR ]
      priority.session = 2000
      priority.driver  = 2000
      object.linger    = true
    }
  }
]
EOF
# The filter: the plug-in on the first two channels, the dry sound on the last two.
filter_module='{ name = libpipewire-module-filter-chain
    args = {
      node.description = "Velko Pellisk"
      media.name       = "Velko Pellisk"
      filter.graph = {
        nodes = [
          { type = lv2 name = velko plugin = "urn:rezoverizo:velko-pellisk" '"$velko_controls"' }
          { type = builtin name = dry_rear_left label = mixer }
          { type = builtin name = dry_rear_right label = mixer }
        ]
        inputs  = [ "velko:audio_in_1" "velko:audio_in_2" "dry_rear_left:In 1" "dry_rear_right:In 1" ]
        outputs = [ "velko:audio_out_1" "velko:audio_out_2" "dry_rear_left:Out" "dry_rear_right:Out" ]
      }
      audio.rate     = 48000
      audio.channels = 4
      audio.position = [ FL FR RL RR ]
      capture.props  = { node.name = velko_filter media.class = Audio/Sink priority.session = 100 }
      playback.props = { node.name = velko_filter_output node.passive = true target.object = speakers }
    }
  }'
daemon_preload=""
if [ "$way" = daemon ]; then
  printf 'context.modules = [\n  %s\n]\n' "$filter_module" > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/velko-pellisk.conf"
  daemon_preload="$preload"
else
  cat > "$scratch/filter-chain.conf" << EOF
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.*       = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  $filter_module
]
EOF
fi

cat > "$scratch/session.sh" << EOF
$daemon_preload pipewire > "$scratch/pipewire.log" 2>&1 &
echo \$! > "$scratch/pipewire.pid"
until pw-cli info 0 > /dev/null 2>&1; do sleep 0.05; done
wireplumber > "$scratch/wireplumber.log" 2>&1 &
pipewire-pulse > "$scratch/pipewire-pulse.log" 2>&1 &
wait
EOF
setsid dbus-run-session sh "$scratch/session.sh" > "$scratch/session.log" 2>&1 &
session_pid=$!
own "$session_pid"
answers() { pactl info > /dev/null 2>&1; }
wait_for "$session_pid" "the PipeWire session" answers
daemon=$(< "$scratch/pipewire.pid")

if [ "$way" != daemon ]; then
  # shellcheck disable=SC2086 # the preload is a command prefix or nothing
  $preload pipewire -c "$scratch/filter-chain.conf" > "$scratch/filter.log" 2>&1 &
  filter_pid=$!
  own "$filter_pid"
  watched=$filter_pid
  watched_name="the filter-chain process"
else
  own "$daemon"
  watched=$daemon
  watched_name="the PipeWire daemon"
fi
has_sinks() { local sinks; sinks=$(pactl list short sinks 2> /dev/null) && grep -qw velko_filter <<< "$sinks" && grep -qw speakers <<< "$sinks"; }
wait_for "$watched" "$watched_name" has_sinks
pactl set-default-sink speakers

raw=(--raw --format=float32le --rate=48000 --channels=4 --channel-map=front-left,front-right,rear-left,rear-right)
# The recorder ends when the measurement has its answer (parec then fails on the closed pipe):
# the measurement's status is the recorder's.
( set +e +o pipefail
  parec --device=speakers.monitor "${raw[@]}" | /usr/bin/python3 "$noise_tool" measure --frames 48000 --guard-seconds 60
  exit "${PIPESTATUS[1]}" ) > "$scratch/measure.out" 2> "$scratch/measure.log" &
recorder_pid=$!
own "$recorder_pid"
( /usr/bin/python3 "$noise_tool" play | pacat --device=velko_filter "${raw[@]}" ) 2> "$scratch/player.log" &
player_pid=$!
own "$player_pid"

status=0
wait "$recorder_pid" || status=$?
own_process_forget "$recorder_pid"
recorder_pid=""
if ! own_process_runs "$watched"; then
  ended=""
  if [ "$way" != daemon ]; then
    exit_status=0
    wait "$filter_pid" || exit_status=$?
    own_process_forget "$filter_pid"
    filter_pid=""
    ended=" (status $exit_status)"
  fi
  fail "$watched_name ended while the plug-in ran in it$ended"
fi
[ "$status" = 0 ] || fail "the corrected sound was not heard on the speakers' monitor"
line=$(< "$scratch/measure.out")
echo "filter-chain ($way): $line"
for side in left right; do
  gain=$(sed -n "s/.*${side}_gain_db=\([-0-9.inf]*\) .*/\1/p" <<< "$line")
  delay=$(sed -n "s/.*${side}_delay=\([0-9]*\) .*/\1/p" <<< "$line")
  awk -v m="$gain" -v e="$expected_gain_db" 'BEGIN { exit !(m - e <= 0.005 && e - m <= 0.005) }' && [ "$delay" = "$expected_delay" ] \
    || fail "the $side channel: $gain dB, $delay samples; expected $expected_gain_db dB, $expected_delay samples"
done
