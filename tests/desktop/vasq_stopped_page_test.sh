#!/usr/bin/env bash
# Tessaly Desktop on its Routing tab with noise playing, on a PulseAudio daemon of its own, while
# its web view's child (the program restarted with --juce-gtkwebkitfork-child) is stopped with
# SIGSTOP: once the page's pushes have filled the child's command channel, the host still answers
# a wizard's "status" on wizard.sock within 1 s. Two rows: the host quits on SIGTERM while the
# child is still stopped; or the host ends the stopped child, a new page comes up (and the host
# answers again), and then it quits. Either way it ends with status 0 within the quit bound,
# puts the default sink back and leaves no child behind. Runs on a display (tools/with_xvfb.sh).
#
#   vasq_stopped_page_test.sh TESSALY_DESKTOP
set -euo pipefail
app="$1"
for tool in pulseaudio pactl pacat python3; do
  command -v "$tool" > /dev/null || { echo "vasq_stopped_page_test: $tool is not installed (tools/bootstrap.sh --tests)" >&2; exit 2; }
done
scratch=$(mktemp -d)
daemon_pid=""
host_pid=""
. "$(dirname "$0")/../../tools/own_processes.sh"
cleanup() {
  # A stopped child takes no SIGTERM: let it go on before everything is ended.
  signal_own CONT "${own_process_order[@]}"
  kill_all_own
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "vasq_stopped_page_test: $*" >&2
  for log in "$scratch"/host.log "$scratch"/home/.config/RezovErizo/Vasq/host.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
. "$(dirname "$0")/private_pulse_home.sh"
start_private_pulse "$scratch"

settings_dir="$home/.config/RezovErizo/Vasq"
host_log="$settings_dir/host.log"
wizard_socket="$runtime/rezoverizo/wizard.sock"
tap_sink="tessaly_desktop_system_audio"
start_bound=180 # seconds; guards against a hang, far above a sanitizer build's start
quit_bound=60
page_bound=120

# The web view children of the host: pids of its children started with --juce-gtkwebkitfork-child.
children() {
  local pid
  for pid in $(pgrep -P "$host_pid" 2> /dev/null || true); do
    tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null | grep -q -- '--juce-gtkwebkitfork-child' && echo "$pid"
  done
  return 0
}
pages_ready() { [ -f "$host_log" ] && [ "$(grep -c 'page ready' "$host_log" || true)" -ge "$1" ]; }
# True when the command channel of one of the given children (the pipe its argv[2] names) is
# full: the channel's write end, opened through the host's descriptor of it, is not writable, so a
# writer that waits for room there waits until the child reads again.
channel_full() {
  python3 "$(dirname "$0")/../support/web_view_channel_full.py" "$host_pid" "$@"
}
# Asks the host for its status on the wizard channel; fails unless an answer comes within 1 s.
status_answered() {
  python3 - "$wizard_socket" << 'PY'
import socket, sys
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
    s.settimeout(1.0)
    try:
        s.connect(sys.argv[1])
        s.sendall(b'{"v":1,"id":"stopped-page","op":"status"}\n')
        reply = s.recv(65536)
    except OSError as e:
        sys.exit(f"no answer within 1 s ({e})")
if b'"ok":true' not in reply:
    sys.exit(f"unexpected answer {reply!r}")
PY
}
quit_host() { # ROW
  local quit_at=$SECONDS
  quit_host_by_term "$1"
  wait_for "$daemon_pid" 30 default_sink_is speakers || fail "$1: the default sink was not put back"
  echo "vasq_stopped_page_test: $1: quit in $((SECONDS - quit_at)) s"
}

# One row: the host on its Routing tab with noise playing, its web view children stopped once
# the page is up, the channel full and the wizard answered; then the row's own part.
run_row() {
  local row="$1"
  rm -rf "$settings_dir"
  mkdir -p "$settings_dir"
  printf '{"lastTab":"routing"}' > "$settings_dir/settings.json"
  VELKO_VASQ_DEBUG_LOG=1 "$app" --no-tray > "$scratch/host.log" 2>&1 &
  host_pid=$!
  own "$host_pid"
  wait_for "$host_pid" "$start_bound" default_sink_is "$tap_sink" || fail "$row: the host did not run within $start_bound s"
  pacat --raw --format=s16le --rate=48000 --channels=2 < /dev/urandom &
  local noise_pid=$!
  own "$noise_pid"
  wait_for "$host_pid" "$start_bound" pages_ready 1 || fail "$row: the page did not come up within $start_bound s"
  local stopped
  stopped=$(children)
  [ -n "$stopped" ] || fail "$row: the host has no web view child"
  # shellcheck disable=SC2086 # one pid a word
  own $stopped
  # shellcheck disable=SC2086
  signal_own STOP $stopped
  # shellcheck disable=SC2086
  wait_for "$host_pid" 60 channel_full $stopped || fail "$row: the page's pushes did not fill the stopped child's channel"
  status_answered || fail "$row: the host did not answer the wizard with its web view child stopped"
  "row_$row" "$stopped"
  quit_host "$row"
  stop_pid "$noise_pid" 20
  local pid
  for pid in $stopped; do
    own_process_runs "$pid" && fail "$row: the stopped web view child $pid outlived the host"
    own_process_forget "$pid"
  done
  host_pid=""
}

# SIGTERM while the child is still stopped.
row_quit_while_stopped() { :; }

# The host ends the stopped child and starts a new page, and answers throughout.
row_new_page() {
  local old="$1"
  wait_for "$host_pid" "$page_bound" pages_ready 2 || fail "new_page: no new page within $page_bound s of the stop"
  local pid
  for pid in $old; do
    ! own_process_runs "$pid" || fail "new_page: the stopped child $pid was not ended"
  done
  grep -qF "the web view's child ended: a new page is started" "$host_log" || fail "new_page: the host log does not say why"
  status_answered || fail "new_page: the host did not answer the wizard with its new page"
}

for row in quit_while_stopped new_page; do
  run_row "$row"
done
echo "vasq_stopped_page_test: ok"
