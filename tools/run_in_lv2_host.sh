#!/usr/bin/env bash
# Runs one of the built LV2 plug-ins in jalv against a JACK server of its own (dummy
# driver, so no sound card is needed), plays a test signal through it with
# jack_signal_probe, prints what it did and what it measured, and stops the server and
# jalv again, also when something fails.
#
#   tools/run_in_lv2_host.sh --bundles DIR --probe PATH [--uri URI] [--channels N]
#                            [--seconds S] [--level DB] [--server NAME] [--loopback-check]
#                            [--signal tone|noise] [--calibration FILE] [--home DIR]
#                            [--state DIR] [--await-download PATTERN] [--ui SCREENSHOT]
#                            [--host-preload LIB] [--ui-ready COLOUR] [--then COMMAND] [--then-quits]
#                            [--period FRAMES] [--rate HZ] [--record FILE]
#                            [--switch-during-take "SECONDS LINE"]...
#                            [--pair-during-take "SECONDS MICROSECONDS FIRST / SECOND"]...
#
# jalv runs with HOME (and the XDG folders) pointing at a scratch folder that is removed
# on exit, never the user's own, unless --home names one to use instead. --calibration
# (which may be given more than once) copies a calibration file into that home's
# calibrations folder (~/Documents/RezovErizo/Calibrations), where the plug-in's auto-load
# finds the newest.
# --state has jalv load a saved plug-in state from DIR (jalv -l).
# --period sets the JACK server's block size (default 256) and --rate its rate (default 48000 Hz).
# --record FILE has the measuring probe write its take (what it played and recorded, from the
# moment its connections stood) to FILE (jack_signal_probe --record).
# --switch-during-take "SECONDS LINE" (which may be given more than once) writes LINE to jalv's
# console SECONDS after the measuring take's first sample (the probe's record_start_unix line):
# a switch whose moment the take itself shows (such as "set enabled 0" for the Bypass).
# --pair-during-take "SECONDS MICROSECONDS FIRST / SECOND" (more than once, after the switches)
# writes the line FIRST to jalv's console SECONDS into the take and SECOND that many
# microseconds after it, timed by one process that waits for the first moment and then
# spins for the gap: jalv's console sets a control port's value as it reads the line, and
# the plug-in sees it in its next cycle, so a gap of a cycle or two lands the second switch
# while the first one's fade runs (the take shows where each landed).
# --await-download keeps jalv running after the measurement until a file whose name
# matches PATTERN (a shell pattern) appears in the calibrations folder, up to 60 s, and
# prints its path: a download the plug-in made by itself (a signed-in home, with
# REZOVERIZO_SERVICE_URL naming a service that holds the account's calibrations).
# --ui runs jalv.gtk3 instead, which opens the plug-in's editor (its X11 UI, wrapped by
# suil) in a window: without a DISPLAY the script runs itself on an X server of its own
# (tools/with_xvfb.sh). White noise plays into the plug-in meanwhile. Once the page shows
# the state the plug-in pushed (its connection badge turns green, up to 60 s) and a few
# seconds more for the live spectrum, a screenshot of the display is saved as SCREENSHOT
# (ImageMagick's import) and its path printed. --ui takes a plug-in built without the
# sanitizers (tools/run.sh's release build), or an instrumented one with --host-preload
# naming the test build's gtk_host_sanitizer_preload module, which is preloaded into
# jalv.gtk3 after the sanitizer runtime (tests/support/gtk_host_sanitizer_preload.c says
# why the host needs it).
# --ui-ready names another colour whose appearance shows that the page is drawn (such as
# the page's primary colour, "#0A84FF", which its controls and the button of a dialog
# that dims the rest of the page alike carry), for a run whose page may open with a dialog.
# --loopback-check first measures the probe's signal through a relay client of the
# probe's own, which shows that the measurement sees a signal where there is one and how
# much delay the JACK graph itself adds. With --signal noise the probe also measures the
# delay, and the script prints the latency the plug-in reports (jalv, which does not
# compensate it, passes it on to JACK as its ports' latency) and the plug-in's correction:
# its gain and its own delay, with the graph's own delay (the loopback's) and the reported
# latency taken off. The probe looks for that delay as far as the longest delay the given
# calibrations hold (tools/calibration_delay.py) with the graph's own delay and the reported
# latency added, and no less than 4800 samples; it lets that long pass before it measures.
# --then runs COMMAND (with bash -c, in the plug-in's environment) after the measurement
# while jalv still runs, and fails when it fails: a test driving a peer of the plug-in
# (such as the knob helper on the runtime folder's channel) while it runs in the host.
# --then-quits: COMMAND ends jalv itself (and checks how it ends).
# --console LINE: a line for jalv's console once the plug-in plays ("set enabled 0" bypasses
# it through its enabled port), waited for in the sound (the output's gain moving by 1 dB).
# COMMAND finds jalv's output (and that of the programs the plug-in starts) in the file
# that RUN_HOST_LOG names, and jalv's process id in RUN_HOST_PID.
# DIR holds the *.lv2 bundles (it becomes LV2_PATH). A plug-in built with the
# sanitizers gets the sanitizer runtime preloaded into jalv. The probe's summary is the
# line that starts "in_rms_db=" (then out_rms_db, out_peak, nonzero_out_samples,
# samples, rate, gain_db, delay_samples).
set -euo pipefail

