#!/usr/bin/env bash
# A big calibration replaced by another while the host plays: the plug-in's N x N build in jalv
# on a JACK server with the dummy driver, noise playing into every input, and jalv's own preset
# command ("preset URI" on its console) applying a saved state that names the other calibration,
# again and again, A -> B -> A ... Each state was saved as jalv's "Save" saves one (lilv's state
# save: tests/plugin/processor/lv2_state_saver.cpp running the plug-in with that calibration
# auto-loaded), in a bundle on LV2_PATH, so jalv lists it among the plug-in's presets; the
# plug-in's restore loads the named calibration on its own worker while the old one plays on.
#
#   bench/replace_while_playing.sh --bundles DIR --probe PATH --saver PATH [--channels 64]
#                                  [--routes 512] [--taps 65536] [--replacements 20]
#                                  [--seconds 9] [--request-at 3] [--period 128] [--rate 48000]
#                                  [--cpus LIST] [--scratch DIR] [--sample] [--no-large-pages]
#                                  [--trace-reads] [--within PERCENT]
#
# The two calibrations come from bench/bench_responses.py (--routes matrix routes of --taps
# taps of decaying noise, variants 0 and 1: other noise, another id and uuid, the same 10 ms
# latency budget, so the reported latency does not change). jalv starts with A auto-loaded from
# its calibrations folder. Per replacement a jack_signal_probe client plays noise into every
# input for --seconds and records every output (--record); --request-at seconds after the take
# starts the script writes the preset command. Per replacement it prints the server's "Process
# error" lines, its xruns ("JackEngine::XRun") and "was not finished" lines from just before the
# request to 0.2 s before the take's end (and apart, the Process errors from there to the probe
# client's leaving the server); from the take (bench/replace_take.py, on output 1, whose routes'
# responses are known, the path's delay found before the request) the time from the request to
# the new engine's start (the old sound's last period) and how well it fits the new responses over
# what came in from its start on, the periods before it that were not the old sound (jalv pauses
# a plug-in that does not declare a thread-safe restore while it applies a preset), the time to the steady new sound (within -20 dB of the
# new responses over the whole history for 0.5 s: the new engine's responses filled), and the longest
# silence (10 ms windows); the machine's page migrations and compaction stalls meanwhile (/proc/vmstat: memory compaction moves pages, and a thread that
# touches a page in flight waits for it); and jalv's resident memory at the take's end, beside
# the plug-in's own accounting of it at that moment (bench/memory_ledger.py: the live engine's
# bytes, the resident engines', the calibration cache's charged bytes and the shared blocks the
# caches hold, read from the process's share registry). At the end the server's whole log's
# counts (probe starts and ends included), and jalv's resident memory after the last
# replacement against after the first plus what the caches' accounting grew by. --sample adds, per
# replacement, where jalv's threads were in the 3 s after the request (bench/thread_states.py,
# every 5 ms: state and kernel wait per thread, with its scheduling class and priority).
# --no-large-pages runs jalv with transparent huge pages turned off for it (prctl
# PR_SET_THP_DISABLE, which its children inherit): the plug-in's advice for large pages is then
# without effect, and so is the kernel's compaction on its behalf. --trace-reads records, with
# perf, the end of every positional read of jalv's threads (the kernel's tracepoints of
# pread64, preadv and preadv2: how the plug-in reads a file; nothing stops at them: under strace
# the graph missed hundreds of cycles), and prints at the end, per replacement, the
# largest single read from the request to the take's end and the thread that made it: a read's
# copy into fresh pages is where the kernel kept a core longest.
# --within PERCENT makes the last figure a verdict: after the last replacement jalv's resident
# memory is read again (for up to 30 s: a replaced engine is freed off the audio thread) until
# it is at most after the first plus what the caches' accounting grew by plus PERCENT of the
# first (or, where it stays beyond, the replacement's before it is: a block kept until the next
# replacement); the script exits with status 3 when neither is.
#
# Every wait of the start is bounded (the server's answer, jalv's ports, the plug-in's sound,
# jalv's list of presets): where one runs out, the script says so, ends jalv and the server and
# starts them once more, and gives up at a second.
#
# DIR holds the release build's *.lv2 bundles, PATH the jack_signal_probe, the saver
# tests/plugin/processor/lv2_state_saver.cpp built (clang++ -std=c++20 -O2 FILE $(pkg-config
# --cflags --libs lilv-0)). --cpus pins the server and every client to those CPUs. The scratch
# folder (a temporary folder unless --scratch names one to make) holds two calibrations of some
# 130 MB each and a take of some 200 MB; it is removed at the end.
set -euo pipefail

