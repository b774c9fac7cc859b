#!/usr/bin/env bash
# Runs a command on an X server of its own: Xvfb on the first free display from 90 up,
# so runs side by side never meet, 1280x1024 at 24 bits. The server
# is stopped when the command ends, also when it fails, and so is anything the command
# left running; the command's exit status is this script's.
#
#   tools/with_xvfb.sh [--size WxH] COMMAND [ARGUMENTS...]
set -euo pipefail

size=1280x1024
if [ "${1:-}" = "--size" ]; then
  size="$2"
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: with_xvfb.sh [--size WxH] COMMAND [ARGUMENTS...]" >&2; exit 2; }
command -v Xvfb > /dev/null || { echo "with_xvfb: Xvfb is not installed (tools/bootstrap.sh)" >&2; exit 2; }

. "$(dirname "${BASH_SOURCE[0]}")/own_processes.sh"
work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  stop_pid "$xvfb_pid" 50
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
# A command of this script that fails unexpectedly says where, instead of ending the run
# without a word.
trap 'echo "with_xvfb: stopped at line $LINENO (status $?)" >&2' ERR

# Displays from 90 up: a JUCE program started without DISPLAY opens ":0.0", so a test
# server there would be met (and its end felt) by every such program running beside it.
# Xvfb reports the display once it is ready; one taken meanwhile by a run beside this one
# makes it exit, and the next number is tried.
display=""
for candidate in $(seq 90 189); do
  [ -e "/tmp/.X$candidate-lock" ] && continue
  rm -f "$work/display"
  mkfifo "$work/display"
  Xvfb ":$candidate" -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3> "$work/display" > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  own "$xvfb_pid"
  read -r -t 30 display < "$work/display" || true
  [ -n "$display" ] && break
  stop_pid "$xvfb_pid"
  xvfb_pid=""
done
if [ -z "$display" ]; then
  echo "with_xvfb: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
# No session bus or accessibility bus for the programs under test to look for.
export NO_AT_BRIDGE=1
# The command runs in a process group of its own: whatever it leaves behind (a web
# view's child that outlives its parent, holding the caller's output open) is stopped
# with the server.
setsid "$@" &
command_pid=$!
status=0
wait "$command_pid" || status=$?
# Right after its leader's end: a group that still has members keeps its id.
kill -TERM -- "-$command_pid" 2>/dev/null || true
for _ in $(seq 30); do kill -0 -- "-$command_pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL -- "-$command_pid" 2>/dev/null || true
exit "$status"
