#!/usr/bin/env bash
# The desktop host beside the standard Linux way to do its job: PipeWire's filter-chain with its
# builtin convolver, both convolving another program's sound with the same two impulse responses
# (decaying noise, 65536 taps by default) on a private PipeWire session, the cases interleaved
# round by round (A B A B) so that both see the same machine:
#
#   filter-chain  a filter-chain process (pipewire -c, its own config) whose sink the player
#                 plays to; its output goes to the null sink "speakers"
#   host          Tessaly Desktop with the same responses as its calibration (auto-loaded from
#                 its calibrations folder): it taps the player and plays to "speakers"
# and, not run unless asked for with --cases, the plainest client of the PulseAudio protocol
# doing the host's carrying alone (no convolution), the yardstick of the host's latency:
#   parec-pacat   `parec -d bench_loop.monitor | pacat -d speakers`, both with --latency-msec
#                 of --loop-latency-msec (5 by default), the player playing to the null sink
#                 "bench_loop"; its CPU is that of parec and pacat
# and, not run unless asked for with --cases, the host with a hardware input mixed in beside the
# system audio:
#   host-input    the host with its window closed (--background) and the source "bench_mic" (a
#                 mono remap of a null sink's monitor, as quiet as an unplugged microphone) as its
#                 hardware input, chosen in its settings file
# and the cases of the host's window, not run unless asked for with --cases, each measuring
# the whole process tree of the host (its main process, its web views' helper processes and
# their WebKit processes):
#   window-closed  the host started with --background: the window hidden, the host page loaded
#   window-engine  the window open on its first tab, the correction engine's own page
#   window-routing the window open on the Routing tab (the settings' last tab), its meters moving
#   window-routing-after-engine
#                  the window open on its first tab, then the Routing tab clicked (as a person
#                  reaches it): the Routing tab's meters moving, the engine's page out of sight
#   window-engine-signed-in
#                  window-engine with the scratch home signed in to an account of the stand-in
#                  for the maker's web service (STANDIN, on loopback, as in tools/run.sh): the
#                  engine's main screen instead of its sign-in screen, its meters and the live
#                  spectrum behind the EQ graph moving with the noise
#
#   bench/desktop_host_compare.sh [--build DIR] [--taps 65536] [--seconds 15] [--rounds 2]
#                                 [--quantum 256] [--cases "filter-chain host"]
#                                 [--loop-latency-msec 5] [--standin STANDIN]
#   bench/desktop_host_compare.sh --cases "window-closed window-engine window-routing" --rounds 3
#
# DIR is a release build holding src/desktop/app/tessaly-desktop (build/release by default);
# STANDIN is DIR's tests/support/standin_account by default (the release build's target
# standin_account), needed only by window-engine-signed-in.
# Every round of every case starts a PipeWire session of its own (PipeWire, WirePlumber and
# pipewire-pulse in a D-Bus session, a scratch XDG_RUNTIME_DIR and HOME, the graph held at the
# quantum with clock.force-quantum), plays white noise with pacat to the case's sink, lets it
# settle, and measures:
#   - the audio path's CPU: the CPU time (user + system, all threads) per second of the server's
#     processes (pipewire, pipewire-pulse, WirePlumber) and the case's own processes (the
#     filter-chain process, or the host with every process it started: its web views' helpers
#     and their WebKit processes, with the window open or closed as the case says), in % of one
#     core, and the server's share by process;
#   - the latency between the case's input (its sink's monitor, where the player's sound
#     enters) and speakers.monitor, both captured by one PipeWire node of two channels (pw-record,
#     linked with pw-link) and cross-correlated (bench/probe_lag.py), in a second, short run of the
#     same case right after, with an identity response (one tap of 1.0) in place of the noise: the
#     cross-correlation of a path through decaying noise peaks at the noise's strongest tap, not at
#     the path's delay. The calibration declares no latency of its own, and filter-chain's
#     convolver adds none; beside the host's, the latency its window shows (from its log).
# At the end: the median of the rounds per case and the ratios host / filter-chain, with the load
# average; round by round, each case's CPU over filter-chain's of the same round and each case's
# latency, as the median of the rounds with its range and a 95 % interval (bench/paired_rounds.py;
# at least 6 rounds for a 95 % interval, 12 or more to decide a close target); for the window cases, the host tree's CPU per round with its busiest threads (each named
# by its process, "host", "helper" for the web view's helper or WebKit's, and its own name), its
# range and the cost of each open window over the closed one (run them interleaved, the default: closed, engine, routing,
# closed, ...). Needs pipewire, wireplumber, pipewire-pulse, pulseaudio-utils, xvfb, xdotool and
# /usr/bin/python3 with NumPy (tools/bootstrap.sh installs them). The host runs on an X server of
# its own (tools/with_xvfb.sh); everything goes to a scratch folder removed at exit.
set -euo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
root="$(cd "$(dirname "$0")/.." && pwd)"