bundles="" probe="" saver=""
channels=64 routes=512 taps=65536 replacements=20 seconds=9 request_at=3 period=128 rate=48000
cpus="" scratch="" sample=0 no_large_pages=0 trace_reads=0 within=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bundles) bundles="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --saver) saver="$2"; shift 2 ;;
    --channels) channels="$2"; shift 2 ;;
    --routes) routes="$2"; shift 2 ;;
    --taps) taps="$2"; shift 2 ;;
    --replacements) replacements="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --request-at) request_at="$2"; shift 2 ;;
    --period) period="$2"; shift 2 ;;
    --rate) rate="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --scratch) scratch="$2"; shift 2 ;;
    --sample) sample=1; shift ;;
    --no-large-pages) no_large_pages=1; shift ;;
    --trace-reads) trace_reads=1; shift ;;
    --within) within="$2"; shift 2 ;;
    *) echo "replace_while_playing: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$bundles" ] || [ ! -d "$bundles" ] || [ ! -x "$probe" ] || [ ! -x "$saver" ]; then
  echo "usage: replace_while_playing.sh --bundles DIR --probe PATH --saver PATH [--channels 64] [--routes 512]" \
       "[--taps 65536] [--replacements 20] [--seconds 9] [--request-at 3] [--period 128] [--rate 48000]" \
       "[--cpus LIST] [--scratch DIR] [--sample] [--no-large-pages] [--trace-reads] [--within PERCENT]" >&2
  exit 2
fi
[ -z "$within" ] || [[ "$within" =~ ^[0-9]+$ ]] || { echo "replace_while_playing: --within is a whole percentage" >&2; exit 2; }
case "$channels" in 16|32|64) ;; *) echo "replace_while_playing: --channels is 16, 32 or 64 (the fixed builds)" >&2; exit 2 ;; esac
tools=(jackd jalv jack_lsp /usr/bin/python3)
[ "$trace_reads" = 0 ] || tools+=(perf)
for tool in "${tools[@]}"; do
  command -v "$tool" > /dev/null || { echo "replace_while_playing: $tool is not installed (tools/bootstrap.sh installs it)" >&2; exit 2; }
done
uri="urn:rezoverizo:velko-pellisk-${channels}x${channels}"
bundles=$(cd "$bundles" && pwd)
bench="$(cd "$(dirname "$0")" && pwd)"
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")

if [ -n "$scratch" ]; then
  mkdir "$scratch"
  work=$(cd "$scratch" && pwd)
else
  work=$(mktemp -d)
fi
. "$bench/../tools/own_processes.sh"
server="replace-while-playing"
stop_all() {
  { exec 3>&-; } 2> /dev/null || true
  stop_all_own 50
  rm -f /dev/shm/jack_sem.*_"$server"_* /dev/shm/jack_"$server"_* 2> /dev/null || true
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
fail() { echo "replace_while_playing: $1" >&2; for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 15 "$log" >&2; }; done; exit 1; }
# A scratch home per calibration: its calibrations folder holds that one file.
home_env() { echo HOME="$work/home_$1" XDG_CONFIG_HOME="$work/home_$1/.config" XDG_DATA_HOME="$work/home_$1/.local/share" \
  XDG_CACHE_HOME="$work/home_$1/.cache" XDG_STATE_HOME="$work/home_$1/.local/state"; }