original_arguments=("$@")
bundles=""
probe=""
uri="urn:rezoverizo:velko-pellisk"
channels=2
seconds=2
level=-12
rate=48000
period=256
# Process ids wrap within a long test run: the nanoseconds keep the name unique.
server="velko-run-$$-$(date +%N)"
loopback_check=0
signal=tone
calibrations_given=()
home=""
state=""
ui=""
await_download=""
then_command=""
console_line=""
then_quits=""
host_preload=""
ui_ready="#30D158"
record=""
take_switches=()
take_pairs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --loopback-check | --then-quits) ;;
    --*) [ $# -ge 2 ] || { echo "run_in_lv2_host: $1 needs a value" >&2; exit 2; } ;;
  esac
  case "$1" in
    --bundles) bundles="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --uri) uri="$2"; shift 2 ;;
    --channels) channels="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --level) level="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --loopback-check) loopback_check=1; shift ;;
    --signal) signal="$2"; shift 2 ;;
    --calibration) calibrations_given+=("$2"); shift 2 ;;
    --home) home="$2"; shift 2 ;;
    --state) state="$2"; shift 2 ;;
    --await-download) await_download="$2"; shift 2 ;;
    --ui) ui="$2"; shift 2 ;;
    --then) then_command="$2"; shift 2 ;;
    --then-quits) then_quits=1; shift ;;
    --console) console_line="$2"; shift 2 ;;
    --host-preload) host_preload="$2"; shift 2 ;;
    --ui-ready) ui_ready="$2"; shift 2 ;;
    --period) period="$2"; shift 2 ;;
    --rate) rate="$2"; shift 2 ;;
    --record) record="$2"; shift 2 ;;
    --switch-during-take) take_switches+=("$2"); shift 2 ;;
    --pair-during-take) take_pairs+=("$2"); shift 2 ;;
    *) echo "run_in_lv2_host: unknown option $1" >&2; exit 2 ;;
  esac
