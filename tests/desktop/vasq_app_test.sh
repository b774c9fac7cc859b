#!/usr/bin/env bash
# Tessaly Desktop itself on a display: the one-shot options and their exit codes, the host log
# switch, a timed self-test and its report, the test tag, a normal host beside a self-test
# that holds the live lock, a self-test refused beside a live host, second launches handed to
# the live host, the window's close button quitting a host without a tray, and SIGTERM
# quitting the live host in order.
# Runs on a display (tools/with_xvfb.sh).
#
#   vasq_app_test.sh TESSALY_DESKTOP X_WINDOW_TOOL
set -euo pipefail
app="$1"
xtool="$2"
scratch=$(mktemp -d)
. "$(dirname "$0")/../../tools/own_processes.sh"
cleanup() {
  kill_all_own
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "vasq_app_test: $*" >&2; exit 1; }
title="Tessaly Desktop"

home="$scratch/home"
runtime="$scratch/run"
mkdir -p "$home" "$runtime"
chmod 700 "$runtime"
settings_dir="$home/.config/RezovErizo/Vasq"
run_app() { # OUT ARGS...: the host in the scratch home, standard output in OUT
  local out="$1"; shift
  (
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
           XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
    unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"
    cd "$scratch"
    exec "$app" "$@"
  ) > "$out" 2> "$out.err"
}
wait_for() { # CONDITION...: up to 120 s (a command, run again each time)
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.1; done
  return 1
}
viewable() { [ "$("$xtool" viewable "$title" 2> /dev/null || echo no)" = yes ]; }
logged() { grep -aqF -- "$2" "$1" 2> /dev/null; }
expect_run() { # CODE STDOUT ARGS...: the exit code and the whole standard output
  local code="$1" expected="$2"; shift 2
  local status=0
  run_app "$scratch/one.out" "$@" || status=$?
  [ "$status" = "$code" ] || fail "$* ended with $status, not $code: $(cat "$scratch/one.out.err" | tail -5)"
  [ "$(cat "$scratch/one.out")" = "$expected" ] || fail "$* printed '$(cat "$scratch/one.out")', not '$expected'"
}

"$xtool" manage -

# --- One-shot options.
expect_run 0 "Tessaly Desktop 1.0.0198" --version
expect_run 0 "Tessaly Desktop 1.0.0198" --insert --version
expect_run 2 "" --insert
expect_run 0 "audio default: nothing to do on this platform" --restore-audio-default
expect_run 0 "autostart: removed (or absent)" --uninstall-cleanup --restore-audio-default
agent="$home/.config/autostart/com.rezoverizo.vasq.desktop"
mkdir -p "$agent/inside"
touch "$agent/inside/file"
# A folder in the entry's place is no login item: nothing to remove, and it is left alone.
expect_run 0 "autostart: removed (or absent)" --uninstall-cleanup
[ -f "$agent/inside/file" ] || fail "--uninstall-cleanup removed a folder that was no login item"
rm -rf "$agent"

# --- A three-second self-test with its report and the host log on.
report="$scratch/report.json"
VELKO_VASQ_DEBUG_LOG=1 run_app "$scratch/self.out" --selftest 3 --selftest-report "$report" \
  --settings "$scratch/self/settings.json" --no-tray --dsp-cpus "0-3" --other-cpus "1	2" \
  --wizard-test-tag abc_1 || fail "the self-test ended with $?: $(tail -5 "$scratch/self.out.err")"
[ "$(cat "$scratch/self.out")" = "--wizard-test-tag: not [A-Za-z0-9]{1,16}, ignored: abc_1" ] \
  || fail "self-test printed '$(cat "$scratch/self.out")'"
/usr/bin/python3 - "$report" << 'PY' || fail "report: $(head -c 600 "$report")"
import json, sys
raw = open(sys.argv[1], "rb").read()
lines = raw.split(b"\n")
assert all(l.endswith(b"\r") for l in lines[:-1]) and lines[-1] == b"", "not CR LF throughout"
r = json.loads(raw)
assert list(r)[:6] == ["build", "pageReady", "pageReadyAtMs", "samples", "meterFrames", "meterMaxPerRow"], list(r)
assert r["build"] == "1.0.0198"
ts = [s["t"] for s in r["samples"]]
# One tick a second. JUCE's timer thread counts the next period from the moment it posted
# the late tick, not from when the held-up message thread ran it, so on a loaded machine a
# gap can shrink by up to its 300 ms re-post wait (and the first by its 100 ms loop); half
# a second still tells a one-second timer from a faster one.
assert len(ts) == 3 and ts[0] >= 500 and all(b - a >= 500 for a, b in zip(ts, ts[1:])), ts
assert list(r["samples"][0]) == ["t", "running", "underruns", "overruns", "callbacks", "sources", "uiVisible"]
# Three seconds may pass before a loaded machine has loaded the page (its readiness is checked
# below, in a self-test that runs until it comes).
assert (r["pageReady"] is None and r["pageReadyAtMs"] == -1) or \
  (r["pageReady"]["page"] == "desktop" and r["pageReadyAtMs"] >= 0), (r["pageReady"], r["pageReadyAtMs"])