# The two calibrations, and output 1's routes of each (the analysis's).
for variant in 0 1; do
  v=$([ "$variant" = 0 ] && echo a || echo b)
  mkdir -p "$work/home_$v/Documents/RezovErizo/Calibrations"
  PYTHONPATH="$bench/../tools" /usr/bin/python3 "$bench/bench_responses.py" "$work/cal_$v" "$channels" "$taps" "$rate" 10 noise "$routes" "$variant"
  mv "$work/cal_$v"/calibration_*.tessaly-recipe "$work/home_$v/Documents/RezovErizo/Calibrations/"
  rm -rf "$work/cal_$v"
done
PYTHONPATH="$bench" /usr/bin/python3 - "$work" "$channels" "$taps" "$routes" <<'EOF'
import sys
import numpy as np
from bench_responses import responses
work, channels, taps, routes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
out = {}
for variant, name in ((0, "a"), (1, "b")):
    layout, irs = responses(channels, taps, "noise", routes, variant)
    picked = [r for r, (_, target) in enumerate(layout) if target == 0]
    out["inputs"] = np.array([layout[r][0] for r in picked])
    out[name] = irs[picked]
np.savez(work + "/output1.npz", **out)
EOF

# The saved states, each in a bundle of its own on LV2_PATH, as jalv finds its presets.
# jalv 1.6.6 reads a preset's URI from its console with scanf's set [a-zA-Z0-9_:/-.#], which
# takes no "-": the scratch folder's path must do without.
[[ "$work" =~ ^[A-Za-z0-9_/.]+$ ]] || fail "jalv's console cannot name a preset under $work: a scratch folder whose path has only letters, digits, _, / and ."
export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
declare -A preset
for v in a b; do
  dir="$work/presets/replace_$v.lv2"
  mkdir -p "$dir"
  env $(home_env "$v") LV2_PATH="$bundles:/usr/lib/lv2" "${pin[@]}" "$saver" --uri "$uri" --dir "$dir" --wait-for-output 120 --rate "$rate" --block "$period" \
    > "$work/saver_$v.log" 2>&1 || fail "the state with calibration $v was not saved"
  # jalv lists a preset by its label, as its own "Save Preset" names one.
  grep -q "rdfs:label" "$dir/state.ttl" || sed -i "0,/lv2:appliesTo/s//<http:\/\/www.w3.org\/2000\/01\/rdf-schema#label> \"Replace $v\" ;\n\tlv2:appliesTo/" "$dir/state.ttl"
  preset[$v]="file://$dir/state.ttl"
done
export LV2_PATH="$bundles:$work/presets:/usr/lib/lv2"