done
usage() {
  echo "run_in_lv2_host: $1" >&2
  echo "usage: run_in_lv2_host.sh --bundles DIR --probe PATH [--uri URI] [--channels N] [--seconds S] [--level DB] [--server NAME]" \
       "[--loopback-check] [--signal tone|noise] [--calibration FILE] [--home DIR] [--state DIR]" \
       "[--await-download PATTERN] [--ui SCREENSHOT] [--host-preload LIB] [--ui-ready COLOUR] [--then COMMAND] [--then-quits]" \
       "[--console LINE] [--period FRAMES] [--rate HZ] [--record FILE] [--switch-during-take \"SECONDS LINE\"]" \
       "[--pair-during-take \"SECONDS MICROSECONDS FIRST / SECOND\"]" \
       "(DIR: the build's src/plugin/lv2/bundles/LV2; PATH: the build's src/plugin/lv2/jack_signal_probe)" >&2
  exit 2
}
[ -n "$bundles" ] || usage "--bundles DIR is missing: the folder of the *.lv2 bundles"
[ -d "$bundles" ] || usage "--bundles $bundles is not a folder"
[ -n "$probe" ] || usage "--probe PATH is missing: the build's jack_signal_probe"
[ -x "$probe" ] || usage "--probe $probe is not an executable program"
case "$signal" in tone|noise) ;; *) echo "run_in_lv2_host: --signal is tone or noise" >&2; exit 2 ;; esac
[[ "$period" =~ ^[1-9][0-9]*$ ]] || { echo "run_in_lv2_host: --period is a number of frames" >&2; exit 2; }
[[ "$rate" =~ ^[1-9][0-9]*$ ]] || { echo "run_in_lv2_host: --rate is a number of frames a second" >&2; exit 2; }
for take_switch in "${take_switches[@]}"; do
  [[ "$take_switch" =~ ^[0-9]+(\.[0-9]+)?\ .+$ ]] || { echo "run_in_lv2_host: --switch-during-take is \"SECONDS LINE\"" >&2; exit 2; }
done
for take_pair in "${take_pairs[@]}"; do
  [[ "$take_pair" =~ ^[0-9]+(\.[0-9]+)?\ [0-9]+\ [^/]+\ /\ [^/]+$ ]] \
    || { echo "run_in_lv2_host: --pair-during-take is \"SECONDS MICROSECONDS FIRST / SECOND\"" >&2; exit 2; }
done
for calibration in "${calibrations_given[@]}"; do
  [ -f "$calibration" ] || { echo "run_in_lv2_host: no calibration file $calibration" >&2; exit 2; }
done
if [ -n "$host_preload" ] && [ ! -f "$host_preload" ]; then
  echo "run_in_lv2_host: no host preload library $host_preload" >&2
  exit 2
fi
if [ -n "$state" ] && [ ! -f "$state/state.ttl" ]; then
  echo "run_in_lv2_host: no saved state in $state (state.ttl)" >&2
  exit 2
fi
if [ -n "$ui" ] && [ -z "${DISPLAY:-}" ]; then
  exec "$(dirname "$0")/with_xvfb.sh" "$0" "${original_arguments[@]}"