build="$root/build/release"
taps=65536
seconds=15
rounds=2
quantum=256
cases="filter-chain host"
loop_latency=5
standin=""
arguments=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --taps) taps="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --quantum) quantum="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --loop-latency-msec) loop_latency="$2"; shift 2 ;;
    --standin) standin="$2"; shift 2 ;;
    *) echo "desktop_host_compare: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "${DESKTOP_HOST_COMPARE_ON_OWN_DISPLAY:-}" ]; then
  DESKTOP_HOST_COMPARE_ON_OWN_DISPLAY=1 exec "$root/tools/with_xvfb.sh" "$self" "${arguments[@]}"
fi
host="$build/src/desktop/app/tessaly-desktop"
[ -x "$host" ] || { echo "desktop_host_compare: $host is not built" >&2; exit 2; }
standin="${standin:-$build/tests/support/standin_account}"
case " $cases " in
  *" window-engine-signed-in "*)
    [ -x "$standin" ] || { echo "desktop_host_compare: $standin is not built (its target: standin_account)" >&2; exit 2; } ;;
esac
for tool in pipewire wireplumber pipewire-pulse dbus-run-session pw-cli pw-metadata pw-record pw-link pactl pacat xdotool /usr/bin/python3; do
  command -v "$tool" > /dev/null || { echo "desktop_host_compare: $tool is not installed (tools/bootstrap.sh)" >&2; exit 2; }