exec 9> /tmp/rezoverizo-jack-test-server.lock
flock 9
export JACK_DEFAULT_SERVER="$server"
thp=()
[ "$no_large_pages" = 0 ] || thp=(/usr/bin/python3 -c 'import ctypes, os, sys
if ctypes.CDLL(None, use_errno=True).prctl(41, 1, 0, 0, 0) != 0:  # PR_SET_THP_DISABLE
    sys.exit("replace_while_playing: prctl(PR_SET_THP_DISABLE) failed")
os.execvp(sys.argv[1], sys.argv[1:])')
# The server answering a client (a jack_lsp that gets no answer is ended after 5 s).
server_answers() { timeout 5 jack_lsp -s "$server" > /dev/null 2>&1; }
# One start of the server and of jalv, to calibration a sounding and the presets listed, each
# wait bounded: a JACK server whose request thread stops answering (seen once on a loaded
# machine: the thread blocked writing a client's notification) holds every client's open, and
# jalv's start with it. Returns 1, with what did not come in $hung, when a bounded wait ran
# out; ends the script where jalv itself ended or the plug-in's output stayed silent.
start_host() {
  pgrep -x jackd > /dev/null || rm -f /dev/shm/jack-shm-registry 2> /dev/null || true
  "${pin[@]}" jackd -n "$server" -t 10000 -d dummy -r "$rate" -p "$period" > "$work/jackd.log" 2>&1 &
  jackd_pid=$!
  own "$jackd_pid"
  # Each wait runs to a deadline on the clock (a client that gets no answer takes 5 s to end).
  local deadline=$((SECONDS + 10))
  until server_answers; do
    [ "$SECONDS" -lt "$deadline" ] || { hung="the JACK server did not answer within 10 s"; return 1; }
    sleep 0.1
  done
  rm -f "$work/jalv.in"
  mkfifo "$work/jalv.in"
  env $(home_env a) "${pin[@]}" "${thp[@]}" stdbuf -oL jalv -x -n velko "$uri" < "$work/jalv.in" > "$work/jalv.log" 2>&1 &
  jalv_pid=$!
  own "$jalv_pid"
  exec 3> "$work/jalv.in"
  deadline=$((SECONDS + 30))
  until timeout 5 jack_lsp -s "$server" 2>/dev/null | grep -qx "velko:audio_out_$channels"; do
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv ended before its ports appeared"
    [ "$SECONDS" -lt "$deadline" ] || { hung="jalv's ports did not appear within 30 s"; return 1; }
    sleep 0.1
  done
  local status
  deadline=$((SECONDS + 60))
  while :; do
    status=0
    timeout 30 "$probe" --server "$server" --client velko --channels "$channels" --seconds 0.25 --settle 0 > "$work/wait.out" 2>> "$work/probe.log" \
      || status=$?
    [ "$status" != 124 ] || { hung="a probe of the plug-in's output got no answer from the server within 30 s"; return 1; }
    [ "$status" = 0 ] || fail "the probe could not reach the plug-in"
    grep -q "nonzero_out_samples=0 " "$work/wait.out" || break
    [ "$SECONDS" -lt "$deadline" ] || fail "the plug-in's output stayed silent for 60 s (calibration a did not load)"
  done
  # jalv 1.6.6 reads the presets' files only when it lists them: "presets" first, as a user
  # looks for the one to pick.
  echo "presets" >&3
  for _ in $(seq 100); do grep -q "(Replace b)" "$work/jalv.log" && break; sleep 0.1; done
  grep -q "(Replace b)" "$work/jalv.log" || { hung="jalv did not list the saved states among its presets within 10 s"; return 1; }
}
# Ends a start that hung: jalv and the server, their shared memory, their logs kept apart.
stop_host() {
  { exec 3>&-; } 2> /dev/null || true
  stop_pid "$jalv_pid" 20
  stop_pid "$jackd_pid" 50
  rm -f /dev/shm/jack_sem.*_"$server"_* /dev/shm/jack_"$server"_* 2> /dev/null || true
  for log in jackd jalv probe; do [ ! -f "$work/$log.log" ] || mv "$work/$log.log" "$work/${log}_hung.log"; done
}
hung=""
if ! start_host; then
  echo "replace_while_playing: jalv's start hung ($hung): ended jalv and the server and started them once more"
  stop_host
  start_host || fail "jalv's start hung again ($hung)"
fi
if [ "$trace_reads" = 1 ]; then
  # Enabled through its control pipe once it has attached to every thread of jalv's (and
  # follows those they start); its acknowledgement is the start of the record.
  mkfifo "$work/perf.control" "$work/perf.ack"
  exec 5<> "$work/perf.control" 6<> "$work/perf.ack"
  perf record -q -k monotonic -D -1 --control "fifo:$work/perf.control,$work/perf.ack" \
    -e syscalls:sys_exit_pread64,syscalls:sys_exit_preadv,syscalls:sys_exit_preadv2 -p "$jalv_pid" -o "$work/reads.perf" \
    > "$work/perf.log" 2>&1 &
  perf_pid=$!
  own "$perf_pid"
  echo enable >&5
  read -r -t 60 ack <&6 || true
  [ "${ack:-}" = ack ] || fail "perf cannot record jalv's reads (the kernel's syscall tracepoints, as root)"
  # perf's times are the monotonic clock's; the requests' are the wall clock's.
  clock_offset=$(/usr/bin/python3 -c 'import time; print("%.6f" % (time.time() - time.monotonic()))')
fi
windows=()
start_errors=$(grep -c "Process error" "$work/jackd.log" || true)
start_xruns=$(grep -c "JackEngine::XRun" "$work/jackd.log" || true)

echo "replace_while_playing: ${channels}x$channels build, $routes matrix routes of $taps taps, $rate Hz, $period-sample periods," \
     "$replacements replacements$([ "$no_large_pages" = 0 ] || echo ", large pages off for jalv"); load average $(cut -d' ' -f1-3 /proc/loadavg)${cpus:+, pinned to CPUs $cpus}"
echo "the start (calibration a auto-loaded): $start_errors Process errors, $start_xruns xruns"
printf "%-4s %-4s %7s %6s %10s %12s %7s %8s %10s %8s %9s %8s %8s %12s  %s\n" n to errors xruns unfinished "new engine" "fit dB" \
  "off" "steady" silent migrated compact "jalv MB" "probe leaves" "the plug-in's accounting, MB"
echo "(ms after the request; off: periods before the new engine that were not the old sound;" \
     "accounting: engine, resident engines, calibration cache, shared blocks the caches hold)"
# jalv's resident memory now (rss, MB) beside the plug-in's own accounting (ledger), and what
# the caches hold by it (held, MB: the resident engines, the cache's charged bytes and the
# shared blocks; empty where the accounting could not be read).
read_memory() {
  rss=$(awk '/^VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$jalv_pid/status" 2>/dev/null || echo "-")
  ledger=$(/usr/bin/python3 "$bench/memory_ledger.py" "$jalv_pid" 2>&1) || ledger="(not read: $ledger)"
  held=$(sed -n 's/.*resident=\([0-9]*\) cache=\([0-9]*\) blocks=\([0-9]*\).*/\1 \2 \3/p' <<< "$ledger" | awk '{ print $1 + $2 + $3 }')
}
first_rss="" first_held=""
current=a
for n in $(seq "$replacements"); do
  next=$([ "$current" = a ] && echo b || echo a)
  rm -f "$work/take.f32"
  "${pin[@]}" "$probe" --server "$server" --client velko --channels "$channels" --seconds "$seconds" --settle 0 --signal noise \
    --level -40 --max-delay 1 --record "$work/take.f32" > "$work/take.out" 2>> "$work/probe.log" &
  probe_pid=$!
  own "$probe_pid"
  for _ in $(seq 200); do grep -q "^record_start_unix=" "$work/take.out" && break; sleep 0.05; done
  record_start=$(sed -n 's/^record_start_unix=//p' "$work/take.out")
  [ -n "$record_start" ] || fail "replacement $n: the probe's take did not start"
  sleep "$request_at"
  vm_before=$(awk '$1 == "pgmigrate_success" || $1 == "compact_stall" { printf "%s ", $2 }' /proc/vmstat)
  log_before=$(wc -l < "$work/jackd.log")
  requested=$(date +%s.%N)
  echo "preset ${preset[$next]}" >&3
  if [ "$sample" = 1 ]; then
    /usr/bin/python3 "$bench/thread_states.py" "$jalv_pid" 3 0.005 > "$work/states_$n.txt" &
    sampler_pid=$!
    own "$sampler_pid"
  fi
  # The take's end, 0.2 s before the probe stops playing: what the server logs later belongs to the
  # probe's own leaving, counted apart.
  sleep "$(awk -v s="$record_start" -v d="$seconds" -v now="$(date +%s.%N)" 'BEGIN { t = s + d - 0.2 - now; if (t < 0) t = 0; printf "%.3f", t }')"
  log_end=$(wc -l < "$work/jackd.log")
  take_end=$(date +%s.%N)
  wait "$probe_pid" || fail "replacement $n: the probe's take failed"
  read -r migrated stalls <<< "$(awk -v before="$vm_before" 'BEGIN { split(before, b, " ") }
    $1 == "pgmigrate_success" { m = $2 - b[1] } $1 == "compact_stall" { c = $2 - b[2] } END { print m, c }' /proc/vmstat)"
  read_memory
  if [ -z "$first_rss" ]; then first_rss=$rss first_held=${held:-0}; fi
  previous_rss=${last_rss:-} previous_held=${last_held:-}
  last_rss=$rss last_held=${held:-0}
  kill -0 "$jalv_pid" 2>/dev/null || fail "replacement $n: jalv ended"
  ! grep -q "Failed to find preset" "$work/jalv.log" || fail "jalv did not find the preset ${preset[$next]}"
  window=$(sed -n "$((log_before + 1)),${log_end}p" "$work/jackd.log")
  errors=$(grep -c "Process error" <<< "$window" || true)
  xruns=$(grep -c "JackEngine::XRun" <<< "$window" || true)
  unfinished=$(grep -c "was not finished" <<< "$window" || true)
  leaving=$(tail -n +"$((log_end + 1))" "$work/jackd.log" | grep -c "Process error" || true)
  timing=$(/usr/bin/python3 "$bench/replace_take.py" "$work" "$channels" "$rate" "$current" "$next" \
      "$(awk -v a="$requested" -v b="$record_start" 'BEGIN { printf "%.6f", a - b }')" "$period" \
  ) || fail "replacement $n: the take could not be read"
  read -r new_ms fit_db off_periods steady_ms silent_ms lag old_db <<< "$timing"
  windows+=("$n $requested $take_end")
  printf "%-4s %-4s %7s %6s %10s %12s %7s %8s %10s %8s %9s %8s %8s %12s  %s\n" "$n" "$next" "$errors" "$xruns" "$unfinished" "$new_ms" \
    "$fit_db" "$off_periods" "$steady_ms" "$silent_ms" "$migrated" "$stalls" "$rss" "$leaving" "${ledger% rows=*}"
  echo "$n lag=$lag old_error_db=$old_db" >> "$work/analysis.log"
  rm -f "$work/take.f32"
  [ "$new_ms" != none ] || fail "replacement $n: the old sound went on to the take's end"
  if [ "$sample" = 1 ]; then
    wait "$sampler_pid" 2> /dev/null || true
    echo "  jalv's threads in the 3 s after the request (share of 5 ms samples per state and kernel wait):"
    sed 's/^/    /' "$work/states_$n.txt"
  fi
  current=$next
done
echo "the server's whole log: $(grep -c "Process error" "$work/jackd.log" || true) Process errors," \
     "$(grep -c "JackEngine::XRun" "$work/jackd.log" || true) xruns, $(grep -c "was not finished" "$work/jackd.log" || true) unfinished"
# With --within: the bound on the last figure, after the first plus what the caches grew by
# plus PERCENT of the first. A replaced engine is freed off the audio thread a moment after
# the switch, so the figure is read again, every 0.2 s for up to 30 s, until it is within.
# A build that gives the memory back still keeps, now and then, one block of a replacement's
# until the next (seen on the 16x16 build with 256 routes: 1 in 20 replacements 60 MB more,
# the next back): when the last figure stays beyond, the one before it is judged, and the
# output says so; a process that keeps what replaced engines freed is beyond in both.
limit=""
if [ -n "$within" ] && [[ "$first_rss" =~ ^[0-9]+$ ]]; then
  bound() { echo $((first_rss + first_rss * within / 100 + ($1 > first_held ? $1 - first_held : 0))); }
  within_bound() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -le "$(bound "$2")" ]; }
  settled_at=$(date +%s.%N)
  for _ in $(seq 150); do
    within_bound "$last_rss" "$last_held" && break
    sleep 0.2
    read_memory
    last_rss=$rss last_held=${held:-0}
  done
  echo "jalv's resident memory read again for $(awk -v a="$settled_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s after the last take: $rss MB, the plug-in's accounting ${ledger% rows=*}"
  if ! within_bound "$last_rss" "$last_held" && [ "$replacements" -gt 1 ] && within_bound "${previous_rss:-}" "${previous_held:-0}"; then
    echo "jalv's resident memory after replacement $replacements stays at $last_rss MB, beyond $(bound "$last_held") MB; judged by the one before it: $previous_rss MB after replacement $((replacements - 1))"
    last_rss=$previous_rss last_held=$previous_held
  fi
  limit=$(bound "$last_held")
