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
#
#   filter_chain_test.sh switch BUNDLE_DIR NOISE_TOOL CALIBRATION_WRITER URI CHANNELS RATE DELAYS JUDGE [SIGNAL]
#
# "switch" switches the enabled port while the noise plays, through pw-cli as a person would
# (off, then on again 2 s later), in a filter process of its own at RATE: the filter is a sink
# of CHANNELS channels through the plug-in URI and one dry channel beside them, the same noise
# on all. The stereo sample calibration (with its bypass delays of the budget when DELAYS is
# "delays", without any when it is "none") covers the first two; JUDGE (bypass_switch_take.py)
# checks the take of every filtered channel sample by sample against the dry one, and the
# channels' delays are checked against each other: in correction a covered channel is as late
# as the budget and its own 24 samples, an uncovered one as the budget; in bypass every channel
# is as late as the others (the budget with bypass delays, in place without). SIGNAL "sine"
# plays a 220 Hz sine instead: within each switch's stretch no step may pass the modelled
# crossfade's largest by more than a quarter (a jump to full level is many times it).
set -euo pipefail

way="$1"
bundles="$(cd "$2" && pwd)"
noise_tool="$3"
writer="$4"
case "$way" in process | daemon | bypassed | switch) ;; *) echo "filter_chain_test: WAY is process, daemon, bypassed or switch" >&2; exit 2 ;; esac
uri="urn:rezoverizo:velko-pellisk"
rate=48000
switch_channels=2
delays=delays
judge=""
signal=noise
if [ "$way" = switch ]; then
  [ $# = 9 ] || [ $# = 10 ] || { echo "filter_chain_test: switch takes URI CHANNELS RATE DELAYS JUDGE [SIGNAL]" >&2; exit 2; }
  uri="$5" switch_channels="$6" rate="$7" delays="$8" judge="$9" signal="${10:-noise}"
  case "$delays" in delays | none) ;; *) echo "filter_chain_test: DELAYS is delays or none" >&2; exit 2 ;; esac
  case "$signal" in noise | sine) ;; *) echo "filter_chain_test: SIGNAL is noise or sine" >&2; exit 2 ;; esac
fi

# The sample calibration's filters delay the sound by 24 samples, and by the 10 ms latency
# budget the plug-in reports (480 samples at 48 kHz), which its filters hold as the service's
# calibrations do. filter-chain does not compensate latency, so both are heard.
latency_budget_samples=$((rate / 100))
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

calibration_options=(--rate "$rate")
[ "$delays" = delays ] || calibration_options+=(--without-bypass-delays)
/usr/bin/python3 "$writer" "$home/Documents/RezovErizo/Calibrations" --gain-db -6 --delay 24 "${calibration_options[@]}" > /dev/null

# A plug-in built with the sanitizers needs their runtime preloaded into the process that loads it.
preload=""
if nm -D --undefined-only "$bundles/VelkoPellisk.lv2/libVelkoPellisk.so" 2> /dev/null | grep '__asan_init' > /dev/null; then
  preload="env LD_PRELOAD=$(clang -print-file-name=libclang_rt.asan-x86_64.so) ASAN_OPTIONS=detect_leaks=0"
fi

# The sink's channels: four (FL FR RL RR), or for a switch the plug-in's channels and the dry one.
channels=4
positions="FL FR RL RR"
if [ "$way" = switch ]; then
  channels=$((switch_channels + 1))
  positions=$(for ((k = 0; k < channels; k++)); do printf 'AUX%d ' "$k"; done)
fi
# The output: a null sink of those channels, made by the daemon as it starts, at the rate of
# the daemon's graph.
mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
cat > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/speakers.conf" << EOF
context.properties = { default.clock.rate = $rate default.clock.allowed-rates = [ $rate ] }
context.objects = [
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = speakers
      node.description = Speakers
      media.class      = Audio/Sink
      audio.rate       = $rate
      audio.channels   = $channels
      audio.position   = [ $positions ]
      priority.session = 2000
      priority.driver  = 2000
      object.linger    = true
    }
  }
]
EOF
# The filter: the plug-in on the first two channels, the dry sound on the last two; for a
# switch the plug-in on all but the last.
graph_nodes='{ type = builtin name = dry_rear_left label = mixer }
          { type = builtin name = dry_rear_right label = mixer }'