fi
[ -z "$ui" ] || ui=$(cd "$(dirname "$ui")" && pwd)/$(basename "$ui")
# The correction's delay is measured against the JACK graph's own.
[ "$signal" = noise ] && loopback_check=1
# The longest delay the calibrations hold, which the correction's measurement searches.
correction_delay=0
if [ "${#calibrations_given[@]}" -gt 0 ]; then
  correction_delay=$(/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/calibration_delay.py" --rate "$rate" "${calibrations_given[@]}") \
    || { echo "run_in_lv2_host: the calibrations' delays could not be read" >&2; exit 2; }
fi

. "$(dirname "${BASH_SOURCE[0]}")/own_processes.sh"
work=$(mktemp -d)
jackd_pid=""
jalv_pid=""
ui_noise_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in $ui_noise_pid $jalv_pid $jackd_pid; do stop_pid "$pid" 50; done
  # Semaphores a client left behind under this server's name.
  rm -f /dev/shm/jack_sem.*_"$server"_* 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "run_in_lv2_host: $1" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# A JACK client can hang inside libjack on a busy machine (in its open or its close), and
# nothing would end the wait: every client runs under a bound, and a step that gives up
# says which step it was.
listing_bound=10
# Runs the probe for one step: the step's name for a failure, then NAME, whose output goes
# to $work/NAME.out and errors to $work/NAME.log, then the probe's options. The bound is
# the probe's own measuring time (its --seconds and --settle) and 40 s more for opening,
# connecting and closing. The probe prints its measurement before it closes its clients:
# one stopped after that, hung in the close, measured all the same.
# The server takes a new client only once a cycle has gone through the whole graph, and
# waits 5 s for one; a client late with its cycle on a busy machine holds the graph for up
# to the client timeout (10 s), so a probe the server did not take (its status 3) is
# started again, up to four times a second apart, while the server still runs.
run_probe() {
  local step="$1" name="$2" seconds_asked=0 settle_asked=0 previous="" argument limit status=0 attempt
  shift 2
  for argument in "$@"; do
    case "$previous" in
      --seconds) seconds_asked="$argument" ;;
      --settle) settle_asked="$argument" ;;
    esac
    previous="$argument"
  done
  limit=$(awk -v s="$seconds_asked" -v t="$settle_asked" 'BEGIN { printf "%d", s + t + 40.999 }')
  : > "$work/$name.retries.log"
  for attempt in 1 2 3 4 5; do
    status=0
    timeout -k 5 "$limit" "$probe" "$@" > "$work/$name.out" 2> "$work/$name.log" || status=$?
    [ "$status" = 3 ] && [ "$attempt" -lt 5 ] && kill -0 "$jackd_pid" 2>/dev/null || break
    { echo "attempt $attempt: the server did not take the probe's client:"; cat "$work/$name.log"; } >> "$work/$name.retries.log"
    sleep 1
  done
  if [ -s "$work/$name.retries.log" ]; then
    echo "run_in_lv2_host: the server did not take the probe's client at once while $step; it was started $attempt times in all" >&2
  else
    rm -f "$work/$name.retries.log"
  fi
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    if grep -q "^in_rms_db=" "$work/$name.out"; then
      echo "run_in_lv2_host: the probe measured, then hung closing its JACK clients and was stopped" >> "$work/$name.log"
      return 0
    fi
    fail "the probe did not finish within $limit s while $step"
  fi
  return "$status"
}

# A field of the probe's summary line ("name=value ...").
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<< "$2"; }

bundles=$(cd "$bundles" && pwd)
[ -z "$state" ] || state=$(cd "$state" && pwd)
export LV2_PATH="$bundles"

# The plug-in reads and writes the user's folders: give it a home of its own.
if [ -z "$home" ]; then
  home="$work/home"
fi
mkdir -p "$home"
home=$(cd "$home" && pwd)
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state"
unset XDG_DOCUMENTS_DIR XDG_DESKTOP_DIR XDG_DOWNLOAD_DIR
calibrations="$home/Documents/RezovErizo/Calibrations"
for calibration in "${calibrations_given[@]}"; do
  mkdir -p "$calibrations"
  cp -p "$calibration" "$calibrations/"
done
# Every JACK client below finds the server by this, jack_lsp included: its -s option
# copies the name into a buffer one byte short, and a name of 24 characters (as the
# default one is with a four-digit process id) corrupts its heap, so it aborts.
export JACK_DEFAULT_SERVER="$server"
export JACK_NO_AUDIO_RESERVATION=1

# JACK's servers share one registry per machine, and one starting or stopping can make
# another's clients fail for a moment: one server of ours at a time, under the lock the
# tests' JACK fixture (tests/support/jack_test_server.cpp) takes as well.
# The lock is taken on a descriptor open for reading, so that a run as another user (a
# test that runs the host as "nobody") takes the same lock as the others.
jack_lock=/tmp/rezoverizo-jack-test-server.lock
[ -e "$jack_lock" ] || { : > "$jack_lock" && chmod 666 "$jack_lock"; } 2> /dev/null || true
exec 9< "$jack_lock"
flock -w 600 9 || fail "another JACK server of the tests held /tmp/rezoverizo-jack-test-server.lock for 10 minutes"

# JACK keeps its servers in one registry per machine, eight at most, and frees the
# entry of a server that was killed only when a server of the same name starts again.
# With no JACK server running at all, a registry left full of such entries is dropped,
# and JACK makes a new one.
pgrep -x jackd > /dev/null || rm -f /dev/shm/jack-shm-registry 2> /dev/null || true

