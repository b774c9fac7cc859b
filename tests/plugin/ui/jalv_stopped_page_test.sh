#!/usr/bin/env bash
# The plug-in's editor in jalv.gtk3 (tools/run_in_lv2_host.sh --ui, on a JACK server and an X
# server of its own) with noise playing, while its web view's child (JUCE's embedded helper,
# started with --juce-gtkwebkitfork-child) is stopped with SIGSTOP: once the page's pushes have
# filled the child's command channel, the editor ends the stopped child and a new page comes up
# and shows the plug-in's state; then jalv quits on SIGTERM, and the stopped child is gone. The
# home is signed in by the stand-in service and holds a calibration.
#
#   jalv_stopped_page_test.sh BUNDLES PROBE RUN_IN_LV2_HOST HOST_PRELOAD SCREENSHOT_DIR STANDIN_ACCOUNT
#                             MAKE_SAMPLE_CALIBRATION
# (run by itself with --while-running PROBE SCREENSHOT from the tool's --then)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ "${1:-}" != --while-running ]; then
  bundles="$1" probe="$2" tool="$3" preload="$4" shots="$5" standin="$6" sample="$7"
  mkdir -p "$shots"
  scratch=$(mktemp -d)
  standin_pid=""
  . "$here/../../../tools/own_processes.sh"
  trap 'exec 4>&- 2> /dev/null || true; [ -z "$standin_pid" ] || stop_pid "$standin_pid" 20; rm -rf "$scratch"' EXIT
  export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
         XDG_CACHE_HOME="$scratch/home/.cache" XDG_STATE_HOME="$scratch/home/.local/state" XDG_RUNTIME_DIR="$scratch/run"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # A signed-in home with a calibration: the page shows the plug-in's state (not the sign-in
  # screen), and the plug-in plays.
  calibration=$(/usr/bin/python3 "$sample" "$scratch/samples" --gain-db 0 --delay 0)
  mkfifo "$scratch/standin.in"
  "$standin" --calibration 0a1b2c3d-5a3e-4c1b-9d00-00000000c0de "$calibration" --email listener@example.com --sign-in \
    < "$scratch/standin.in" > "$scratch/standin.out" 2> "$scratch/standin.err" &
  standin_pid=$!
  own "$standin_pid"
  exec 4> "$scratch/standin.in"
  for _ in $(seq 300); do [ -s "$scratch/standin.out" ] && break; sleep 0.1; done
  [ -s "$scratch/standin.out" ] || { echo "jalv_stopped_page_test: the stand-in service did not start: $(cat "$scratch/standin.err")" >&2; exit 1; }
  REZOVERIZO_SERVICE_URL=$(head -n 1 "$scratch/standin.out")
  export REZOVERIZO_SERVICE_URL
  bash "$tool" --bundles "$bundles" --probe "$probe" --channels 2 --calibration "$calibration" --home "$HOME" \
    --ui "$shots/jalv_stopped_page_first.png" --host-preload "$preload" --then-quits \
    --then "bash '$here/jalv_stopped_page_test.sh' --while-running '$probe' '$shots/jalv_stopped_page_new.png'" 4>&-
  exit 0
fi

probe="$2" screenshot="$3"
host="$RUN_HOST_PID"
. "$here/../../../tools/own_processes.sh"
noise=""
cleanup() {
  signal_own CONT "${own_process_order[@]}"
  [ -z "$noise" ] || stop_pid "$noise" 20
}
trap cleanup EXIT
fail() { echo "jalv_stopped_page_test: $*" >&2; tail -n 20 "$RUN_HOST_LOG" >&2; exit 1; }
wait_for() { # SECONDS CONDITION...: while jalv runs
  local end=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" && return 0
    kill -0 "$host" 2> /dev/null || return 1
    sleep 0.2
  done
  return 1
}
children() {
  local pid
  for pid in $(pgrep -P "$host" 2> /dev/null || true); do
    tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null | grep -q -- '--juce-gtkwebkitfork-child' && echo "$pid"
  done
  return 0
}
# True when the command channel of one of the given children is full: its write end, opened
# through the host's descriptor of it, is not writable.
channel_full() {
  python3 "$here/../../support/web_view_channel_full.py" "$host" "$@"
}
new_child() { # OLD...: a child that is none of them
  local pid old
  for pid in $(children); do
    for old; do [ "$pid" = "$old" ] && continue 2; done
    return 0
  done
  return 1
}
# The page's connection badge is green (#30D158) once it shows a pushed state.
page_shows_state() {
  import -window root "$screenshot" 2> /dev/null || return 1
  [ "$(convert "$screenshot" -fill black +opaque "#30D158" -fill white -opaque "#30D158" -format "%[fx:mean>0]" info: 2> /dev/null)" = 1 ]
}

timeout -k 5 300 "$probe" --server "$JACK_DEFAULT_SERVER" --client velko --channels 2 --seconds 240 --settle 0 --level -12 \
  --signal noise > /dev/null 2>&1 &
noise=$!
own "$noise"
stopped=$(children)
[ -n "$stopped" ] || fail "jalv has no web view child"
# shellcheck disable=SC2086 # one pid a word
own $stopped
# shellcheck disable=SC2086
signal_own STOP $stopped
# shellcheck disable=SC2086
wait_for 60 channel_full $stopped || fail "the page's pushes did not fill the stopped child's channel"
echo "jalv_stopped_page_test: the stopped child's channel is full"
# shellcheck disable=SC2086
wait_for 120 new_child $stopped || fail "no new page within 120 s of the stop"
for pid in $stopped; do
  ! own_process_runs "$pid" || fail "the stopped child $pid was not ended"
  own_process_forget "$pid"
done
wait_for 120 page_shows_state || fail "the new page showed no state (last screenshot: $screenshot)"
echo "jalv_stopped_page_test: a new page shows the state; screenshot: $screenshot"
quit_at=$SECONDS
kill -TERM "$host"
wait_for 60 false || true
! kill -0 "$host" 2> /dev/null || fail "jalv ignored SIGTERM for 60 s"
echo "jalv_stopped_page_test: jalv quit in $((SECONDS - quit_at)) s"