graph_inputs='"velko:audio_in_1" "velko:audio_in_2" "dry_rear_left:In 1" "dry_rear_right:In 1"'
graph_outputs='"velko:audio_out_1" "velko:audio_out_2" "dry_rear_left:Out" "dry_rear_right:Out"'
if [ "$way" = switch ]; then
  graph_nodes='{ type = builtin name = dry label = mixer }'
  graph_inputs=$(for ((k = 1; k <= switch_channels; k++)); do printf '"velko:audio_in_%d" ' "$k"; done)'"dry:In 1"'
  graph_outputs=$(for ((k = 1; k <= switch_channels; k++)); do printf '"velko:audio_out_%d" ' "$k"; done)'"dry:Out"'
fi
filter_module='{ name = libpipewire-module-filter-chain
    args = {
      node.description = "Velko Pellisk"
      media.name       = "Velko Pellisk"
      filter.graph = {
        nodes = [
          { type = lv2 name = velko plugin = "'"$uri"'" '"$velko_controls"' }
          '"$graph_nodes"'
        ]
        inputs  = [ '"$graph_inputs"' ]
        outputs = [ '"$graph_outputs"' ]
      }
      audio.rate     = '"$rate"'
      audio.channels = '"$channels"'
      audio.position = [ '"$positions"' ]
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

if [ "$way" = switch ]; then
  # The filter's node, whose Props carry the graph's controls ("velko:enabled").
  node_id=$(pw-cli ls Node 2> /dev/null | awk '/^[[:space:]]*id [0-9]+,/ { id = $2; sub(",", "", id) }
                                              /node.name = "velko_filter"/ { print id; exit }')
  [ -n "$node_id" ] || fail "the filter's node is not in the daemon's registry"
  raw=(--raw --format=float32le "--rate=$rate" "--channels=$channels" "--channel-map=$(tr ' ' ',' <<< "${positions% }" | tr 'A-Z' 'a-z')")
  take_seconds=7
  sine=()
  [ "$signal" = noise ] || sine=(--sine 220 --level -12)
  ( set +e +o pipefail
    parec --device=speakers.monitor --latency-msec=20 "${raw[@]}" \
      | /usr/bin/python3 "$noise_tool" take "$scratch/take.f32" --channels "$channels" --rate "$rate" --seconds "$take_seconds" --guard-seconds 60 \
         "${sine[@]:0:2}"
    exit "${PIPESTATUS[1]}" ) > "$scratch/take.out" 2> "$scratch/take.log" &
  recorder_pid=$!
  own "$recorder_pid"
  ( /usr/bin/python3 "$noise_tool" play --channels "$channels" --rate "$rate" "${sine[@]}" | pacat --device=velko_filter "${raw[@]}" ) 2> "$scratch/player.log" &
  player_pid=$!
  own "$player_pid"
  # How far the take is, in seconds of its own frames.
  take_at() { local size; size=$(stat -c %s "$scratch/take.f32.raw" 2> /dev/null || echo 0); awk -v s="$size" -v f=$((4 * channels * rate)) 'BEGIN { printf "%.4f", s / f }'; }
  take_reached() { awk -v a="$(take_at)" -v b="$1" 'BEGIN { exit !(a >= b) }'; }
  enabled_is() { pw-cli enum-params "$node_id" Props 2> /dev/null | grep -A1 '"velko:enabled"' | grep -q "Float $1"; }
  # Switches the enabled port to $2 once the take reached $1 s; issued is the take's second
  # when the command went out, held the one when the filter held the new value.
  switch_at() {
    wait_for "$recorder_pid" "the recorder" take_reached "$1"
    issued=$(take_at)
    pw-cli set-param "$node_id" Props "{ params = [ \"velko:enabled\" $2 ] }" > /dev/null 2>&1 || fail "pw-cli could not set velko:enabled to $2"
    wait_for "$recorder_pid" "the recorder" enabled_is "$2"
    held=$(take_at)
  }
  switch_at 1.5 0.000000
  off_issued=$issued off_held=$held
  switch_at 4.0 1.000000
  on_issued=$issued on_held=$held
  status=0
  wait "$recorder_pid" || status=$?
  own_process_forget "$recorder_pid"
  recorder_pid=""
  own_process_runs "$filter_pid" || fail "the filter-chain process ended while the plug-in ran in it"
  [ "$status" = 0 ] || fail "no take of the corrected sound was recorded on the speakers' monitor"
  echo "filter-chain (switch, $uri, $switch_channels channels, $rate Hz, $delays, $signal): Bypass on at ${off_issued}-${off_held} s, off at ${on_issued}-${on_held} s of the take"
  # The sound before each switch from the take's start to the first command, the sound after
  # from half a second after the filter held the value (what the recorder's buffer holds back)
  # to the second command.
  first_end=$(awk -v t="$off_issued" 'BEGIN { print t - 0.05 }')
  second=$(awk -v a="$off_held" -v b="$on_issued" 'BEGIN { print a + 0.5, b - 0.05 }')
  awk -v s="$second" 'BEGIN { split(s, x, " "); exit !(x[2] - x[1] >= 0.5) }' \
    || fail "the switch took so long that no half second of bypass lies between the two commands"
  verdict=0
  if [ "$signal" = sine ]; then
    # Each switch fell between its command and half a second after the filter held the value.
    regions=(--switch-region "$first_end" "$(awk -v t="$off_held" 'BEGIN { print t + 0.5 }')"
             --switch-region "$(awk -v t="$on_issued" 'BEGIN { print t - 0.05 }')" "$(awk -v t="$on_held" 'BEGIN { print t + 0.5 }')")
    # shellcheck disable=SC2086 # the stretch is two numbers
    /usr/bin/python3 "$judge" "$scratch/take.f32" --channels "$switch_channels" --rate "$rate" --sine \
      --first-stretch 0.55 "$first_end" --second-stretch $second "${regions[@]}" > "$scratch/verdict.txt" || verdict=$?
    cat "$scratch/verdict.txt"
    [ "$verdict" = 0 ] || fail "a Bypass switch stepped beyond the crossfade's own or fell silent"
    echo "filter-chain (switch): no step beyond the crossfade's on any channel"
    exit 0
  fi
  # shellcheck disable=SC2086 # the stretch is two numbers
  /usr/bin/python3 "$judge" "$scratch/take.f32" --channels "$switch_channels" --rate "$rate" --switches 2 \
    --first-stretch 0.55 "$first_end" --second-stretch $second > "$scratch/verdict.txt" || verdict=$?
  cat "$scratch/verdict.txt"
  [ "$verdict" = 0 ] || fail "a Bypass switch played something other than the sounds around it and their crossfade"
  bypass_delay=0
  [ "$delays" = none ] || bypass_delay=$latency_budget_samples
  for ((k = 1; k <= switch_channels; k++)); do
    expected="before -6.00 dB at $((latency_budget_samples + 24)) samples"
    [ "$k" -le 2 ] || expected="before 0.00 dB at $latency_budget_samples samples"
    expected="$expected, after 0.00 dB at $bypass_delay samples"
    line=$(grep "^channel $k: " "$scratch/verdict.txt" | sed 's/-0\.00 dB/0.00 dB/g')
    [[ "$line" == "channel $k: $expected"* ]] || fail "channel $k is not where the others are: $line; expected $expected"
  done
  echo "filter-chain (switch): every channel crossfades at both switches, in step with the others"
  exit 0
fi

raw=(--raw --format=float32le --rate=48000 --channels=4 --channel-map=front-left,front-right,rear-left,rear-right)
# The recorder ends when the measurement has its answer (parec then fails on the closed pipe):
# the measurement's status is the recorder's. On a loaded machine the graph drops cycles now and
# then, and a stretch with a dropped cycle is no copy: half-second stretches, for up to two
# minutes, find two whole ones in a row where a second's could not.
( set +e +o pipefail
  parec --device=speakers.monitor "${raw[@]}" | /usr/bin/python3 "$noise_tool" measure --frames 24000 --guard-seconds 120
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