# A client timeout of 10 s: on a busy machine a client (jalv loading its plug-in, the
# probe) can take longer than the default half second to answer the server, which then
# drops it.
#
# JACK's registry holds eight servers: a machine running that many already makes jackd
# refuse with "Too many servers already active". The server is then started again once one
# of the machine's JACK servers has ended (or none runs and the registry left by killed
# servers is dropped), for at most slot_wait seconds in all.
slot_wait=120
slot_deadline=$(( SECONDS + slot_wait ))
start_jackd() {
  jackd -n "$server" -t 10000 -d dummy -r "$rate" -p "$period" > "$work/jackd.log" 2>&1 &
  jackd_pid=$!
  own "$jackd_pid"
}
start_jackd
server_answered=""
while [ -z "$server_answered" ]; do
  for _ in $(seq 100); do
    if timeout -k 2 "$listing_bound" jack_lsp > /dev/null 2>&1; then
      server_answered=1
      break
    fi
    kill -0 "$jackd_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$server_answered" ] && break
  kill -0 "$jackd_pid" 2>/dev/null && fail "the JACK server did not answer"
  words=$(tr '\n' ' ' < "$work/jackd.log")
  grep -qi "too many servers already active" "$work/jackd.log" \
    || fail "the JACK server did not start: jackd said: $words"
  busy=$(pgrep -x jackd | tr '\n' ' ' || true)
  (( SECONDS < slot_deadline )) \
    || fail "the JACK server did not start: the machine has as many JACK servers as JACK takes ($(wc -w <<< "$busy") jackd running) and none ended within $slot_wait s; jackd said: $words"
  echo "run_in_lv2_host: the machine has as many JACK servers as JACK takes ($(wc -w <<< "$busy") jackd running): waiting for one to end" >&2
  # A slot comes free when one of those servers ends.
  while [ -n "$busy" ] && (( SECONDS < slot_deadline )); do
    ended=""
    for pid in $busy; do [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = jackd ] || ended=1; done
    [ -n "$ended" ] && break
    sleep 0.2
  done
  pgrep -x jackd > /dev/null || rm -f /dev/shm/jack-shm-registry 2> /dev/null || true
  start_jackd
done

# The plug-in's binary: a sanitizer build needs the runtime loaded first in the host.
binary=$(lv2info "$uri" 2>/dev/null | sed -n 's|^[[:space:]]*Binary:[[:space:]]*file://||p' | head -1)
[ -n "$binary" ] || fail "no LV2 plug-in $uri in $bundles"
# The file URI's escapes undone (a bundle under a folder with a space: %20).
binary=$(printf '%b' "${binary//%/\\x}")
preload=()
if nm -D --undefined-only "$binary" 2>/dev/null | grep '__asan_init' > /dev/null; then
  runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
  # With that runtime alone preloaded jalv.gtk3 hangs in GTK's start-up (glibc's gettext
  # lock), before it loads the plug-in.
  if [ -n "$ui" ]; then
    [ -n "$host_preload" ] || fail "--ui needs a plug-in built without the sanitizers, or --host-preload (jalv.gtk3 hangs with the AddressSanitizer runtime alone preloaded)"
    runtime="$runtime:$(cd "$(dirname "$host_preload")" && pwd)/$(basename "$host_preload")"
  fi
  preload=(env "LD_PRELOAD=$runtime" "ASAN_OPTIONS=detect_leaks=0")
fi

# jalv quits when its standard input ends: keep a pipe open for its whole run.
client="velko"
mkfifo "$work/jalv.in"
load_state=()
[ -z "$state" ] || load_state=(-l "$state")
host=(jalv -x)
[ -z "$ui" ] || host=(jalv.gtk3)
"${preload[@]}" "${host[@]}" -n "$client" "${load_state[@]}" "$uri" < "$work/jalv.in" > "$work/jalv.log" 2>&1 &
jalv_pid=$!
own "$jalv_pid"
exec 3> "$work/jalv.in"
# Seen once is enough: a second listing can be refused while the server is busy with
# the new client (its "Cannot create new client").
ports_seen=""
for _ in $(seq 200); do
  if timeout -k 2 "$listing_bound" jack_lsp 2>/dev/null | grep "^$client:audio_out_$channels\$" > /dev/null; then
    ports_seen=1
    break
  fi
  kill -0 "$jalv_pid" 2>/dev/null || fail "jalv ended before the plug-in's ports appeared"
  sleep 0.1