done
filter_chain_module=$(ls /usr/lib/*/pipewire-0.3/libpipewire-module-filter-chain.so 2>/dev/null | head -n 1)
[ -n "$filter_chain_module" ] || { echo "desktop_host_compare: PipeWire's filter-chain module is not installed" >&2; exit 2; }

work=$(mktemp -d)
session_pid=""
case_pid=""
case_group=""
player_pid=""
standin_pid=""
. "$(dirname "$0")/../tools/own_processes.sh"
# The stand-in serves until its input ends (descriptor 4, held open by this script).
stop_standin() {
  [ -n "$standin_pid" ] || return 0
  exec 4>&-
  end_pid "$standin_pid"; standin_pid=""
}
stop_round() {
  stop_pid "$player_pid"; player_pid=""
  # A case in a process group of its own (the parec | pacat pipeline) goes whole.
  if [ -n "$case_group" ]; then stop_group "$case_group"; else stop_pid "$case_pid"; fi
  case_group=""; case_pid=""
  if [ -n "$session_pid" ]; then
    stop_group "$session_pid"
    session_pid=""
  fi
  stop_standin
}
trap 'stop_round; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "desktop_host_compare: $1" >&2
  for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 15 "$log" >&2; }; done
  exit 1
}
wait_for() {
  local what="$1"
  shift
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  fail "gave up after 60 s waiting for $what"
}

# The impulse responses, as WAV files for filter-chain and as the host's calibration: the noise
# the CPU is measured with, and the identity the latency is measured through.
mkdir -p "$work/noise" "$work/identity"
PYTHONPATH="$root/tools" /usr/bin/python3 "$root/bench/bench_responses.py" "$work/noise" 2 "$taps" 48000 0
PYTHONPATH="$root/tools" /usr/bin/python3 "$root/bench/bench_responses.py" "$work/identity" 2 1 48000 0 identity
for responses in noise identity; do
  cat > "$work/$responses/filter-chain.conf" << EOF
context.properties = { log.level = 0 }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-rt flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-filter-chain
    args = {
      node.description = "Bench convolver"
      media.name = "Bench convolver"
      filter.graph = {
        nodes = [
          { type = builtin label = convolver name = left config = { filename = "$work/$responses/ir/ir_1.wav" } }
          { type = builtin label = convolver name = right config = { filename = "$work/$responses/ir/ir_2.wav" } }
        ]
        inputs = [ "left:In" "right:In" ]
        outputs = [ "left:Out" "right:Out" ]
      }
      audio.channels = 2
      audio.position = [ FL FR ]
      capture.props = { node.name = "bench_convolver" media.class = Audio/Sink }
      playback.props = { node.name = "bench_convolver.output" node.passive = true node.target = "speakers" target.object = "speakers" }
    }
  }
]
EOF
done

ticks=$(getconf CLK_TCK)
# CPU ticks (user + system) of the given processes so far.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# "PID TICKS NAME" of each of the given processes, one line each.
server_ticks() {
  local pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    awk -v p="$pid" '{ n = $0; sub(/^[^(]*\(/, "", n); sub(/\).*$/, "", n); gsub(/ /, "_", n); sub(/^.*\) /, ""); print p, $12 + $13, n }' \
      "/proc/$pid/stat" 2>/dev/null || true
  done
}
# "PID TICKS" of the given process and of every process below it, one line each.
tree_ticks() {
  local top="$1"
  ps -eo pid=,ppid= | awk -v top="$top" '{ parent[$1] = $2 } END {
      for (p in parent) { q = p; while (q != "" && q != top && q > 1) q = parent[q]; if (q == top) print p } }' |
    while read -r pid; do
      [ -r "/proc/$pid/stat" ] || continue
      awk -v p="$pid" -v top="$top" '{ n = (p == top) ? "main" : $0; if (p != top) { sub(/^[^(]*\(/, "", n); sub(/\).*$/, "", n); gsub(/ /, "_", n) }
                         sub(/^.*\) /, ""); print p, $12 + $13, n }' "/proc/$pid/stat" 2>/dev/null || true
    done
}
# "PROCESS/THREAD TICKS" of every thread of the given process and of every process below it, one
# line each: PROCESS is "host" for the given one, "helper" for a web view's helper, else its name;
# THREAD is "main" for a process's first thread, else the thread's name.
thread_ticks() {
  local top="$1" pid role task
  tree_ticks "$top" | while read -r pid _ role; do
    [ "$pid" = "$top" ] && role=host
    [ "$role" = tessaly-desktop ] && role=helper
    for task in /proc/"$pid"/task/*; do
      awk -v p="$pid" -v r="$role" -v t="${task##*/}" '{ n = $0; sub(/^[^(]*\(/, "", n); sub(/\).*$/, "", n); gsub(/ /, "_", n)
          if (t == p) n = "main"; sub(/^.*\) /, ""); print p "/" t, $12 + $13, r "/" n }' "$task/stat" 2>/dev/null || true
    done
  done
}
# The busiest threads between two thread_ticks listings, in % of one core over the given seconds.
threads_by_cpu() {
  awk -v t="$ticks" -v s="$3" 'NR == FNR { before[$1] = $2; next } { d = $2 - (($1 in before) ? before[$1] : 0); if (d > 0) printf "%.1f %s\n", 100 * d / t / s, $3 }' \
    "$1" "$2" | sort -rn | head -n 8 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }'
}
# Ticks between two tree_ticks listings: a process missing from the first started meanwhile.
tree_delta() {
  awk 'NR == FNR { before[$1] = $2; next } { total += $2 - (($1 in before) ? before[$1] : 0) } END { print total + 0 }' "$1" "$2"
}
# The same per process name, in % of one core over the given seconds: "name 1.2, other 0.3".
tree_by_name() {
  awk -v t="$ticks" -v s="$3" 'NR == FNR { before[$1] = $2; next } { d[$3] += $2 - (($1 in before) ? before[$1] : 0) }
       END { for (n in d) printf "%s%s %.1f", (k++ ? ", " : ""), n, 100 * d[n] / t / s }' "$1" "$2"
}