fi
[ -z "$first_rss" ] || [ "$first_rss" = - ] || awk -v f="$first_rss" -v fh="$first_held" -v l="$last_rss" -v lh="$last_held" -v n="$replacements" -v limit="$limit" 'BEGIN {
  grown = lh - fh; if (grown < 0) grown = 0
  printf "jalv'"'"'s resident memory after replacement %d: %d MB; after the first %d MB, the caches'"'"' accounting %d MB then and %d MB now:", n, l, f, fh, lh
  printf " %+.1f %% of the first beyond what the caches grew by%s\n", 100 * (l - f - grown) / f, limit == "" ? "" : "; at most " limit " MB" }'
echo "the path's delay found per take and the error against the old sound before the request (dB):"
sed 's/^/  /' "$work/analysis.log"
if [ "$trace_reads" = 1 ]; then
  signal_own INT "$perf_pid"
  wait "$perf_pid" 2> /dev/null || true
  echo "the largest single read of jalv's threads per replacement, from the request to the take's end (bytes, thread):"
  perf script -i "$work/reads.perf" -F tid,comm,time,trace 2> "$work/perf_script.log" \
    | /usr/bin/python3 -c '
import re, sys
offset = float(sys.argv[1])
windows = [(n, float(a), float(b)) for n, a, b in (w.split() for w in sys.argv[2:])]
best = {n: (0, "-") for n, _, _ in windows}
for line in sys.stdin:
    # "COMM TID SECONDS: 0xRETURNED" (a thread name may hold spaces); the count is the 64-bit
    # return of the call, which a failed read gives as its negative errno (0xfff...f7: EBADF)
    got = re.match(r"\s*(.*?)\s+(\d+)\s+([\d.]+):\s+(0x[0-9a-f]+|-?\d+)\s*$", line)
    if not got:
        continue
    when, returned = float(got.group(3)) + offset, int(got.group(4), 0)
    if returned >= 1 << 63:
        returned -= 1 << 64
    for n, a, b in windows:
        if a <= when <= b and returned > best[n][0]:
            best[n] = (returned, "%s/%s" % (got.group(1).replace(" ", "_"), got.group(2)))
for n, _, _ in windows:
    print("read %s %d %s" % (n, best[n][0], best[n][1]))' "$clock_offset" "${windows[@]}"
fi
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$within" ] && ! { [[ "$last_rss" =~ ^[0-9]+$ ]] && [ -n "$limit" ] && [ "$last_rss" -le "$limit" ]; }; then
  echo "replace_while_playing: jalv's resident memory after replacement $replacements, ${last_rss} MB, is beyond ${limit:-its bound} MB" \
       "(after the first, $first_rss MB, plus what the caches grew by, plus $within % of the first): memory a replaced engine freed stays the process's" >&2
  exit 3
fi