done
[ -n "$ports_seen" ] || fail "the plug-in's ports did not appear"

echo "run: JACK server '$server' with the dummy driver at $rate Hz, $period-sample periods"
echo "run: jalv runs $uri as '$client' ($(lv2info "$uri" | sed -n 's/^[[:space:]]*Name:[[:space:]]*//p' | head -1)), HOME=$home"
for calibration in "${calibrations_given[@]}"; do
  echo "run: calibration in the plug-in's calibrations folder: $calibrations/$(basename "$calibration")"
done
[ -z "$state" ] || echo "run: jalv loaded the saved state in $state"
# A calibration loads on the plug-in's own threads after it starts: wait until the output
# is no longer silent (at most 30 s) before measuring. Each look plays for as long as the
# calibrations may delay the sound, and a quarter of a second more.
if [ "${#calibrations_given[@]}" -gt 0 ] || [ -n "$state" ]; then
  wait_seconds=$(awk -v d="$correction_delay" -v r="$rate" 'BEGIN { printf "%.3f", 0.25 + d / r }')
  for attempt in $(seq 60); do
    run_probe "waiting for the plug-in's output" wait --server "$server" --client "$client" --channels "$channels" --seconds "$wait_seconds" --settle 0 \
      --level "$level" || fail "the probe could not reach the plug-in"
    grep -q "nonzero_out_samples=0 " "$work/wait.out" || break
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv ended while its calibration loaded"
    [ "$attempt" -lt 60 ] || echo "run: the output stayed silent for 30 s" >&2
    sleep 0.25
  done
fi
if [ -n "$console_line" ]; then
  # A line for jalv's console (such as "set enabled 0"), once the plug-in plays, waited for
  # in the sound: the output's gain moves by more than 1 dB from where it was before.
  gain_of_output() {
    run_probe "listening for the console line's effect" wait --server "$server" --client "$client" --channels "$channels" --seconds 0.25 \
      --settle 0 --level "$level" || fail "the probe could not reach the plug-in"
    sed -n 's/.* gain_db=\([-0-9.inf]*\) .*/\1/p' "$work/wait.out"
  }
  before=$(gain_of_output)
  echo "$console_line" >&3
  changed=""
  for _ in $(seq 120); do
    now=$(gain_of_output)
    if awk -v a="$before" -v b="$now" 'BEGIN { exit !(a - b > 1 || b - a > 1) }'; then
      changed=1
      break
    fi
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv ended after '$console_line'"
  done
  [ -n "$changed" ] || fail "the output's gain stayed at $before dB after '$console_line'"
  echo "run: told jalv's console '$console_line'; the output's gain went from $before to $now dB"

fi
if [ "$loopback_check" = 1 ]; then
  run_probe "measuring its own loopback" loopback --server "$server" --client loopback --channels "$channels" --seconds "$seconds" \
    --settle 0.5 --level "$level" --signal "$signal" || fail "the probe could not measure its own loopback"
  echo "run: probe loopback check: $(tail -n 1 "$work/loopback.out")"