# run_case CASE ROUND cpu|latency: the CPU with the noise responses, or the latency through the
# identity.
run_case() {
  local what="$1" round="$2" measure="$3"
  local responses=noise
  [ "$measure" = cpu ] || responses=identity
  local scratch="$work/$what.$round.$measure"
  mkdir -p "$scratch/home/Documents/RezovErizo/Calibrations" "$scratch/run/pulse"
  chmod 700 "$scratch/run"
  export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
         XDG_CACHE_HOME="$scratch/home/.cache" XDG_STATE_HOME="$scratch/home/.local/state" XDG_RUNTIME_DIR="$scratch/run" \
         PULSE_SERVER="unix:$scratch/run/pulse/native" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" \
         REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"
  unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS PULSE_RUNTIME_PATH PULSE_COOKIE
  setsid dbus-run-session sh "$root/tools/pipewire_session.sh" > "$work/session.log" 2>&1 &
  session_pid=$!
  own "$session_pid"
  answers() { pactl info > /dev/null 2>&1; }
  wait_for "the PipeWire session" answers
  pactl load-module module-null-sink sink_name=speakers rate=48000 format=float32le channels=2 \
    channel_map=front-left,front-right > /dev/null
  pactl set-default-sink speakers
  pw-metadata -n settings 0 clock.force-quantum "$quantum" > /dev/null
  local sink input
  if [ "$what" = filter-chain ]; then
    pipewire -c "$work/$responses/filter-chain.conf" > "$work/filter-chain.log" 2>&1 &
    case_pid=$!
    own "$case_pid"
    sink=bench_convolver
    has_sink() { pactl list short sinks | grep -q "[[:space:]]$sink[[:space:]]"; }
    wait_for "the filter-chain sink" has_sink
  elif [ "$what" = parec-pacat ]; then
    sink=bench_loop
    pactl load-module module-null-sink sink_name=bench_loop rate=48000 format=float32le channels=2 \
      channel_map=front-left,front-right > /dev/null
    has_sink() { pactl list short sinks | grep -q "[[:space:]]$sink[[:space:]]"; }
    wait_for "the loop's sink" has_sink
    setsid sh -c 'exec parec -d bench_loop.monitor "$@" | pacat --playback -d speakers "$@"' loop --raw --format=float32le \
      --rate=48000 --channels=2 --latency-msec="$loop_latency" > "$work/loop.log" 2>&1 &
    case_pid=$!
    own "$case_pid"
    case_group=$case_pid
  else
    cp "$work/$responses"/calibration_*.tessaly-recipe "$scratch/home/Documents/RezovErizo/Calibrations/"
    /usr/bin/python3 "$root/tools/x_close_window.py" prepare || fail "no X display to prepare"
    local host_options=(--no-tray)
    case "$what" in
      window-closed) host_options+=(--background) ;;
      window-routing) echo '{ "lastTab": "routing" }' > "$scratch/settings.json"
                      host_options+=(--settings "$scratch/settings.json") ;;
      window-engine-signed-in)
        # The stand-in writes the scratch home's sign-in file and serves the account, which holds
        # the case's calibration; its first line is its address.
        rm -f "$scratch/standin.in"; mkfifo "$scratch/standin.in"
        "$standin" --calibration 0a1b2c3d-5a3e-4c1b-9d00-00000000c0de "$(ls "$work/$responses"/calibration_*.tessaly-recipe | head -n 1)" \
          --email listener@example.com --sign-in < "$scratch/standin.in" > "$scratch/standin.out" \
          2> "$work/standin.log" &
        standin_pid=$!
        own "$standin_pid"
        exec 4> "$scratch/standin.in"
        serves() { [ "$(wc -l < "$scratch/standin.out")" -ge 1 ]; }
        wait_for "the stand-in service" serves
        REZOVERIZO_SERVICE_URL=$(head -n 1 "$scratch/standin.out")
        [[ "$REZOVERIZO_SERVICE_URL" == http://127.0.0.1:* ]] || fail "the stand-in service gave no address" ;;
      host-input) pactl load-module module-null-sink sink_name=bench_mic_room rate=48000 channels=1 channel_map=mono > /dev/null
                  pactl load-module module-remap-source master=bench_mic_room.monitor source_name=bench_mic channels=1 \
                    channel_map=mono > /dev/null
                  echo '{ "hwInput": { "id": "bench_mic", "enabled": true } }' > "$scratch/settings.json"
                  host_options+=(--background --settings "$scratch/settings.json") ;;
    esac
    # Its log tells the latency its window shows (the log is written only when the figure moves).
    VELKO_VASQ_DEBUG_LOG=1 "$host" "${host_options[@]}" > "$work/host.log" 2>&1 &
    case_pid=$!
    own "$case_pid"
    sink=tessaly_desktop_system_audio
    is_default() { [ "$(pactl get-default-sink 2>/dev/null)" = "$sink" ]; }
    wait_for "the host's system-audio sink" is_default
  fi
  /usr/bin/python3 "$root/tools/desktop_host_noise.py" play | pacat --playback --raw --format=float32le --rate=48000 \
    --channels=2 --latency-msec=250 --device="$sink" --client-name="noise player" > "$work/player.log" 2>&1 &
  player_pid=$!
  own "$player_pid"
  # The window cases wait longer: their web views start their WebKit processes and load.
  if [ "${what#window-}" != "$what" ]; then sleep 12; else sleep 5; fi
  if [ "$what" = window-routing-after-engine ]; then
    local window
    window=$(xdotool search --onlyvisible --name '^Tessaly Desktop$' 2> /dev/null | head -n 1)
    [ -n "$window" ] || fail "no window of the host to click its Routing tab on"
    xdotool mousemove --window "$window" 170 28 click 1
    grep_tab() { grep -aq "tab routing" "$scratch/home/.config/RezovErizo/Vasq/host.log" 2> /dev/null; }
    wait_for "the Routing tab" grep_tab
    sleep 3
  fi
  if [ "$measure" = cpu ]; then
    measure_cpu "$what" "$round" "$scratch"
  else
    measure_latency "$what" "$round" "$scratch" "$sink"
  fi
  stop_round
}