assert r["finalState"]["app"]["build"] == "1.0.0198"
PY
log="$scratch/self/host.log"
[ -f "$log" ] || fail "no host.log beside the self-test's settings"
grep -aqE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[log\] host log started \(Linux\)$' "$log" \
  || fail "no start line: $(head -3 "$log")"
logged "$log" "[app] cpu affinity: dsp=0-3, other=none -- CPU pinning is not applied on this system: nothing applied" \
  || fail "no cpu line: $(grep cpu "$log")"
logged "$log" "[app] cpu affinity: --other-cpus '1?2' ignored: malformed (unexpected '?' at position 2)" \
  || fail "no refused cpu line: $(grep cpu "$log")"
logged "$log" "[wizard] channel not served: a self-test serves it only with --wizard-test-tag" || fail "channel line"

# The page's readiness reaches the report, which is written on every tick: a long self-test,
# watched until its report names the page, then quit with SIGTERM.
run_app "$scratch/ready.out" --selftest 600 --selftest-report "$scratch/ready.json" \
  --settings "$scratch/ready/settings.json" --no-tray &
ready=$!
own "$ready"
page_ready() {
  /usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1], encoding="utf-8"))
sys.exit(not (r["pageReady"] is not None and r["pageReady"]["page"] == "desktop" and r["pageReadyAtMs"] >= 0))' \
    "$scratch/ready.json" 2> /dev/null
}
wait_for page_ready || fail "no page readiness in the self-test's report: $(head -c 600 "$scratch/ready.json")"
host_pid="$(pgrep -P "$ready")" || fail "no host process under $ready"
kill -TERM "$host_pid"
wait "$ready" || fail "the self-test ended with $? on SIGTERM"

# The settings file is the token after --settings, whatever it looks like; the self-test still runs.
run_app "$scratch/odd.out" --settings --selftest 1 --no-tray || fail "--settings --selftest 1 ended with $?"
[ -f "$scratch/selftest.json" ] && [ -f "$scratch/--selftest" ] || fail "no report or settings beside ./--selftest"

# Only "1" switches the host log on; a 17-character tag is refused too.
for value in true 01; do
  rm -rf "$scratch/nolog"
  VELKO_VASQ_DEBUG_LOG="$value" run_app "$scratch/nolog.out" --selftest 1 --settings "$scratch/nolog/settings.json" \
    --no-tray --wizard-test-tag A234567890123456x || fail "self-test with $value ended with $?"
  [ ! -e "$scratch/nolog/host.log" ] || fail "VELKO_VASQ_DEBUG_LOG=$value wrote host.log"
  [ "$(cat "$scratch/nolog.out")" = "--wizard-test-tag: not [A-Za-z0-9]{1,16}, ignored: A234567890123456x" ] \
    || fail "17 characters: '$(cat "$scratch/nolog.out")'"
done

# --- A normal host beside a self-test that holds the live lock.
run_app "$scratch/held.out" --selftest 30 --settings "$scratch/held/settings.json" --no-tray --wizard-test-tag T1 --background &
held=$!
own "$held"
wait_for [ -S "$runtime/rezoverizo/velko_vasq_wizard_tT1.sock" ] || fail "the self-test serves no test socket"
VELKO_VASQ_DEBUG_LOG=1 run_app "$scratch/normal.out" --no-tray --wizard-test-tag T2 &
normal=$!
own "$normal"
wait_for logged "$settings_dir/host.log" "[wizard] channel not served: this process does not own the live lock" \
  || fail "the normal host served: $(cat "$settings_dir/host.log")"
logged "$settings_dir/host.log" "[app] the per-user live lock is held (a self-test?) -- running without it" || fail "no lock line"
[ ! -e "$runtime/rezoverizo/velko_vasq_wizard_tT2.sock" ] || fail "a normal run took a test tag"
[ ! -s "$scratch/normal.out" ] || fail "the normal run printed '$(cat "$scratch/normal.out")'"
wait_for viewable || fail "no window"
# Without a tray the close button quits.
for _ in $(seq 50); do
  "$xtool" close "$title" > /dev/null 2>&1 || true
  kill -0 "$normal" 2> /dev/null || break
  sleep 0.2
