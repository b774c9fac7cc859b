#!/usr/bin/env bash
# The 64x64 build in jalv on a JACK server of its own (dummy driver, 48 kHz, 128-sample
# periods), stopped ten times while its engine runs, as a user quits the host: a SIGTERM
# and its standard input closed at the same moment, then the server stopped. On
# jack_client_close libjack cancels the client's process thread (pthread_cancel, of
# asynchronous type); when the engine overruns its cycle that thread is inside the plug-in's
# block most of the time, and a plug-in that lets the cancellation act there aborts the host
# ("FATAL: exception not rethrown", or std::terminate out of a noexcept wait).
#
# CASE overrun: 768 routes of 65536 taps (bench/bench_responses.py's matrix); once the
# calibration plays, every thread of jalv is pinned to one processor, where the engine needs
# several, and the stop comes after the server's next xrun (or, should a machine keep up
# after all, after 20 s of waiting for one; the row's last line counts the stops that came
# after an xrun). CASE control: 64 routes of 4096 taps on the test's processors, which the
# engine keeps up with on an idle machine; on a loaded one the control can overrun too. What
# the row asserts holds either way: each stop ends jalv within 5 s, without a signal (an
# abort, a crash), a crash report or a termination message in its output. The xruns are
# shown, not asserted. A stop that hangs prints jalv's and the server's stacks (gdb).
#
#   jalv_stop_mid_cycle_test.sh CASE BUNDLES PROBE BENCH_DIR
set -euo pipefail

case_name="$1"
bundles="$2"
probe="$3"
bench="$4"
stops=10
stop_bound_tenths=50
[ -d "$bundles" ] || { echo "FAIL: no bundles in $bundles" >&2; exit 1; }
[ -x "$probe" ] || { echo "FAIL: no probe at $probe" >&2; exit 1; }
for tool in jackd jalv jack_lsp jack_property taskset /usr/bin/python3; do
  command -v "$tool" > /dev/null || { echo "FAIL: $tool is not installed (tools/bootstrap.sh installs it)" >&2; exit 1; }
done

case "$case_name" in
  overrun) routes=768 taps=65536 pin_to_one=1 ;;
  control) routes=64 taps=4096 pin_to_one=0 ;;
  *) echo "usage: jalv_stop_mid_cycle_test.sh overrun|control BUNDLES PROBE BENCH_DIR" >&2; exit 2 ;;
esac
channels=64
uri="urn:rezoverizo:velko-pellisk-${channels}x${channels}"
client=velko
export LV2_PATH="$(cd "$bundles" && pwd)"
export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1

work=$(mktemp -d)
. "$bench/../tools/own_processes.sh"
cleanup() {
  { exec 3>&-; } 2> /dev/null || true
  stop_all_own 50
  rm -f /dev/shm/jack_sem.*_"$server"_* 2> /dev/null || true
  rm -rf "$work"
}
# One server name for every stop of the run: JACK's registry of servers frees a dead server's
# entry only when a server of the same name starts, and holds eight.
server="velko-stop-$$"
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "FAIL: $1" >&2
  for log in "$work"/jalv.log "$work"/jackd.log; do [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}
# A stop that went wrong is told with jalv's last lines; the row goes on to the next stop and
# fails at the end, so that its output counts how many of the stops went wrong.
failed_stops=0
stop_failed() {
  echo "FAIL: stop $stop: $1" >&2
  echo "--- jalv.log" >&2
  tail -n 5 "$work/jalv.log" >&2
  failed_stops=$((failed_stops + 1))
}

# One JACK server of the tests at a time (the lock the other JACK tests take too).
jack_lock=/tmp/rezoverizo-jack-test-server.lock
[ -e "$jack_lock" ] || { : > "$jack_lock" && chmod 666 "$jack_lock"; } 2> /dev/null || true
exec 9< "$jack_lock"
flock -w 600 9 || fail "another JACK server of the tests held $jack_lock for 10 minutes"
pgrep -x jackd > /dev/null || rm -f /dev/shm/jack-shm-registry 2> /dev/null || true

PYTHONPATH="$bench/../tools" /usr/bin/python3 "$bench/bench_responses.py" "$work" "$channels" "$taps" 48000 10 noise "$routes" > /dev/null
calibration=$(ls "$work"/calibration_*.tessaly-recipe)
# The processor the overrun case pins jalv to: the first this test may run on.
one_cpu=$(taskset -c -p $$ | sed 's/.*: //; s/[-,].*//')