# The CPU of the server and of the case's processes over the case's seconds.
measure_cpu() {
  local what="$1" round="$2" scratch="$3"
  local server_pids
  server_pids=$(ps -eo pid=,pgid=,comm= | awk -v g="$session_pid" '$2 == g && ($3 == "pipewire" || $3 == "pipewire-pulse" || $3 == "wireplumber") { print $1 }')
  local s0 c0 s1 c1
  # The parec | pacat pipeline is a process group; every other case is its process and all it
  # started (the host's web views and their WebKit processes among them).
  local case_pids=""
  [ "$what" != parec-pacat ] || case_pids=$(ps -eo pid=,pgid= | awk -v g="$case_pid" '$2 == g { print $1 }')
  s0=$(cpu_ticks $server_pids); tree_ticks "$case_pid" > "$scratch/tree0"
  [ -z "$case_pids" ] || c0=$(cpu_ticks $case_pids)
  thread_ticks "$case_pid" > "$scratch/threads0"
  server_ticks $server_pids > "$scratch/server0"
  sleep "$seconds"
  s1=$(cpu_ticks $server_pids); tree_ticks "$case_pid" > "$scratch/tree1"
  [ -z "$case_pids" ] || c1=$(cpu_ticks $case_pids)
  thread_ticks "$case_pid" > "$scratch/threads1"
  server_ticks $server_pids > "$scratch/server1"
  if [ -z "$case_pids" ]; then c0=0; c1=$(tree_delta "$scratch/tree0" "$scratch/tree1"); fi
  local server_cpu case_cpu
  server_cpu=$(awk -v d=$((s1 - s0)) -v t="$ticks" -v s="$seconds" 'BEGIN { printf "%.1f", 100 * d / t / s }')
  case_cpu=$(awk -v d=$((c1 - c0)) -v t="$ticks" -v s="$seconds" 'BEGIN { printf "%.1f", 100 * d / t / s }')
  printf "%-13s round %d: CPU %5.1f %% (server %s + its %d processes %s), load %s\n" "$what" "$round" \
    "$(awk -v a="$server_cpu" -v b="$case_cpu" 'BEGIN { print a + b }')" "$server_cpu" "$(wc -l < "$scratch/tree1")" "$case_cpu" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf "%-13s round %d: the server's share by process: %s; the case's: %s\n" "$what" "$round" \
    "$(tree_by_name "$scratch/server0" "$scratch/server1" "$seconds")" "$(tree_by_name "$scratch/tree0" "$scratch/tree1" "$seconds")"
  echo "$what $(awk -v a="$server_cpu" -v b="$case_cpu" 'BEGIN { print a + b }')" >> "$work/cpu_figures"
  echo "$what $round $(awk -v a="$server_cpu" -v b="$case_cpu" 'BEGIN { print a + b }')" >> "$work/cpu_rounds"
  if [ "${what#window-}" != "$what" ]; then
    local tree_cpu
    tree_cpu=$(awk -v d="$(tree_delta "$scratch/tree0" "$scratch/tree1")" -v t="$ticks" -v s="$seconds" 'BEGIN { printf "%.1f", 100 * d / t / s }')
    printf "%-14s round %d: host tree CPU %5.1f %% of a core (%d processes: %s), load %s\n" "$what" "$round" \
      "$tree_cpu" "$(wc -l < "$scratch/tree1")" "$(tree_by_name "$scratch/tree0" "$scratch/tree1" "$seconds")" \
      "$(cut -d' ' -f1-3 /proc/loadavg)"
    printf "%-14s round %d: its busiest threads: %s\n" "$what" "$round" \
      "$(threads_by_cpu "$scratch/threads0" "$scratch/threads1" "$seconds")"
    echo "$what $tree_cpu" >> "$work/trees"
  fi
}

