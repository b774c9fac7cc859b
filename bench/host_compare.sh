#!/usr/bin/env bash
# The plug-in in a real host beside jconvolver (zita-convolver's own JACK client): JACK's
# DSP load and the CPU time of the client process while a sine plays into every input, on
# a JACK server with the dummy driver. The cases, interleaved round by round so that every
# case sees the same machine:
#
#   jconvolver    jconvolver, N inputs to N outputs, route k -> k one impulse response
#                 (with --routes R: R routes of the matrix below, each its own response)
#   ir            the plug-in's N x N build in jalv, the same impulse responses as its
#                 calibration (auto-loaded from its calibrations folder)
#   none          the same build in jalv with no calibration (nothing to convolve)
#                 (--channels 2: the plain build, one stereo bus)
#   floor         jalv running the LV2 example amplifier (Debian's lv2-examples): what
#                 jalv itself costs around a trivial plug-in
#
#   bench/host_compare.sh --bundles DIR --probe PATH [--channels 16] [--taps 65536]
#                         [--seconds 12] [--rounds 2] [--period 128] [--rate 48000]
#                         [--cpus LIST] [--cases "jconvolver ir none floor"] [--routes R]
#
# --routes R lays out R routes as a matrix instead of the diagonal: route r from input r % N
# to output (r % N + r / N) % N, so every input feeds, and every output sums, R / N routes
# (bench/capacity_sweep.sh steps R to find how many routes each side holds).
#
# DIR holds the plug-in's *.lv2 bundles of a release build (build/<folder>/src/plugin/lv2/
# bundles/LV2; only the ir and none cases need it), PATH is a jack_signal_probe. --cpus pins the server and every
# client to those CPUs (taskset's list form) where the machine is shared. Needs jackd2,
# jalv, jconvolver, lv2-examples and /usr/bin/python3 with NumPy (tools/bootstrap.sh
# installs them).
#
# Per case and round it prints the mean and the peak of jack_cpu_load's once-a-second DSP load
# after a two-second settle, the xruns the server reported meanwhile (its "JackEngine::XRun"
# lines; a server that dropped messages says so, and the count is then a lower bound),
# the client's CPU time (user + system, all its threads) per
# second of playing, and the server's "Process error" lines and xruns of the start (from the
# server's start to the measurement: the client's start and, for ir, its calibration's load); at the end, the median of the rounds per case and the ratios to
# jconvolver, then each case's ratio to jconvolver round by round, as the median of the rounds'
# ratios with its range and a 95 % interval of the median (bench/paired_rounds.py; at least 6
# rounds for a 95 % interval, 12 or more to decide a close target). The probe's own client runs in every case (in the floor case through its
# relay client, which copies its inputs to its outputs), so its share is in every figure.
set -euo pipefail

bundles=""
probe=""
channels=16
taps=65536
seconds=12
rounds=2
period=128
rate=48000
cpus=""
cases="jconvolver ir none floor"
routes=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bundles) bundles="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --channels) channels="$2"; shift 2 ;;
    --taps) taps="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --period) period="$2"; shift 2 ;;
    --rate) rate="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --routes) routes="$2"; shift 2 ;;
    *) echo "host_compare: unknown option $1" >&2; exit 2 ;;
  esac
done
plugin_cases=0
for what in $cases; do
  case "$what" in
    ir|none) plugin_cases=1 ;;
    jconvolver|floor) ;;
    *) echo "host_compare: unknown case $what (jconvolver, ir, none, floor)" >&2; exit 2 ;;
  esac
done
if { [ "$plugin_cases" = 1 ] && { [ -z "$bundles" ] || [ ! -d "$bundles" ]; }; } || [ -z "$probe" ] || [ ! -x "$probe" ]; then
  echo "usage: host_compare.sh --bundles DIR --probe PATH [--channels N] [--taps N] [--seconds S] [--rounds N]" \
       "[--period N] [--rate HZ] [--cpus LIST] [--cases \"jconvolver ir none floor\"] [--routes R]" >&2
  exit 2