fi
# jalv does not compensate the latency the plug-in reports: the output is that much later than
# the correction's own delay. jalv hands it on to JACK as the latency of the plug-in's ports,
# which is where it is read (the plug-in's latency port, as the host sees it).
reported_latency() {
  timeout -k 2 "$listing_bound" jack_lsp -l 2>/dev/null \
    | sed -n "/^$client:audio_out_1\$/{n;s/.*playback latency = \[ \([0-9]*\) .*/\1/p;}" | head -n 1 || true
}
search=()
settle=0.5
if [ "$signal" = noise ]; then
  echo "run: playing white noise at $level dBFS into $channels inputs for $seconds s, measuring the outputs"
  # The delay is looked for as far as the calibrations' longest, the graph's own and the
  # reported latency reach, and measured once that long has passed.
  reported=$(reported_latency)
  graph=$(field delay_samples "$(tail -n 1 "$work/loopback.out")")
  reach=$correction_delay
  [[ "$graph" =~ ^[0-9]+$ ]] && reach=$(( reach + graph ))
  [[ "$reported" =~ ^[0-9]+$ ]] && reach=$(( reach + reported ))
  (( reach >= 4800 )) || reach=4800
  search=(--max-delay "$reach")
  settle=$(awk -v d="$reach" -v r="$rate" 'BEGIN { s = d / r + 0.25; printf "%.3f", (s > 0.5 ? s : 0.5) }')
  [ "$reach" = 4800 ] || echo "run: the probe looks for the output's delay up to $reach samples (the calibrations' longest delay, the graph's own and the reported latency)"
else
  echo "run: playing a 997 Hz tone at $level dBFS into $channels inputs for $seconds s, measuring the outputs"
fi
take=()
[ -z "$record" ] || take=(--record "$record")
if [ "${#take_switches[@]}" -eq 0 ] && [ "${#take_pairs[@]}" -eq 0 ]; then
  run_probe "measuring the plug-in" probe --server "$server" --client "$client" --channels "$channels" --seconds "$seconds" \
    --settle "$settle" --level "$level" --signal "$signal" "${search[@]}" "${take[@]}" || fail "the probe could not measure"
else
  # The take runs in the background; its first sample's time, which the probe prints once its
  # connections stand, is where the switches' moments count from.
  : > "$work/probe.out"
  run_probe "measuring the plug-in" probe --server "$server" --client "$client" --channels "$channels" --seconds "$seconds" \
    --settle "$settle" --level "$level" --signal "$signal" "${search[@]}" --record "${record:-$work/take.f32}" &
  take_pid=$!
  take_start=""
  for _ in $(seq 600); do
    take_start=$(sed -n 's/^record_start_unix=\([0-9.]*\).*/\1/p' "$work/probe.out" 2>/dev/null | head -n 1)
    [ -n "$take_start" ] && break
    kill -0 "$take_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$take_start" ] || { wait "$take_pid" || true; fail "the probe's take did not start"; }
  for take_switch in "${take_switches[@]}"; do
    at="${take_switch%% *}"
    wait_s=$(awk -v start="$take_start" -v at="$at" -v now="$(date +%s.%N)" 'BEGIN { w = start + at - now; printf "%.3f", (w > 0 ? w : 0) }')
    sleep "$wait_s"
    echo "${take_switch#* }" >&3
    echo "run: told jalv's console '${take_switch#* }' $(awk -v start="$take_start" -v now="$(date +%s.%N)" 'BEGIN { printf "%.2f", now - start }') s into the take"
  done
  for take_pair in "${take_pairs[@]}"; do
    read -r at gap pair_lines <<< "$take_pair"
    # Another writer of jalv's console pipe, which the script's own keeps open.
    /usr/bin/python3 - "$work/jalv.in" "$take_start" "$at" "$gap" "${pair_lines%% / *}" "${pair_lines#* / }" <<'PAIR' || fail "the pair '$take_pair' could not be written to jalv's console"
import os, sys, time
path, start, at, gap, first, second = sys.argv[1:]
console = os.open(path, os.O_WRONLY)
moment = float(start) + float(at)
while time.time() < moment - 0.002:
    time.sleep(0.001)
while time.time() < moment:
    pass
os.write(console, (first + "\n").encode())
sent = time.perf_counter()
while time.perf_counter() - sent < int(gap) / 1e6:
    pass
os.write(console, (second + "\n").encode())
apart = time.perf_counter() - sent
print("run: told jalv's console '%s' %.2f s into the take and '%s' %d us after it"
      % (first, time.time() - apart - float(start), second, round(apart * 1e6)))
PAIR
  done
  wait "$take_pid" || fail "the probe could not measure"