# The latency between the case's input and speakers.monitor, through the identity response.
measure_latency() {
  local what="$1" round="$2" scratch="$3" sink="$4"
  # The latency: one PipeWire capture node of two channels, its first linked to the case's input
  # (its sink's monitor) and its second to speakers.monitor, so that both are captured in the
  # same cycles, sample for sample.
  pw-record --target 0 --rate 48000 --channels 2 --channel-map FL,FR --format f32 \
    -P '{ node.name = bench_probe node.autoconnect = false }' "$scratch/probe.wav" > "$work/probe.log" 2>&1 &
  local probe_pid=$!
  own "$probe_pid"
  probe_ports() { pw-link -i 2>/dev/null | grep -q '^bench_probe:input_FR$'; }
  wait_for "the probe's capture node" probe_ports
  pw-link "$sink:monitor_FL" bench_probe:input_FL > /dev/null || fail "could not link $sink:monitor_FL to the probe"
  pw-link speakers:monitor_FL bench_probe:input_FR > /dev/null || fail "could not link speakers:monitor_FL to the probe"
  sleep 4
  signal_own INT "$probe_pid"
  wait "$probe_pid" 2>/dev/null || true
  local lag
  lag=$(/usr/bin/python3 "$root/bench/probe_lag.py" "$scratch/probe.wav") || fail "the latency of $what was not measured"
  local ms
  ms=$(sed -n 's/.*latency_ms=\([^ ]*\).*/\1/p' <<< "$lag")
  printf "%-13s round %d: latency through the identity %s ms (%s)\n" "$what" "$round" "$ms" "$lag"
  if [ "$what" = host ] || [ "$what" = host-input ]; then
    local shown
    # The log lies beside the settings file.
    local log="$scratch/home/.config/RezovErizo/Vasq/host.log"
    [ "$what" != host-input ] || log="$scratch/host.log"
    shown=$(grep -a "latency: the host adds" "$log" 2> /dev/null | tail -n 1 \
      | sed -n 's/.*the host adds \([0-9.-]*\) ms.*/\1/p' || true)
    printf "%-13s round %d: its window shows that it adds %s ms, measured %s ms\n" "$what" "$round" "${shown:-?}" "$ms"
  fi
  echo "$what $ms" >> "$work/latency_figures"
  echo "$what $round ${ms:-nan}" >> "$work/latency_rounds"
}

