#!/usr/bin/env bash
# Tessaly Desktop's main window on a display, driven with xdotool: the first show follows the
# stored lastTab ("settings"), the Routing and Tessaly tabs are clicked, the Learn button opens
# the learn menu, "Other Params…" opens the MIDI learn window on its list, a click on Volume
# arms learn on a simulated MIDI input and Escape cancels it. Screenshots go to SHOTS.
# Runs on a display (tools/with_xvfb.sh).
#
#   vasq_window_test.sh TESSALY_DESKTOP SHOTS X_WINDOW_TOOL
set -euo pipefail
app="$1"
shots="$2"
xtool="$3"
mkdir -p "$shots"
scratch=$(mktemp -d)
. "$(dirname "$0")/../../tools/own_processes.sh"
cleanup() {
  kill_all_own
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "vasq_window_test: $*" >&2; tail -20 "$scratch/host.err" >&2 2> /dev/null; exit 1; }

home="$scratch/home"
runtime="$scratch/run"
settings_dir="$home/.config/RezovErizo/Vasq"
mkdir -p "$settings_dir" "$runtime"
chmod 700 "$runtime"
wait_for() { # CONDITION...: up to 120 s (a command, run again each time)
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.1; done
  return 1
}
log="$settings_dir/host.log"
logged() { grep -aqF -- "$1" "$log" 2> /dev/null; }
count() { grep -acF -- "$1" "$log" 2> /dev/null || true; }
geometry() { # WINDOW: "X Y W H" on the screen
  xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                           /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
}
shown() { xdotool search --onlyvisible --name "^$1\$" 2> /dev/null | head -n 1; }
is_shown() { [ -n "$(shown "$1")" ]; }
is_gone() { [ -z "$(shown "$1")" ]; }

"$xtool" manage -

cat > "$scratch/midi.json" << 'JSON'
{"devices": [{"id": "sim:1", "name": "Desk", "greeting": ["B0 07 40"]}]}
JSON
cat > "$settings_dir/settings.json" << 'JSON'
{"lastTab": "settings",
 "midi": {"mappings": [{"target": "volume", "type": "cc7", "channel": 1, "number": 7}]}}
JSON
(
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
         XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
  unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"
  export REZOVERIZO_SIMULATED_MIDI="$scratch/midi.json" VELKO_VASQ_DEBUG_LOG=1
  cd "$scratch"
  exec "$app" --no-tray
) > "$scratch/host.out" 2> "$scratch/host.err" &
host=$!
own "$host"

wait_for is_shown "Tessaly Desktop" || fail "no window"
window=$(shown "Tessaly Desktop")
wait_for logged "[midi] device opened: Desk [sim:1]" || fail "the MIDI input did not open: $(cat "$log")"
wait_for logged "[ui] tab settings" || fail "the first show was not on Settings: $(grep '\[ui\]' "$log")"
sleep 2 # the page paints
read -r wx wy ww wh < <(geometry "$window")
import -window root "$shots/window_settings.png"
echo "vasq_window_test: first show on Settings: $shots/window_settings.png"
[ "$(count "[ui] tab ")" = 1 ] || fail "more than one tab change: $(grep '\[ui\] tab' "$log")"

# The tabs: Routing is the second, Tessaly the first (32 px in, 56 px strip).
click() { xdotool mousemove "$(( wx + $1 ))" "$(( wy + $2 ))" click 1; }
click 160 28
wait_for logged "[ui] tab routing" || fail "the Routing tab did not select"
sleep 1
import -window root "$shots/window_routing.png"
echo "vasq_window_test: Routing: $shots/window_routing.png"
click 70 28
wait_for logged "[ui] tab tessaly" || fail "the Tessaly tab did not select"
click 70 28 # the current tab again: nothing
sleep 1
[ "$(count "[ui] tab tessaly")" = 1 ] || fail "a click on the current tab changed it again"
import -window root "$shots/window_tessaly.png"
echo "vasq_window_test: Tessaly: $shots/window_tessaly.png"

# The Learn button at the strip's right end opens the menu; the second item the learn window.
# Under the sanitizers the menu can take the keys before it has the keyboard; a person who
# sees nothing happen opens the menu again, and so does the test, three times at most.
learn_opened=0
for attempt in 1 2 3; do
  click $(( ww - 60 )) 28
  sleep 1
  if [ "$attempt" = 1 ]; then
    import -window root "$shots/learn_menu.png"
    echo "vasq_window_test: the learn menu: $shots/learn_menu.png"
  fi
  xdotool key Down Down Return
  for _ in $(seq 450); do is_shown "MIDI learn" && { learn_opened=1; break; }; sleep 0.1; done
  [ "$learn_opened" = 1 ] && break
  xdotool key Escape
  sleep 1
done
[ "$learn_opened" = 1 ] || fail "Other Params did not open the learn window"
sleep 1
import -window root "$shots/learn_choosing.png"
echo "vasq_window_test: the learn window's list: $shots/learn_choosing.png"
# Volume is the first row (below the 24 px margin and the title): a click arms learn on it.
learn=$(shown "MIDI learn")
read -r lx ly lw lh < <(geometry "$learn")
xdotool mousemove "$(( lx + 200 ))" "$(( ly + 96 ))" click 1
wait_for logged "[midi] learn armed: volume" || fail "a click on Volume did not arm learn: $(grep '\[midi\]' "$log")"
sleep 1
import -window root "$shots/learn_waiting.png"
echo "vasq_window_test: waiting for a control: $shots/learn_waiting.png"
xdotool windowfocus --sync "$learn" key Escape
wait_for logged "[midi] learn cancelled: volume" || fail "Escape did not cancel the learn"
wait_for is_gone "MIDI learn" || fail "the learn window stayed"

# Closing the window quits (--no-tray).
for _ in $(seq 50); do
  "$xtool" close "Tessaly Desktop" > /dev/null 2>&1 || true
  kill -0 "$host" 2> /dev/null || break
  sleep 0.2
done
wait "$host" || fail "the host ended with $?"
echo "vasq_window_test: ok"