echo "jalv_stop_mid_cycle: $case_name, $routes routes of $taps taps, $stops stops; load average $(cut -d' ' -f1-3 /proc/loadavg)"
overran=0
for stop in $(seq "$stops"); do
  stop_started=$SECONDS
  home="$work/home-$stop"
  mkdir -p "$home/Documents/RezovErizo/Calibrations"
  ln "$calibration" "$home/Documents/RezovErizo/Calibrations/"

  jackd -n "$server" -t 10000 -d dummy -r 48000 -p 128 > "$work/jackd.log" 2>&1 &
  jackd_pid=$!
  own "$jackd_pid"
  for _ in $(seq 100); do timeout -k 2 10 jack_lsp -s "$server" > /dev/null 2>&1 && break; sleep 0.1; done
  timeout -k 2 10 jack_lsp -s "$server" > /dev/null 2>&1 || fail "stop $stop: the JACK server did not start"

  rm -f "$work/jalv.in" && mkfifo "$work/jalv.in"
  (
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
           XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" JACK_DEFAULT_SERVER="$server"
    unset XDG_DOCUMENTS_DIR
    exec jalv -x -n "$client" "$uri"
  ) < "$work/jalv.in" > "$work/jalv.log" 2>&1 &
  jalv_pid=$!
  own "$jalv_pid"
  exec 3> "$work/jalv.in"

  for _ in $(seq 600); do
    timeout -k 2 10 jack_lsp -s "$server" 2> /dev/null | grep -qx "$client:audio_out_$channels" && break
    kill -0 "$jalv_pid" 2> /dev/null || fail "stop $stop: jalv ended before its ports appeared"
    sleep 0.1
  done
  # The calibration loads on the plug-in's own threads: played until the output sounds.
  sounding=0
  for _ in $(seq 240); do
    timeout -k 5 30 "$probe" --server "$server" --client "$client" --channels "$channels" --seconds 0.25 --settle 0 \
      > "$work/wait.out" 2>> "$work/probe.log" || fail "stop $stop: the probe could not reach the plug-in"
    grep -q "nonzero_out_samples=0 " "$work/wait.out" || { sounding=1; break; }
  done
  [ "$sounding" = 1 ] || fail "stop $stop: the plug-in's output stayed silent (its calibration did not load)"

  xruns_before=$(grep -c "JackEngine::XRun" "$work/jackd.log" || true)
  if [ "$pin_to_one" = 1 ]; then
    taskset -a -c -p "$one_cpu" "$jalv_pid" > /dev/null || fail "stop $stop: jalv could not be pinned to CPU $one_cpu"
  fi
  if [ "$pin_to_one" = 1 ]; then
    # The engine's first overrun on the one processor: the server's next xrun.
    for _ in $(seq 200); do
      [ "$(grep -c "JackEngine::XRun" "$work/jackd.log" || true)" -gt "$xruns_before" ] && break
      sleep 0.1
    done
  fi
  xruns=$(( $(grep -c "JackEngine::XRun" "$work/jackd.log" || true) - xruns_before ))
  [ "$xruns" -eq 0 ] || overran=$((overran + 1))

  # On jalv's close the server tells every client of what goes with jalv's ports (their
  # properties, their connections), jalv itself too, whose notification thread libjack has
  # already stopped: with jalv's 128 ports its socket fills, and the server, and with it
  # jalv's jack_client_close, waits for good, whatever plug-in runs (most stops of the control
  # hang so). So no client is connected to jalv at the stop (the probe has played and gone;
  # the engine overruns without an input as with one), and the ports' properties (jalv's
  # pretty names and order) go first, while jalv still reads its notifications.
  timeout -k 2 20 env JACK_DEFAULT_SERVER="$server" jack_property -D > /dev/null 2>&1 \
    || stop_failed "the JACK server did not remove jalv's port properties"

  # The stop: a SIGTERM and jalv's input closed together; jalv must end within the bound.
  # The signal goes first: one that comes while jalv closes its client interrupts libjack's
  # request to the server (EINTR), and the server then takes the client for dead and waits
  # up to its client timeout before it answers again, whatever plug-in runs.
  kill -TERM "$jalv_pid" 2> /dev/null || true
  exec 3>&-
  ended_in=""
  for tenth in $(seq "$stop_bound_tenths"); do
    own_process_runs "$jalv_pid" || { ended_in=$tenth; break; }
    sleep 0.1
  done
  status=0
  if [ -z "$ended_in" ]; then
    # Where it hangs, for the row's output, when gdb is there.
    if command -v gdb > /dev/null; then
      for pid in "$jalv_pid" "$jackd_pid"; do
        echo "--- the stacks of $(cat "/proc/$pid/comm" 2> /dev/null)" >&2
        timeout -k 2 60 gdb -p "$pid" -batch -ex "thread apply all bt 10" > "$work/hung_stacks.txt" 2>&1 || true
        grep -E "^Thread|^#" "$work/hung_stacks.txt" | head -n 400 >&2 || true
      done
    fi
    kill -KILL "$jalv_pid" 2> /dev/null || true
    wait "$jalv_pid" 2> /dev/null || true
    status=hung
  else
    wait "$jalv_pid" 2> /dev/null || status=$?
  fi
  own_process_forget "$jalv_pid"
  stop_pid "$jackd_pid" 100

  logs="$home/.config/RezovErizo/Logs"
  reports=$(find "$logs" -maxdepth 1 -name "RezovErizo_*_crash.txt" 2> /dev/null | wc -l)
  echo "stop $stop: jalv ended ${ended_in:-not} tenths of a second after its stop, status $status; $xruns xruns before it; $((SECONDS - stop_started)) s for the stop's round"
  if [ "$status" = hung ]; then
    stop_failed "jalv had not ended $((stop_bound_tenths / 10)) s after its stop"
  elif [ "$status" -gt 128 ] && [ "$status" -ne 143 ]; then
    stop_failed "jalv ended by signal $((status - 128))"
  elif grep -Eq "exception not rethrown|terminate called" "$work/jalv.log"; then
    stop_failed "$(grep -E "exception not rethrown|terminate called" "$work/jalv.log" | head -1)"
  elif [ "$reports" -ne 0 ]; then
    stop_failed "a crash report in $logs: $(ls "$logs")"
  fi
  rm -rf "$home"
done
[ "$failed_stops" -eq 0 ] || { echo "FAIL: $failed_stops of $stops stops went wrong ($overran of them after an xrun)" >&2; exit 1; }
echo "jalv_stop_mid_cycle: $case_name: $stops stops ended without an abort or a crash report; $overran of them after an xrun"