fi
case "$channels" in 2|16|32|64) ;; *) echo "host_compare: --channels is 16, 32 or 64 (the fixed builds) or 2 (the plain build)" >&2; exit 2 ;; esac
if [ -n "$routes" ]; then
  # The plug-in holds one route per input and output: a later route of the same pair replaces the earlier.
  [[ "$routes" =~ ^[1-9][0-9]*$ ]] && [ "$routes" -le $((channels * channels)) ] \
    || { echo "host_compare: --routes is 1 to $((channels * channels)) for $channels channels" >&2; exit 2; }
fi
for tool in jackd jalv jconvolver jack_cpu_load jack_lsp lv2info /usr/bin/python3; do
  command -v "$tool" > /dev/null || { echo "host_compare: $tool is not installed (tools/bootstrap.sh installs it)" >&2; exit 2; }
done
uri="urn:rezoverizo:velko-pellisk-${channels}x${channels}"
[ "$channels" != 2 ] || uri="urn:rezoverizo:velko-pellisk"
floor_uri="http://lv2plug.in/plugins/eg-amp"
[ -z "$bundles" ] || bundles=$(cd "$bundles" && pwd)
export LV2_PATH="${bundles:+$bundles:}/usr/lib/lv2"
export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
if [ "$plugin_cases" = 1 ]; then
lv2info "$uri" > /dev/null 2>&1 || { echo "host_compare: no LV2 plug-in $uri in $bundles" >&2; exit 2; }
if nm -D --undefined-only "$(lv2info "$uri" | sed -n 's|^[[:space:]]*Binary:[[:space:]]*file://||p' | head -1)" 2>/dev/null \
    | grep -q '__asan_init'; then
  echo "host_compare: $bundles holds a sanitizer build; measure a release build" >&2
  exit 2
fi
fi
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")

work=$(mktemp -d)
. "$(dirname "$0")/../tools/own_processes.sh"
server=""
stop_all() {
  { exec 3>&-; } 2> /dev/null || true
  stop_all_own 50
  [ -z "$server" ] || rm -f /dev/shm/jack_sem.*_"$server"_* 2>/dev/null || true
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
fail() { echo "host_compare: $1" >&2; for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 15 "$log" >&2; }; done; exit 1; }

# The impulse responses: decaying noise, one per route, as WAV files for jconvolver and
# as the plug-in's calibration (each route one impulse-response stage).
mkdir -p "$work/ir" "$work/home/Documents/RezovErizo/Calibrations"
bench="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$bench/../tools" /usr/bin/python3 "$bench/bench_responses.py" "$work" "$channels" "$taps" "$rate" 10 noise ${routes:+"$routes"}
PYTHONPATH="$bench:$bench/../tools" /usr/bin/python3 - "$work" "$channels" "$taps" "$routes" <<'EOF'
import os, sys
from bench_responses import matrix_layout
work, channels, taps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
layout = [(k, k) for k in range(channels)] if not sys.argv[4] else matrix_layout(int(sys.argv[4]), channels)
with open(os.path.join(work, "jconvolver.conf"), "w") as f:
    f.write("/convolver/new %d %d %d %d\n" % (channels, channels, 0, taps))
    f.write("/cd %s\n" % os.path.join(work, "ir"))
    for k in range(channels):
        f.write("/input/name %d audio_in_%d\n" % (k + 1, k + 1))
    for k in range(channels):
        f.write("/output/name %d audio_out_%d\n" % (k + 1, k + 1))
    for r, (source, target) in enumerate(layout):
        f.write("/impulse/read %d %d 1 0 0 0 1 ir_%d.wav\n" % (source + 1, target + 1, r + 1))
EOF
# jconvolver's smallest partition: the period, so it adds no latency, as the plug-in's engine.
sed -i "s|^/convolver/new \([0-9]*\) \([0-9]*\) 0 |/convolver/new \1 \2 $period |" "$work/jconvolver.conf"

