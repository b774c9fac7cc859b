#!/usr/bin/env bash
# Ondrel's close while its WebKit child is slow to quit: the child is stopped before the close,
# so it can leave only after the web view has given up waiting and sent it SIGTERM. Once that
# signal is pending the child is
#   slow:   let go, and leaves by its own exit;
#   killed: killed outright, so that it ends by a signal, not an exit.
# Ondrel must then end, with status 0, as after any close.
# Runs on a display (tools/with_xvfb.sh).
#
#   ondrel_webkit_child_test.sh ONDREL X_WINDOW_TOOL [slow|killed]
set -euo pipefail
ondrel="$1"
xtool="$2"
mode="${3:-slow}"
scratch=$(mktemp -d)
pid=""
child=""
cleanup() {
  [ -z "$child" ] || kill -CONT "$child" 2> /dev/null || true
  [ -z "$pid" ] || kill -9 "$pid" 2> /dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "ondrel_webkit_child_test: $*" >&2; [ -f "$scratch/ondrel.log" ] && tail -n 20 "$scratch/ondrel.log" >&2; exit 1; }
title="Velko Audio Wizard"
home="$scratch/home"
mkdir -p "$home" "$scratch/run"
chmod 700 "$scratch/run"
wait_for() { # CONDITION...: up to 120 s
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.1; done
  return 1
}
logged() { grep -aqF -- "$1" "$scratch/ondrel.log"; }
running() { kill -0 "$pid" 2> /dev/null && [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2> /dev/null)" != Z ]; }
webkit_child() { child=$(pgrep -P "$pid" -f -- "--juce-gtkwebkitfork-child" | head -n 1); [ -n "$child" ]; }
# SIGTERM (15) is among the child's pending signals.
terminate_pending() {
  local mask
  for mask in $(sed -n 's/^\(SigPnd\|ShdPnd\):[[:space:]]*//p' "/proc/$child/status" 2> /dev/null); do
    (( (16#$mask & 0x4000) != 0 )) && return 0
  done
  return 1
}

"$xtool" manage -
(
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
         XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$scratch/run"
  unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus"
  export REZOVERIZO_SERVICE_URL="http://127.0.0.1:9" REZOVERIZO_WIZARD_LOG_TO_STDERR=1
  exec "$ondrel"
) > /dev/null 2> "$scratch/ondrel.log" &
pid=$!
wait_for logged "I/AUDIO Main window created and visible" || fail "no window"
wait_for webkit_child || fail "no WebKit child"
# The child is stopped once the page has loaded and asked for the sign-in state: JUCE's view
# writes each answer to the child on the message thread and waits until the child has read it,
# so a child stopped in the middle of reading the page (some megabytes) would hold Ondrel's
# message thread, and a close with it, until the child went on.
wait_for logged "I/UI WebWizard: checkAuth" || fail "the page did not load"
kill -STOP "$child"

# The close button, pressed again while it is not heard (a window still settling in on a loaded
# machine).
for _ in $(seq 12); do
  "$xtool" close "$title" > /dev/null 2>&1 || true
  for _ in $(seq 100); do logged "I/STATE Quit requested" && break 2; sleep 0.1; done
done
logged "I/STATE Quit requested" || fail "the close was not heard"
wait_for terminate_pending || fail "the web view did not send its stopped child SIGTERM"
if [ "$mode" = killed ]; then kill -KILL "$child"; else kill -CONT "$child"; fi
child=""
wait_for eval '! running' || fail "Ondrel did not end once its WebKit child was $( [ "$mode" = killed ] && echo killed || echo let go)"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "Ondrel ended with $status"
echo "ondrel_webkit_child_test: Ondrel ended (status 0) after its WebKit child was $( [ "$mode" = killed ] && echo killed || echo slow to quit)"