done
wait "$normal" || fail "the normal host ended with $?"
# The self-test ends by itself (30 s leave the normal host ample time to meet its lock) and
# takes its socket with it.
wait "$held" || fail "the self-test beside the normal host ended with $?"
[ -f "$scratch/held/selftest.json" ] || fail "no report beside the self-test's settings"
[ ! -e "$runtime/rezoverizo/velko_vasq_wizard_tT1.sock" ] || fail "the test socket outlived its host"

# --- A live host (in the background): self-tests beside it, and second launches.
rm -f "$settings_dir/host.log"
VELKO_VASQ_DEBUG_LOG=1 run_app "$scratch/live.out" --background --no-tray &
live=$!
own "$live"
wait_for [ -S "$runtime/rezoverizo/wizard.sock" ] || fail "the live host serves no wizard socket: $(cat "$settings_dir/host.log")"
wait_for logged "$settings_dir/host.log" "[app] session-end watch not installed (Windows only)" \
  || fail "the live host did not finish its start"
[ "$("$xtool" viewable "$title" 2> /dev/null || echo no)" = no ] || fail "--background showed the window"

rm -f "$scratch/refused.json"
expect_run 3 "selftest refused: a live Tessaly Desktop is running; beside it a self-test runs only in captureDevice or off mode (Windows) / off mode (Linux) -- never APO, PipeWire or any macOS mode, which would take the shuttle, the default sink or a device rate" \
  --selftest 30 --settings "$scratch/other/settings.json" --selftest-report "$scratch/refused.json"
/usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); assert list(r)==["build","refused"] and r["build"]=="1.0.0198", r' \
  "$scratch/refused.json" || fail "refusal report: $(cat "$scratch/refused.json")"

expect_run 0 "" --background --dsp-cpus 0
wait_for logged "$settings_dir/host.log" "[app] cpu affinity: --dsp-cpus / --other-cpus on a second launch are ignored" \
  || fail "the second launch's cpu line is missing"
sleep 1 # nothing is to happen; a wrong show would have come with the line above
[ "$("$xtool" viewable "$title" 2> /dev/null || echo no)" = no ] || fail "a --background second launch showed the window"
# A self-test on the live host's own settings goes to the live host, which comes to the front.
expect_run 0 "" --selftest 30
wait_for viewable || fail "the live host did not come to the front"
[ ! -e "$settings_dir/selftest.json" ] || fail "the handed-over self-test ran"
# A logout's SIGTERM quits the live host in order.
# ($live is run_app's subshell; the host is the process it runs.)
host_pid="$(pgrep -P "$live")" || fail "no host process under $live"
kill -TERM "$host_pid"
wait "$live" || fail "the live host ended with $? on SIGTERM"
logged "$settings_dir/host.log" "[app] quit requested: SIGTERM received" || fail "no quit line: $(cat "$settings_dir/host.log")"
[ ! -e "$runtime/rezoverizo/wizard.sock" ] || fail "wizard.sock outlived the host"

# --- Another process holds the single-instance socket and never answers: a start hands nothing
# over, so it does not claim success: it names the holder and ends with 1, and no host runs.
python3 - "$runtime/rezoverizo/vasq.sock" "$scratch/holder.ready" << 'PY' &
import os, signal, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(8)  # never accepts
open(sys.argv[2], "w").close()
signal.pause()
PY
holder=$!
own "$holder"
wait_for [ -f "$scratch/holder.ready" ] || fail "the socket holder did not start"
status=0
run_app "$scratch/silent.out" --no-tray || status=$?
[ "$status" = 1 ] || fail "a start that handed nothing over ended with $status, not 1: $(cat "$scratch/silent.out.err")"
grep -qF "Tessaly Desktop is already running but did not answer this start" "$scratch/silent.out.err" \
  || fail "the unanswered start does not say so: $(cat "$scratch/silent.out.err")"
grep -qF "held by process $holder, \"python3\")" "$scratch/silent.out.err" \
  || fail "the unanswered start does not name the holder $holder: $(cat "$scratch/silent.out.err")"
[ ! -e "$runtime/rezoverizo/wizard.sock" ] || fail "a host runs after the unanswered start"
stop_pid "$holder"
rm -f "$runtime/rezoverizo/vasq.sock"
echo "vasq_app_test: ok"