clock_ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# One case, one round: a client that ends before its ports appear fails the run, or, with
# start_again=1, sets case_ended_at_start=1 and returns with everything stopped. Else sets
# case_load (the mean DSP load, %), case_peak (its peak), case_xruns
# (the server's xruns while measuring, "N+" where it dropped messages) and case_cpu (the
# client's CPU time per second of playing, % of one core).
run_case() {
  local what="$1" round="$2" client client_pid
  # One server of the script's at a time, under the lock the tests' JACK servers take too,
  # and a fixed name per case: JACK's registry of servers frees a dead server's entry only
  # when a server of the same name starts, and holds eight.
  exec 9> /tmp/rezoverizo-jack-test-server.lock
  flock 9
  pgrep -x jackd > /dev/null || rm -f /dev/shm/jack-shm-registry 2> /dev/null || true # stale entries of killed servers
  server="host-compare-$what"
  export JACK_DEFAULT_SERVER="$server"
  "${pin[@]}" jackd -n "$server" -t 10000 -d dummy -r "$rate" -p "$period" > "$work/jackd.log" 2>&1 &
  own $!
  for _ in $(seq 100); do jack_lsp -s "$server" > /dev/null 2>&1 && break; sleep 0.1; done
  jack_lsp -s "$server" > /dev/null 2>&1 || fail "the JACK server did not start"

  client=velko
  case "$what" in
    jconvolver)
      client=jconv
      "${pin[@]}" jconvolver -s "$server" -N "$client" "$work/jconvolver.conf" > "$work/client.log" 2>&1 &
      client_pid=$!
      ;;
    ir|none|floor)
      rm -rf "$work/home" && mkdir -p "$work/home/Documents/RezovErizo/Calibrations"
      [ "$what" != ir ] || cp "$work"/calibration_*.tessaly-recipe "$work/home/Documents/RezovErizo/Calibrations/"
      rm -f "$work/jalv.in" && mkfifo "$work/jalv.in"
      local target="$uri"
      [ "$what" != floor ] || target="$floor_uri"
      HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
        XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state" \
        "${pin[@]}" jalv -x -n "$client" "$target" < "$work/jalv.in" > "$work/client.log" 2>&1 &
      client_pid=$!
      exec 3> "$work/jalv.in"
      ;;
  esac
  own "$client_pid"
  local port="$client:audio_out_$channels"
  [ "$what" != floor ] || port="$client:out"
  for _ in $(seq 300); do
    jack_lsp -s "$server" 2>/dev/null | grep -qx "$port" && break
    if ! kill -0 "$client_pid" 2>/dev/null; then
      # jconvolver now and then ends with a segmentation fault at start-up, with the same files
      # that load in the other rounds: the round's case starts once more rather than losing the
      # rounds before it.
      [ "$start_again" = 1 ] || fail "$what: the client ended before its ports appeared"
      echo "host_compare: $what ended before its ports appeared in round $round; starting it once more" >&2
      stop_all
      server=""
      exec 9>&-
      case_ended_at_start=1
      return 0
    fi
    sleep 0.1
  done
  jack_lsp -s "$server" 2>/dev/null | grep -qx "$port" || fail "$what: the client's ports did not appear"

  local probe_client="$client"
  [ "$what" != floor ] || probe_client=loopback
  if [ "$what" = ir ]; then
    # The calibration loads on the plug-in's own threads: wait until the output sounds.
    for attempt in $(seq 240); do
      "$probe" --server "$server" --client "$client" --channels "$channels" --seconds 0.25 --settle 0 > "$work/wait.out" 2>> "$work/probe.log" \
        || fail "ir: the probe could not reach the plug-in"
      grep -q "nonzero_out_samples=0 " "$work/wait.out" || break
      [ "$attempt" -lt 240 ] || fail "ir: the plug-in's output stayed silent (its calibration did not load)"
    done
  fi

  "${pin[@]}" "$probe" --server "$server" --client "$probe_client" --channels "$channels" --seconds "$((seconds + 3))" --settle 0.5 \
    > "$work/probe.out" 2>> "$work/probe.log" &
  local probe_pid=$!
  own "$probe_pid"
  sleep 2
  local before after log_before
  before=$(cpu_ticks "$client_pid")
  log_before=$(wc -l < "$work/jackd.log")
  # The start: the server's "Process error" lines (cycles the graph did not finish) and its
  # xruns from its own start up to the measurement, the client's start and load included.
  case_start_errors=$(head -n "$log_before" "$work/jackd.log" | grep -c "Process error" || true)
  case_start_xruns=$(head -n "$log_before" "$work/jackd.log" | grep -c "JackEngine::XRun" || true)
  # jack_cpu_load closes its client from its signal handler, which can hang in libjack: it
  # writes each line as it comes, and a SIGKILL follows a SIGTERM it does not act on.
  timeout -k 2 "$seconds" stdbuf -oL jack_cpu_load > "$work/load.out" 2> /dev/null || true
  after=$(cpu_ticks "$client_pid")
  tail -n +"$((log_before + 1))" "$work/jackd.log" > "$work/jackd_window.log" || true
  wait "$probe_pid" 2>/dev/null || true
  kill -0 "$client_pid" 2>/dev/null || fail "$what: the client ended during the measurement"
  if [ "$what" = ir ] && grep -q "nonzero_out_samples=0 " "$work/probe.out"; then
    fail "ir: the plug-in's output was silent during the measurement"
  fi
  local load
  load=$(awk '/DSP load/ { sum += $NF; n++ } END { if (n) printf "%.2f", sum / n; else print "nan" }' "$work/load.out")
  case_load="$load"
  case_peak=$(awk '/DSP load/ { if ($NF > p) p = $NF; n++ } END { if (n) printf "%.2f", p; else print "nan" }' "$work/load.out")
  case_xruns=$(grep -c "JackEngine::XRun" "$work/jackd_window.log" || true)
  ! grep -q "message buffer overruns" "$work/jackd_window.log" || case_xruns="$case_xruns+"
  case_cpu=$(awk -v t="$((after - before))" -v hz="$clock_ticks" -v s="$seconds" 'BEGIN { printf "%.1f", 100 * t / hz / s }')
  stop_all
  server=""
  exec 9>&-
}

