#!/usr/bin/env bash
# The programs started where there is no display, as over ssh or from an autostart entry that
# runs before the display is up, in a home of the test's own. Each row of the table starts one
# windowed program (Tessaly Desktop, Ondrel) with DISPLAY unset or naming an X server that is
# not there: it says in one line on standard error that it needs a display, ends with status 1
# (never a signal) and leaves no crash report and no process behind. The one-shot --version
# needs no display. Tilmet, which has no window, starts without one and runs: its events log
# says it started and spawned its link child Orskel, and it quits on SIGTERM.
#
#   no_display_start_test.sh TESSALY_DESKTOP ONDREL TILMET ORSKEL
set -euo pipefail
tessaly="$1"
ondrel="$2"
tilmet="$3"
orskel="$4"
scratch=$(mktemp -d)
. "$(dirname "$0")/../../tools/own_processes.sh"
cleanup() {
  kill_all_own
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "no_display_start_test: $*" >&2
  for log in "$scratch"/out "$scratch"/err "$scratch"/home/.config/RezovErizo/knob/knob_events.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# A display number no X server listens on here.
dead_display=""
for n in $(seq 917 999); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { dead_display=":$n"; break; }
done
[ -n "$dead_display" ] || fail "no free display number"

crash_reports() { find "$HOME" -name 'RezovErizo_*' 2> /dev/null | wc -l; }

# One row: NAME PROGRAM DISPLAY-KIND (unset, dead) EXPECTED-STATUS EXPECTED-TEXT ARGUMENTS...
# The text is looked for on standard error for status 1 (then that must be its only line),
# on standard output for status 0.
run_row() {
  local name="$1" program="$2" display_kind="$3" expected="$4" text="$5"
  shift 5
  local display_env=(-u DISPLAY -u WAYLAND_DISPLAY)
  [ "$display_kind" = dead ] && display_env=(-u WAYLAND_DISPLAY "DISPLAY=$dead_display")
  local status=0
  # A hang guard far above a sanitizer build's start.
  timeout -s KILL 120 env "${display_env[@]}" "$program" "$@" > "$scratch/out" 2> "$scratch/err" || status=$?
  [ "$status" = "$expected" ] || fail "$name: status $status, not $expected"
  if [ "$expected" = 1 ]; then
    [ "$(wc -l < "$scratch/err")" = 1 ] || fail "$name: not one line on standard error"
    grep -qF "$text" "$scratch/err" || fail "$name: standard error does not say \"$text\""
    [ ! -s "$scratch/out" ] || fail "$name: it printed to standard output"
  else
    grep -qxF "$text" "$scratch/out" || fail "$name: standard output is not \"$text\""
  fi
  [ "$(crash_reports)" = 0 ] || fail "$name: it left a crash report: $(find "$HOME" -name 'RezovErizo_*')"
  echo "no_display_start_test: $name: status $status: $(cat "$scratch/err" "$scratch/out" | tr '\n' ' ')"
}

needs_display="needs a graphical display and has none (DISPLAY is not set)"
no_server="needs a graphical display and has none (cannot open display \"$dead_display\")"
#       name                        program     display  status text                                  arguments
run_row tessaly                     "$tessaly"  unset    1      "Tessaly Desktop $needs_display"
run_row tessaly_no_tray             "$tessaly"  unset    1      "Tessaly Desktop $needs_display"      --no-tray
run_row tessaly_help                "$tessaly"  unset    1      "Tessaly Desktop $needs_display"      --help
run_row tessaly_background          "$tessaly"  unset    1      "Tessaly Desktop $needs_display"      --background
run_row tessaly_selftest            "$tessaly"  unset    1      "Tessaly Desktop $needs_display"      --selftest 5
run_row tessaly_no_server           "$tessaly"  dead     1      "Tessaly Desktop $no_server"
run_row tessaly_version             "$tessaly"  unset    0      "Tessaly Desktop 1.0.0198"            --version
run_row ondrel                      "$ondrel"   unset    1      "Ondrel $needs_display"
run_row ondrel_no_server            "$ondrel"   dead     1      "Ondrel $no_server"

# Tilmet has no window: it starts, spawns its link child (Orskel beside it) and runs.
mkdir -p "$scratch/bin"
cp "$tilmet" "$scratch/bin/Tilmet"
cp "$orskel" "$scratch/bin/Orskel"
events="$XDG_CONFIG_HOME/RezovErizo/knob/knob_events.log"
env -u DISPLAY -u WAYLAND_DISPLAY "$scratch/bin/Tilmet" > "$scratch/out" 2> "$scratch/err" &
tilmet_pid=$!
own "$tilmet_pid"
started() { [ -f "$events" ] && grep -q 'helper started, build ' "$events" && grep -q 'child started (spawn 1)' "$events"; }
end=$((SECONDS + 120))
until started; do
  own_process_runs "$tilmet_pid" || fail "tilmet: it ended before it ran"
  [ "$SECONDS" -lt "$end" ] || fail "tilmet: it did not start within 120 s"
  sleep 0.1
done
own_process_runs "$tilmet_pid" || fail "tilmet: it ended after its start"
kill -TERM "$tilmet_pid"
status=0
wait "$tilmet_pid" || status=$?
own_process_forget "$tilmet_pid"
[ "$status" = 0 ] || fail "tilmet: status $status after SIGTERM"
orskel_runs() { pgrep -f "^$scratch/bin/Orskel" > /dev/null; }
end=$((SECONDS + 30))
while orskel_runs; do
  [ "$SECONDS" -lt "$end" ] || fail "tilmet: its Orskel outlived it by 30 s"
  sleep 0.1
done
[ "$(crash_reports)" = 0 ] || fail "tilmet: it left a crash report"
echo "no_display_start_test: tilmet: ran without a display and quit with status 0"
echo "no_display_start_test: ok"