fi
kill -0 "$jalv_pid" 2>/dev/null || fail "jalv ended during the measurement"
cat "$work/probe.out"
summary=$(tail -n 1 "$work/probe.out")
if grep -q "nonzero_out_samples=0 " <<< "$summary"; then
  echo "run: the plug-in's output is silent (it has no calibration loaded)"
else
  echo "run: the plug-in's output level is $(field out_rms_db "$summary") dBFS"
  if [ "$signal" = noise ]; then
    delay=$(field delay_samples "$summary")
    if [[ "$reported" =~ ^[0-9]+$ ]]; then
      echo "run: the plug-in reports a latency of $reported samples (jalv gives it to JACK as its ports' latency)"
    else
      echo "run: the plug-in's reported latency could not be read from JACK; it is taken as 0" >&2
      reported=0
    fi
    if [[ "$graph" =~ ^[0-9]+$ ]] && [[ "$delay" =~ ^[0-9]+$ ]]; then
      echo "run: measured correction: gain $(field gain_db "$summary") dB, delay $((delay - graph - reported)) samples" \
           "(the JACK graph's own $graph samples and the plug-in's reported latency of $reported samples taken off)"
    else
      echo "run: measured correction: gain $(field gain_db "$summary") dB, delays per channel $delay" \
           "(the JACK graph's own: $graph samples; the plug-in's reported latency: $reported samples)"
    fi
  fi
fi
if [ -n "$await_download" ]; then
  # Downloads are written through a temporary file and renamed: a name that matches is
  # a whole file.
  downloaded=""
  for _ in $(seq 120); do
    downloaded=$(compgen -G "$calibrations/$await_download" | head -n 1 || true)
    [ -n "$downloaded" ] && break
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv ended before a calibration matching $await_download was downloaded"
    sleep 0.5
  done
  [ -n "$downloaded" ] || fail "no calibration matching $await_download was downloaded within 60 s"
  echo "run: the plug-in downloaded a calibration into its calibrations folder: $downloaded"
fi
if [ -n "$ui" ]; then
  # Noise keeps playing while the page is shown, so that the EQ graph draws the live
  # spectrum of the plug-in's input behind its curves.
  timeout -k 5 100 "$probe" --server "$server" --client "$client" --channels "$channels" --seconds 60 --settle 0 --level "$level" --signal noise \
    > "$work/ui_noise.out" 2> "$work/ui_noise.log" &
  ui_noise_pid=$!
  own "$ui_noise_pid"
  # The page's connection badge is green (#30D158) once it shows a pushed state (or the
  # colour of --ui-ready shows).
  shown=0
  for _ in $(seq 60); do
    import -window root "$ui" 2>/dev/null || fail "ImageMagick's import could not take a screenshot"
    green=$(convert "$ui" -fill black +opaque "$ui_ready" -fill white -opaque "$ui_ready" -format "%[fx:mean>0]" info: 2>/dev/null || echo 0)
    [ "$green" = 1 ] && { shown=1; break; }
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv.gtk3 ended before the editor showed the page"
    sleep 1
  done
  [ "$shown" = 1 ] || fail "the editor's page showed no state within 60 s (last screenshot: $ui)"
  # The spectrum follows the page's first frames: give it a moment, then take the picture.
  sleep 3
  import -window root "$ui" 2>/dev/null || fail "ImageMagick's import could not take a screenshot"
  stop_pid "$ui_noise_pid"
  ui_noise_pid=""
  echo "run: the editor shows the page with the plug-in's state; screenshot: $ui"
fi
if [ -n "$then_command" ]; then
  echo "run: running '$then_command' while jalv runs"
  RUN_HOST_LOG="$work/jalv.log" RUN_HOST_PID="$jalv_pid" bash -c "$then_command" || fail "'$then_command' failed (exit status $?)"
  if [ -n "$then_quits" ]; then
    wait "$jalv_pid" 2> /dev/null || true
    own_process_forget "$jalv_pid"
    jalv_pid=""
  else
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv ended while '$then_command' ran"
  fi
fi