echo "desktop_host_compare: $taps-tap responses on 2 channels, quantum $quantum at 48 kHz, $seconds s per case, $rounds rounds;" \
     "load average at start $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  for what in $cases; do
    run_case "$what" "$round" cpu
    run_case "$what" "$round" latency
  done
done
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for what in $cases; do
  cpu=$(awk -v w="$what" '$1 == w { print $2 }' "$work/cpu_figures" | median)
  ms=$(awk -v w="$what" '$1 == w { print $2 }' "$work/latency_figures" | median)
  printf "%-13s median: CPU %s %% of a core, latency %s ms\n" "$what" "$cpu" "$ms"
  echo "$what $cpu $ms" >> "$work/medians"
done
if grep -q '^filter-chain ' "$work/medians" && grep -q '^host ' "$work/medians"; then
  awk '{ cpu[$1] = $2; ms[$1] = $3 } END {
         printf "host / filter-chain: CPU %.2f, latency %.2f\n", cpu["host"] / cpu["filter-chain"], ms["host"] / ms["filter-chain"] }' "$work/medians"
fi
if grep -q '^filter-chain ' "$work/medians" && grep -q '^host-input ' "$work/medians"; then
  awk '{ cpu[$1] = $2; ms[$1] = $3 } END {
         printf "host-input / filter-chain: CPU %.2f, latency %.2f\n", cpu["host-input"] / cpu["filter-chain"], ms["host-input"] / ms["filter-chain"] }' "$work/medians"
fi
if grep -q '^parec-pacat ' "$work/medians" && grep -q '^host ' "$work/medians"; then
  awk '{ ms[$1] = $3 } END { printf "host / parec-pacat: latency %.2f (%.1f ms more)\n", ms["host"] / ms["parec-pacat"], ms["host"] - ms["parec-pacat"] }' \
    "$work/medians"
fi
if [ -f "$work/trees" ]; then
  for what in $cases; do
    grep -q "^$what " "$work/trees" || continue
    awk -v w="$what" '$1 == w { v = $2; n++; if (n == 1 || v < lo) lo = v; if (n == 1 || v > hi) hi = v; all = all " " v }
                      END { printf "%-14s host tree CPU per round:%s (range %s to %s) %% of a core\n", w, all, lo, hi }' "$work/trees"
  done
  if grep -q '^window-closed ' "$work/trees"; then
    closed=$(awk '$1 == "window-closed" { print $2 }' "$work/trees" | median)
    for what in window-engine window-engine-signed-in window-routing window-routing-after-engine; do
      grep -q "^$what " "$work/trees" || continue
      open=$(awk -v w="$what" '$1 == w { print $2 }' "$work/trees" | median)
      awk -v w="$what" -v o="$open" -v c="$closed" 'BEGIN {
            printf "%s over window-closed: %+.1f points of a core (medians %.1f and %.1f, ratio %.2f)\n", w, o - c, o, c, (c > 0 ? o / c : 0) }'
    done
  fi
fi
# Round by round: each case's CPU over filter-chain's of the same round, and each case's latency,
# as medians with their range and 95 % interval (bench/paired_rounds.py); the targets: the host
# with its window closed at most 1.5 x filter-chain's CPU, and at most 10 ms of latency.
echo
echo "round by round (the median of the rounds, its range and a 95 % interval of the median):"
for what in $cases; do
  if [ "$what" != filter-chain ] && grep -q '^filter-chain ' "$work/cpu_rounds"; then
    target=()
    [ "$what" != window-closed ] || target=(--at-most 1.5)
    /usr/bin/python3 "$root/bench/paired_rounds.py" ratio "$work/cpu_rounds" filter-chain "$what" --name CPU "${target[@]}"
  fi
  target=()
  case "$what" in host|host-input|window-*) target=(--at-most 10) ;; esac
  /usr/bin/python3 "$root/bench/paired_rounds.py" figure "$work/latency_rounds" "$what" --name latency --unit ms --digits 1 "${target[@]}"
done
echo "desktop_host_compare: load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
