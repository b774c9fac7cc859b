#!/usr/bin/env bash
# Runs a command on the current X display with openbox managing its windows: minimising,
# restoring and focus are a window manager's work, which a bare Xvfb server has none of.
# openbox is stopped when the command ends; the command's exit status is this script's.
#
#   with_window_manager.sh COMMAND [ARGUMENTS...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: with_window_manager.sh COMMAND [ARGUMENTS...]" >&2; exit 2; }
[ -n "${DISPLAY:-}" ] || { echo "with_window_manager: no DISPLAY (run it under tools/with_xvfb.sh)" >&2; exit 2; }
command -v openbox > /dev/null || { echo "with_window_manager: openbox is not installed (tools/bootstrap.sh --tests)" >&2; exit 2; }

work=$(mktemp -d)
. "$(dirname "$0")/../../tools/own_processes.sh"
wm_pid=""
cleanup() {
  stop_pid "$wm_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Its own configuration folder, so no user's or earlier run's settings take part.
XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" openbox --sm-disable > "$work/openbox.log" 2>&1 &
wm_pid=$!
own "$wm_pid"
# The manager is in charge once it has named itself on the root window.
for _ in $(seq 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q "window id" && break
  kill -0 "$wm_pid" 2> /dev/null || { echo "with_window_manager: openbox ended" >&2; cat "$work/openbox.log" >&2; exit 1; }
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q "window id" \
  || { echo "with_window_manager: openbox did not take the display" >&2; cat "$work/openbox.log" >&2; exit 1; }

status=0
"$@" || status=$?
exit "$status"