declare -A loads cpus_used
echo "host_compare: $channels channels, ${routes:-$channels} ${routes:+matrix }routes, $taps taps, $rate Hz, $period-sample periods, $seconds s per case, $rounds rounds;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)${cpus:+, pinned to CPUs $cpus}"
printf "%-6s %-11s %14s %14s %8s %18s %22s\n" round case "DSP load %" "peak %" xruns "client CPU %" "start: errors, xruns"
for round in $(seq "$rounds"); do
  for what in $cases; do
    start_again=1 case_ended_at_start=0
    run_case "$what" "$round"
    if [ "$case_ended_at_start" = 1 ]; then
      start_again=0 case_ended_at_start=0
      run_case "$what" "$round"
    fi
    loads[$what]+="$case_load "
    cpus_used[$what]+="$case_cpu "
    printf "%-6s %-11s %14s %14s %8s %18s %22s\n" "$round" "$what" "$case_load" "$case_peak" "$case_xruns" "$case_cpu" \
      "$case_start_errors, $case_start_xruns"
    echo "$what $round $case_load" >> "$work/load_rounds"
    echo "$what $round $case_cpu" >> "$work/cpu_rounds"
  done
done
median() { tr ' ' '\n' <<< "$1" | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo
printf "%-11s %14s %18s %16s %16s\n" case "DSP load %" "client CPU %" "load / jconv" "CPU / jconv"
jl=$(median "${loads[jconvolver]:-}"); jc=$(median "${cpus_used[jconvolver]:-}")
for what in $cases; do
  l=$(median "${loads[$what]}"); c=$(median "${cpus_used[$what]}")
  printf "%-11s %14s %18s %16s %16s\n" "$what" "$l" "$c" \
    "$(awk -v a="$l" -v b="$jl" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')" \
    "$(awk -v a="$c" -v b="$jc" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
done
# Round by round: each case over jconvolver in the same round, as the median of the rounds'
# ratios with its range and a 95 % interval (bench/paired_rounds.py); the plug-in's targets: a DSP
# load of at most 0.9 x jconvolver's, and a client CPU of at most jconvolver's.
if [ -n "${loads[jconvolver]:-}" ]; then
  echo
  echo "round by round (the median of the rounds' ratios, its range and a 95 % interval of the median):"
  for what in $cases; do
    [ "$what" != jconvolver ] || continue
    load_target=(); cpu_target=()
    [ "$what" != ir ] || { load_target=(--at-most 0.9); cpu_target=(--at-most 1.0); }
    /usr/bin/python3 "$bench/paired_rounds.py" ratio "$work/load_rounds" jconvolver "$what" --name "DSP load" "${load_target[@]}"
    /usr/bin/python3 "$bench/paired_rounds.py" ratio "$work/cpu_rounds" jconvolver "$what" --name "client CPU" "${cpu_target[@]}"
  done
fi
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
