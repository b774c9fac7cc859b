#!/usr/bin/env bash
# Tessaly Desktop's road through its real window, taken as a person takes it: the host on an X
# server of its own (Xvfb) with a window manager (openbox) and an XEmbed system tray (trayer),
# on a sound server of its own in a scratch home, while another client (pacat) plays white
# noise to the default sink; the road moves by X input alone (xdotool clicks and keys on what
# the window draws) and measures each step on the screen or on the sinks' monitors:
#   every tab (a screenshot each); the Level meters (their green pixels while the noise plays,
#   and after it stopped); the latency the engine line shows the host adds (on PulseAudio held,
#   with the correction's reported latency, to the one measured between the tap's monitor and
#   the output's, then grown by the server
#   held up and back once the sound pauses, host.log naming the dropout with its length and what
#   the streams grew and gave back; and, at the start, the tap's mode and the output's layout);
#   the Enabled switch (off:
#   the dry sound on the output's monitor, the left channel no longer 6 dB under the right); a
#   routing cell (off: that channel silent); the hardware input added from a second source
#   (its device chosen and stored, noise played into that source heard on the output once its
#   cell is on); the output moved to a second sink (the sound heard there, corrected, and no
#   longer on the first) and back (the player's sound corrected on the first again, the second
#   silent); start at login on and off (the autostart entry appears, starting the program, and
#   goes); the tray icon (docked at 18 x 18 pixels or
#   more) clicked and its menu used
#   (Enabled, Show, Quit); after Quit the user's default sink is back; then started again with
#   no calibration (the engine line and host.log say the correction is silent and why), its
#   output moved to a 5.1 sink (host.log names its layout; the Routing matrix at the window's
#   first size), and quit by SIGTERM, the user's default back; then started a third time, on
#   that 5.1 output with a calibration of 4 of its channels, its "Bypass the correction" clicked
#   on and off and its "Correction: Enabled" off and on while seeded noise and sines play, each
#   state shot and held against host.log and settings.json, the output's monitor recorded
#   across the clicks and every channel judged sample by sample (tests/desktop/switch_take.py:
#   no silent stretch, no step beyond the crossfade's own, no old sound, in bypass the
#   channels in step, in correction the uncovered ones in step with the dry route).
# It prints one line per step with its measured figure and saves a numbered screenshot of
# every screen (in the build folder's screenshots/desktop_in_window/<run>/).
#
# Two runs: the build folder's program on a private PulseAudio daemon, then a `cmake
# --install` prefix's program, started from its desktop entry's Exec line, on a private
# PipeWire with WirePlumber and pipewire-pulse under dbus-run-session.
#
#   tools/desktop_in_window.sh [--build DIR] [--runs pulse,pipewire]
#
# --build DIR: take the programs from the build folder DIR instead of building build/release
#   (the install run needs every installed target built there).
# --runs: the runs to take (default both).
# Everything goes to scratch folders removed at exit, never the user's own; safe to run again.
set -euo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }

build=""
runs="pulse,pipewire"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || { echo "desktop_in_window: --build needs a folder" >&2; exit 2; }; build=$(absolute "$2"); shift ;;
    --runs) [ $# -ge 2 ] || { echo "desktop_in_window: --runs needs a list" >&2; exit 2; }; runs="$2"; shift ;;
    *) echo "usage: tools/desktop_in_window.sh [--build DIR] [--runs pulse,pipewire]" >&2; exit 2 ;;
  esac
  shift
done
cd "$(dirname "$self")/.."

if [ -z "${DESKTOP_IN_WINDOW_ON_OWN_DISPLAY:-}" ]; then
  if [ -z "$build" ]; then
    ./tools/bootstrap.sh --tests
    build="$PWD/build/release"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DREZOVERIZO_BUILD_TESTS=OFF
    cmake --build "$build" --target tessaly_desktop ondrel rezoverizo_launchctl tilmet orskel velko_pellisk_lv2
  fi
  DESKTOP_IN_WINDOW_ON_OWN_DISPLAY=1 exec ./tools/with_xvfb.sh "$self" --build "$build" --runs "$runs"
fi
unset DESKTOP_IN_WINDOW_ON_OWN_DISPLAY

for tool in pulseaudio pipewire wireplumber pipewire-pulse dbus-run-session pactl pacat parec xdotool xwininfo import convert openbox trayer; do
  command -v "$tool" > /dev/null || { echo "desktop_in_window: $tool is not installed (tools/bootstrap.sh --tests)" >&2; exit 2; }
done
[ -x "$build/src/desktop/app/tessaly-desktop" ] || { echo "desktop_in_window: $build has no tessaly-desktop" >&2; exit 2; }
noise_tool="$PWD/tools/desktop_host_noise.py"
shots_root="$build/screenshots/desktop_in_window"
rm -rf "$shots_root"
mkdir -p "$shots_root"

scratch=$(mktemp -d)
. tools/own_processes.sh
stop_all() { stop_all_own 50; }
cleanup() { stop_all; rm -rf "$scratch"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
run=""
fail() {
  echo "desktop_in_window: $run: $*" >&2
  # Where each stream plays, and the server's default, as the server sees them now.
  if [ -n "$run" ] && pactl info > /dev/null 2>&1; then
    echo "--- the server: default sink $(pactl get-default-sink 2> /dev/null); sinks and streams:" >&2
    pactl list short sinks 2> /dev/null | awk '{ print "sink " $1 " " $2 }' >&2 || true
    pactl list sink-inputs 2> /dev/null | grep -E '^Sink Input|^\s*Sink:|application.name|node.target|target.object|Corked' >&2 || true
    pactl list short sources 2> /dev/null | awk '{ print "source " $1 " " $2 " " $NF }' >&2 || true
    pactl list source-outputs 2> /dev/null | grep -E '^Source Output|^\s*Source:|application.name|media.name|node.target|target.object|Corked' >&2 || true
  fi
  for log in "$scratch/$run"/*.log "$scratch/$run/home/.config/RezovErizo/Vasq/host.log"; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n "$(case "$log" in */host.log) echo 50 ;; *) echo 20 ;; esac)" "$log" >&2; }
  done
  exit 1
}
say() { echo "desktop_in_window: $run: $*"; }
# A command of the road that fails unexpectedly (the window gone, a tool refused) ends the run
# with the logs, as a failed check does.
# Before a run has begun (setting up the display, the window manager, the servers) it says so
# with the line, instead of ending without a word.
trap 'status=$?; trap - ERR; [ -n "$run" ] || { echo "desktop_in_window: stopped at line $LINENO before a run began (status $status)" >&2; exit "$status"; }; fail "stopped at line $LINENO (status $status; the host $(kill -0 "${host_pid:-0}" 2> /dev/null && echo runs || echo "is gone"))"' ERR
set -E
# Polls a condition (a command, run again each time); the bound of 120 s only guards a hang.
wait_for() { for _ in $(seq 1200); do "$@" && return 0; sleep 0.1; done; return 1; }

# ---- What the window draws.
# COMMAND...: the windows it lists, once a listing ran through. xdotool search and xwininfo -tree
# walk the window tree one window at a time; a window that goes during the walk (a menu closing,
# the window closed to the tray) stops them with an X error (BadWindow on X_QueryTree) and a list
# cut short, which would read as "not there". Such a listing is taken again and its complaint goes
# to the run's log, not the terminal. The command's own status is kept (xdotool search: 1 when it
# found nothing).
listing() {
  local out status err="$scratch/listing.err"
  for _ in $(seq 50); do
    status=0
    out=$("$@" 2> "$err") || status=$?
    if ! grep -q '^X Error' "$err"; then
      cat "$err" >&2
      [ -z "$out" ] || printf '%s\n' "$out"
      return "$status"
    fi
    cat "$err" >> "$scratch/listing.log"
  done
  echo "desktop_in_window: the windows could not be listed: $*" >&2
  return 2
}
window=""
find_window() { window=$(listing xdotool search --onlyvisible --name '^Tessaly Desktop$' 2> /dev/null | head -n 1); [ -n "$window" ]; }
window_gone() { local found; found=$(listing xdotool search --onlyvisible --name '^Tessaly Desktop$') || [ $? = 1 ]; [ -z "$found" ]; }
# NAME: a numbered screenshot of the whole screen (the next number of the run); prints its path.
shoot() {
  local file
  file="$shots/$(printf '%02d' $(( $(find "$shots" -name '*.png' | wc -l) + 1 )))_$1.png"
  import -window root "$file"
  echo "$file"
}
# The window's client area on the screen: X Y W H.
client_area() {
  xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                                /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
}
# X Y: a click at that point of the window's client area.
click_at() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
# The tab strip's tabs (56 px high, from x = 32, each its label's width and 32, 8 apart).
tab_x() { case "$1" in 0) echo 75 ;; 1) echo 170 ;; 2) echo 268 ;; esac; }
# COLOUR [SHOT]: pixels of that colour in the client area (a new shot unless given).
colour_pixels() {
  local x y w h file="${2:-$scratch/$run/now.png}"
  read -r x y w h < <(client_area)
  [ -n "${2:-}" ] || import -window root "$file"
  convert "$file" -crop "${w}x${h}+${x}+${y}" +repage -fuzz 8% -fill "#ff00ff" -opaque "$1" -fill black +opaque "#ff00ff" \
    -fill white -opaque "#ff00ff" -colorspace Gray -format "%[fx:round(mean*w*h)]" info:
}
# The page below the tab strip is drawn: the pages are dark, a web view still loading is one
# plain light colour all over; its mean grey level (0 black, 1 white) is in $spread.
spread=0
drawn() {
  local x y w h
  sleep 0.3
  read -r x y w h < <(client_area)
  import -window root "$scratch/$run/drawn.png"
  spread=$(convert "$scratch/$run/drawn.png" -crop "${w}x$((h - 60))+${x}+$((y + 60))" +repage -colorspace Gray \
    -format "%[fx:mean]" info:)
  awk -v s="$spread" 'BEGIN { exit !(s < 0.4) }'
}
# SHOT: the page's check boxes as drawn in it, one line each, "X Y on" or "X Y off" (X Y the box's
# centre in the client area), top to bottom and a row left to right: a box is a solid square of
# 6 to 16 pixels, ticked the accent blue with its white tick, not ticked white in a grey frame
# (text is never that solid).
checkboxes() {
  local x y w h
  read -r x y w h < <(client_area)
  convert "$1" -crop "${w}x${h}+${x}+${y}" +repage -depth 8 rgb:- | /usr/bin/python3 -c '
import sys, numpy as np
from scipy import ndimage
w, h = int(sys.argv[1]), int(sys.argv[2])
image = np.frombuffer(sys.stdin.buffer.read(), np.uint8)[: w * h * 3].reshape(h, w, 3).astype(int)
r, g, b = image[..., 0], image[..., 1], image[..., 2]
blue = (abs(r - 0x35) < 24) & (abs(g - 0x84) < 24) & (abs(b - 0xE4) < 24)
light = (b >= 0xC0) & (b >= r) & (b >= g)  # the blue, the tick, their blend, and white
labels, _ = ndimage.label(light)
boxes = []
for index, found in enumerate(ndimage.find_objects(labels)):
    ys, xs = found
    bh, bw = ys.stop - ys.start, xs.stop - xs.start
    part = labels[found] == index + 1
    if 6 <= bh <= 16 and 6 <= bw <= 16 and abs(bh - bw) <= 2 and part.mean() > 0.8:
        ticked = (blue[found] & part).sum() > 0.3 * part.sum()
        boxes.append(((ys.start + ys.stop) // 2, (xs.start + xs.stop) // 2, ticked))
for y, x, ticked in sorted(boxes, key=lambda box: (box[0] // 8, box[1])):
    print(x, y, "on" if ticked else "off")' "$w" "$h"
}
# The Tessaly tab's engine editor is drawn: dark, with its blue Sign In button (the content's
# dark background shows before the editor's web view, which is light until its page loads).
blue=0
editor_drawn() { drawn && blue=$(colour_pixels "#0A84FF" "$scratch/$run/drawn.png") && [ "$blue" -gt 1500 ]; }
# The page has keyboard focus at its heading; then TAB presses reach the control in that
# place of the page's order (the hidden view's controls are skipped).
# The page is first scrolled back to its top with the mouse wheel, as a person would, until
# its left column (labels, no meters) is still between two looks.
left_column() {
  local x y w h
  read -r x y w h < <(client_area)
  import -window root "$scratch/$run/column.png"
  convert "$scratch/$run/column.png" -crop "200x$((h - 60))+${x}+$((y + 60))" +repage -format "%#" info:
}
page_still() { local a b; a=$(left_column); sleep 0.2; b=$(left_column); [ "$a" = "$b" ]; }
focus_heading() {
  xdotool mousemove --window "$window" 600 400 click --repeat 12 --delay 20 4
  wait_for page_still || fail "the page did not stop scrolling"
  click_at 60 92
}
tab_to() { # N: focus the N-th control after the heading
  focus_heading
  xdotool key --delay 40 --repeat "$1" Tab
}

# ---- What the sinks carry: per channel level in dBFS of a second on a monitor.
levels() { # MONITOR: "LEFT RIGHT" in dBFS
  timeout 10 parec -d "$1" --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 2> /dev/null \
    | /usr/bin/python3 -c '
import sys, numpy as np
need = 48000 * 2 * 4 * 3 // 2
data = b""
while len(data) < need:
    piece = sys.stdin.buffer.read(need - len(data))
    if not piece: break
    data += piece
x = np.frombuffer(data[: len(data) // 8 * 8], dtype="<f4").reshape(-1, 2)[24000:]
rms = np.sqrt(np.mean(x.astype(np.float64) ** 2, axis=0)) if len(x) else np.zeros(2)
print(" ".join("%.1f" % (20 * np.log10(max(v, 1e-9))) for v in rms))' || true
}
# MONITOR CONDITION: waits until the levels on the monitor meet the awk condition on L and R;
# the last levels are in $last_levels.
last_levels=""
levels_until() {
  local monitor="$1" condition="$2"
  for _ in $(seq 40); do
    last_levels=$(levels "$monitor")
    [ -n "$last_levels" ] && awk -v l="${last_levels% *}" -v r="${last_levels#* }" "BEGIN { exit !($condition) }" && return 0
  done
  return 1
}

# ---- A sound server of the run's own.
start_pulse() {
  local socket="$runtime/pulse/native"
  mkdir -p "$runtime/pulse"
  cat > "$dir/daemon.pa" << EOF
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 format=float32le channels=2 channel_map=front-left,front-right sink_properties='device.description="Speakers"'
load-module module-null-sink sink_name=second rate=48000 format=float32le channels=2 channel_map=front-left,front-right sink_properties='device.description="Second"'
load-module module-null-sink sink_name=micfeed rate=48000 format=float32le channels=2 channel_map=front-left,front-right sink_properties='device.description="Mic feed"'
load-module module-remap-source master=micfeed.monitor source_name=mic source_properties='device.description="Mic"'
set-default-sink speakers
EOF
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$dir/daemon.log" -F "$dir/daemon.pa" &
  pulse_pid=$!
  own "$pulse_pid"
}
start_pipewire() {
  # One session bus for the three, gone with them: pipewire, then its session manager and the
  # PulseAudio protocol server; the sinks as a PulseAudio client makes them.
  cat > "$dir/pipewire.sh" << 'EOF'
#!/usr/bin/env bash
pipewire > "$1/pipewire.log" 2>&1 &
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
wireplumber > "$1/wireplumber.log" 2>&1 &
pipewire-pulse > "$1/pipewire-pulse.log" 2>&1 &
wait
EOF
  chmod +x "$dir/pipewire.sh"
  dbus-run-session -- "$dir/pipewire.sh" "$dir" > "$dir/dbus.log" 2>&1 &
  own $!
  wait_for pactl info > /dev/null 2>&1 || fail "pipewire-pulse did not answer"
  for sink in "speakers Speakers" "second Second" "micfeed Mic_feed"; do
    set -- $sink
    pactl load-module module-null-sink sink_name="$1" rate=48000 channels=2 channel_map=front-left,front-right \
      sink_properties=device.description="$2" > /dev/null || fail "no null sink $1"
  done
  pactl load-module module-remap-source master=micfeed.monitor source_name=mic source_properties=device.description=Mic > /dev/null \
    || fail "no remap source"
  wait_for sink_known micfeed || fail "the sinks did not appear"
  pactl set-default-sink speakers
}
sink_known() { pactl list short sinks 2> /dev/null | awk '{ print $2 }' | grep -qx "$1"; }
default_sink_is() { [ "$(pactl get-default-sink 2> /dev/null)" = "$1" ]; }

# ---- One run: SERVER (pulse or pipewire) and PROGRAM (how the host is started).
road() {
  run="$1"
  local server="$2" program="$3"
  dir="$scratch/$run"
  shots="$shots_root/$run"
  mkdir -p "$dir" "$shots"
  home="$dir/home"
  runtime="$dir/run"
  mkdir -p "$home" "$runtime"
  chmod 700 "$runtime"
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
         XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
  unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS PULSE_RUNTIME_PATH PULSE_COOKIE
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9" \
         REZOVERIZO_VASQ_VERSION_URL="http://127.0.0.1:9/vasq-version.json" VELKO_VASQ_DEBUG_LOG=1
  export PULSE_SERVER="unix:$runtime/pulse/native"
  local log="$home/.config/RezovErizo/Vasq/host.log"
  logged() { grep -aqF -- "$1" "$log" 2> /dev/null; }

  "start_$server"
  wait_for default_sink_is speakers || fail "the server's default sink is not \"speakers\""
  say "$server: sinks speakers (the default), second and micfeed, whose monitor the source \"mic\" remaps"
  local calibrations="$home/Documents/RezovErizo/Calibrations"
  /usr/bin/python3 tools/make_sample_calibration.py "$calibrations" --gain-db -6 --delay 24 --dry-channel 2 > /dev/null
  XDG_CONFIG_HOME="$dir/openbox" openbox --sm-disable > "$dir/openbox.log" 2>&1 &
  own $!
  wait_for bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q "window id"' || fail "openbox did not start"
  trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 28 --expand false \
    --transparent false --tint 0x333333 > "$dir/trayer.log" 2>&1 &
  own $!

  # The host, as the run starts it.
  "$program" > "$dir/host.out.log" 2>&1 &
  host_pid=$!
  own "$host_pid"
  wait_for find_window || fail "no window"
  wait_for default_sink_is tessaly_desktop_system_audio || fail "the host did not make its system-audio sink the default"
  # host.log says how the tap is read and what the output is.
  wait_for logged "[engine] system audio: the tap is copied (on the output's clock); the output has 2 channels, layout front-left,front-right" \
    || fail "host.log does not name the tap's mode and the output's layout"
  say "the host ($host_pid) shows its window and made its system-audio sink the default"
  # Maximised as a person does it, with a double click on its title bar (openbox's), so that
  # the whole routing view is on screen: once openbox has framed it (on a busy machine the
  # window can show before its title bar does, and a click above it lands on the desktop).
  framed() { xprop -id "$window" _NET_FRAME_EXTENTS 2> /dev/null | grep -Eq '= [0-9]+, [0-9]+, [1-9]'; }
  wait_for framed || fail "openbox did not frame the window"
  local cx cy cw ch
  read -r cx cy cw ch < <(client_area)
  # A machine busy enough to hold xdotool back between the two clicks past openbox's double-click
  # time makes them two single clicks: as a person would, the road double-clicks again, on the
  # title bar where it is now, but only while openbox has not taken the window as maximised (its
  # _NET_WM_STATE), since another double click on a maximised window gives its size back, and
  # only where openbox offers to maximise it (a window of a fixed size is not; the offer follows
  # the size limits the host gives its window, which may come a moment late on a busy machine).
  # The host may then take a long while to lay itself out at its size.
  # A window openbox has already made wide is taken as maximised too: this window does not show
  # openbox's maximised state at all, and a double click on a wide window would give the size back.
  maximised() { xprop -id "$window" _NET_WM_STATE 2> /dev/null | grep -q _NET_WM_STATE_MAXIMIZED_HORZ; }
  maximisable() { xprop -id "$window" _NET_WM_ALLOWED_ACTIONS 2> /dev/null | grep -q _NET_WM_ACTION_MAXIMIZE_HORZ; }
  # The offer can come many seconds late on a loaded machine (seen: none within 5 s).
  maximisable_soon() { for _ in $(seq 600); do maximisable && return 0; sleep 0.1; done; return 1; }
  wide() { read -r cx cy cw ch < <(client_area); [ "$cw" -gt 1000 ]; }
  grown() { maximised || wide; }
  grown_soon() { for _ in $(seq 50); do grown && return 0; sleep 0.1; done; return 1; }
  local attempt
  for attempt in 1 2 3 4 5 6; do
    grown && break
    maximisable_soon || break
    read -r cx cy cw ch < <(client_area)
    xdotool mousemove "$((cx + 300))" "$((cy - 8))" click --repeat 2 --delay 60 1
    grown_soon && break
  done
  if ! wait_for wide; then
    shoot "not_maximised" > /dev/null
    fail "the window's content stayed ${cw}x${ch} after double clicks on its title bar ($(
      maximised && echo "openbox took it as maximised" || echo "openbox did not take it as maximised");
      openbox offers: $(xprop -id "$window" _NET_WM_ALLOWED_ACTIONS 2> /dev/null | sed 's/.*= //');
      its size hints: $(xprop -id "$window" WM_NORMAL_HINTS 2> /dev/null | grep -E 'minimum|maximum' | tr -s ' \n' ' '))"
  fi
  say "the window's content is ${cw}x${ch}$(maximised && echo ", maximised")"
  /usr/bin/python3 "$noise_tool" play | pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
    --latency-msec=30 --client-name="noise player" > "$dir/player.log" 2>&1 &
  local player=$!
  own "$player"

  # Every tab.
  local tab name before after
  for tab in 0 1 2; do
    name=$(case $tab in 0) echo tessaly ;; 1) echo routing ;; 2) echo settings ;; esac)
    click_at "$(tab_x $tab)" 28
    wait_for logged "[ui] tab $name" || fail "the $name tab was not chosen"
    # A web view that has not drawn its page yet is one plain light colour.
    if [ "$tab" = 0 ]; then wait_for editor_drawn || fail "the engine editor was never drawn (mean grey $spread, $blue blue pixels)"
    else wait_for drawn || fail "the $name tab's page was never drawn (mean grey $spread)"; fi
    say "tab $name: drawn (mean grey $spread): $(shoot "tab_$name")"
  done
  # The page follows the tabs: on Settings its start-at-login switch, on Routing its matrix.
  # (Settings view shown: the routing view's Level bars are gone.)

  # The meters: green Level bars while the noise plays, and none once it stopped.
  click_at "$(tab_x 1)" 28
  wait_for logged "[engine] start ok" || fail "the engine did not start"
  local dot=0 moving=0
  sleep 1
  moving_green() { moving=$(colour_pixels "#30D158"); [ "$moving" -gt 120 ]; }
  wait_for moving_green || fail "the Level bars stayed empty while the noise plays ($moving green pixels)"
  say "meters while the noise plays: $moving green pixels (the Level bars and the engine's dot): $(shoot meters_playing)"
  stop_pid "$player"
  still_green() { dot=$(colour_pixels "#30D158"); [ "$dot" -lt 100 ]; }
  wait_for still_green || fail "the Level bars did not fall when the noise stopped ($dot green pixels)"
  say "meters after the noise stopped: $dot green pixels (the engine's dot): $(shoot meters_stopped)"
  /usr/bin/python3 "$noise_tool" play | pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
    --latency-msec=30 --client-name="noise player" > "$dir/player.log" 2>&1 &
  player=$!
  own "$player"

  # The correction on the output: the left channel 6 dB under the right.
  levels_until speakers.monitor 'l - r < -5 && l - r > -7 && r > -40' || fail "the output does not carry the corrected noise ($last_levels)"
  say "output with the correction: left $(echo $last_levels | cut -d' ' -f1) dBFS, right $(echo $last_levels | cut -d' ' -f2) dBFS"
  # The latency the window's engine line shows the host adds, and the correction's reported
  # latency more: on PulseAudio, together, against the one measured between the tap's monitor
  # and the output's (two record streams placed by the server's latency reports) on the right
  # channel, which carries no correction of its own but the calibration's latency budget
  # (the reported latency), within 5 ms. pipewire-pulse's reports leave the graph's cycles
  # out, so on PipeWire the figure is only shown (bench/desktop_host_compare.sh holds it to the
  # path measured sample for sample).
  local shown="" correction="" lag measured
  shows_latency() {
    shown=$(grep -a "latency: the host adds" "$log" 2> /dev/null | tail -n 1 | sed -n 's/.*the host adds \([0-9.-]*\) ms.*/\1/p')
    correction=$(grep -a "latency: the host adds" "$log" 2> /dev/null | tail -n 1 | sed -n 's/.*the correction \([0-9.-]*\) ms more.*/\1/p')
    [ -n "$shown" ]
  }
  wait_for shows_latency || fail "the host never told the latency it adds"
  if [ "$server" = pulse ]; then
    # A busy machine can make the host grow its buffers while the latency is measured; the
    # figures are then of two paths. The measurement counts only when every figure the window
    # showed meanwhile stayed within 5 ms, and is taken again otherwise (three times at most).
    local attempt seen before moved attempts=""
    for attempt in 1 2 3; do
      before=$(grep -ac "latency: the host adds" "$log")
      lag=$(/usr/bin/python3 "$noise_tool" latency tessaly_desktop_system_audio.monitor speakers.monitor 2> "$dir/latency.log") \
        || fail "the latency was not measured: $(tail -n 1 "$dir/latency.log")"
      shows_latency
      measured=$(sed -n 's/.*latency_ms=\([0-9.]*\).*/\1/p' <<< "$lag")
      seen=$(grep -a "latency: the host adds" "$log" | tail -n +"$before" | sed -n 's/.*the host adds \([0-9.-]*\) ms.*/\1/p' | tr '\n' ' ')
      attempts+="; attempt $attempt: shown $seen, measured $measured"
      moved=$(awk -v list="$seen" 'BEGIN { n = split (list, v, " "); lo = v[1]; hi = v[1]
        for (i = 2; i <= n; ++i) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
        print (hi - lo > 5) ? "yes" : "no" }')
      [ "$moved" = yes ] || break
    done
    [ "$moved" = no ] || fail "the latency the window shows kept moving while it was measured$attempts"
    awk -v s="$shown" -v c="${correction:-0}" -v m="$measured" 'BEGIN { d = s + c - m; exit !(m != "" && d >= -5 && d <= 5) }' \
      || fail "the window shows $shown ms added and the correction $correction ms more, but $measured ms were measured ($lag$attempts)"
    say "latency: the window's engine line shows $shown ms added and the correction $correction ms more, measured $measured ms ($lag; attempt $attempt): $(shoot latency)"
    # A dropout and the way back down: the whole server held up for a fifth of a second, as a
    # machine busy enough to starve it does. The host grows its buffers, and the window shows
    # more added; once half a minute has passed with no dropout, a pause in the sound gives the
    # buffers back unheard, and the window shows what it showed before.
    local base="$shown"
    signal_own STOP "$pulse_pid"; sleep 0.2; signal_own CONT "$pulse_pid"
    shows_more() { shows_latency && awk -v s="$shown" -v b="$base" 'BEGIN { exit !(s >= b + 5) }'; }
    wait_for shows_more || fail "the window still shows $shown ms added after the server was held up (before: $base ms)"
    sleep 3; shows_latency
    say "the server held up 200 ms: the window shows $shown ms added (before: $base ms): $(shoot latency_grown)"
    # host.log counts the dropout with its length and says what the streams grew.
    wait_for logged "[engine] dropout: the sound broke " || fail "host.log names no dropout after the server was held up"
    wait_for logged "[engine] latency: the streams hold " || fail "host.log does not say what the streams grew after the dropout"
    say "host.log: $(grep -aF "[engine] dropout: the sound broke " "$log" | tail -n 1 | cut -d' ' -f3-)"
    say "host.log: $(grep -aF "[engine] latency: the streams hold " "$log" | tail -n 1 | cut -d' ' -f3-)"
    stop_pid "$player"
    shows_back() { shows_latency && awk -v s="$shown" -v b="$base" 'BEGIN { exit !(s <= b + 2) }'; }
    wait_for shows_back || wait_for shows_back || fail "the window still shows $shown ms added two minutes into the silence (before the hold: $base ms)"
    say "the sound paused after the quiet spell: the window shows $shown ms added again: $(shoot latency_back)"
    wait_for logged "[engine] latency: the streams are back to what they held at their start" \
      || fail "host.log does not say the streams gave back what they grew"
    /usr/bin/python3 "$noise_tool" play | pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
      --latency-msec=30 --client-name="noise player" > "$dir/player.log" 2>&1 &
    player=$!
    own "$player"
  else
    say "latency: the window's engine line shows $shown ms added: $(shoot latency)"
  fi
  # The Enabled switch, clicked off: the dry sound.
  click_at 174 160
  wait_for logged "[engine] Vasq disabled (system audio straight through)" || fail "the Enabled switch did not reach the host"
  levels_until speakers.monitor 'l - r > -1 && l - r < 1 && r > -40' || fail "the output is not dry with the switch off ($last_levels)"
  say "Enabled off: the dry sound, left $(echo $last_levels | cut -d' ' -f1) dBFS, right $(echo $last_levels | cut -d' ' -f2) dBFS: $(shoot enabled_off)"
  click_at 174 160
  wait_for logged "[engine] Vasq enabled" || fail "the Enabled switch did not switch back on"

  # A routing cell: "System 1 to 1" off, the output's left channel silent.
  tab_to 11
  xdotool key space
  levels_until speakers.monitor 'l < -90 && r > -40' || fail "the left channel still sounds with its cell off ($last_levels)"
  say "cell System 1 to 1 off: left $(echo $last_levels | cut -d' ' -f1) dBFS, right $(echo $last_levels | cut -d' ' -f2) dBFS: $(shoot cell_off)"
  tab_to 11
  xdotool key space
  levels_until speakers.monitor 'l > -40 && r > -40' || fail "the left channel did not come back ($last_levels)"

  # A hardware input from the second source ("mic"): added, its device chosen in the row's
  # list (stored in settings.json), then removed again.
  tab_to 7
  xdotool key space
  added() { grep -aq '"id": "hw"' "$home/.config/RezovErizo/Vasq/settings.json" 2> /dev/null; }
  wait_for added || fail "Add source added no hardware row"
  tab_to 8
  xdotool type --delay 80 "Mic"
  chosen() { grep -aq '"deviceId": "mic"' "$home/.config/RezovErizo/Vasq/settings.json" 2> /dev/null; }
  wait_for chosen || fail "the hardware row did not take the device \"mic\": $(grep -a '"hw"' "$home/.config/RezovErizo/Vasq/settings.json")"
  say "hardware input added, its device \"mic\" stored: $(shoot hardware_input)"
  # Its sound at the output: the system's player stopped, noise played into the sink whose
  # monitor "mic" remaps, and the cell "Mic 1 to 1" switched on (after the system rows' four).
  stop_pid "$player"
  levels_until speakers.monitor 'l < -90 && r < -90' || fail "the output still sounds with the player stopped ($last_levels)"
  /usr/bin/python3 "$noise_tool" play | pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
    --latency-msec=30 --device=micfeed --client-name="mic feed" > "$dir/feed.log" 2>&1 &
  local feed=$!
  own "$feed"
  levels_until speakers.monitor 'l < -90 && r < -90' || fail "the hardware input sounds before it is routed ($last_levels)"
  tab_to 19
  xdotool key space
  levels_until speakers.monitor 'l > -40 && r < -90' || fail "the hardware input's noise does not reach the output's left channel ($last_levels)"
  say "hardware input routed to 1: left $(echo $last_levels | cut -d' ' -f1) dBFS, right $(echo $last_levels | cut -d' ' -f2) dBFS: $(shoot hardware_input_routed)"
  stop_pid "$feed"
  /usr/bin/python3 "$noise_tool" play | pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
    --latency-msec=30 --client-name="noise player" > "$dir/player.log" 2>&1 &
  player=$!
  own "$player"
  tab_to 10
  xdotool key space
  removed() { ! added; }
  wait_for removed || fail "the hardware row's Remove left it"

  # The output moved to the second sink (the rest of the road listens there).
  tab_to 8
  xdotool type --delay 80 "Second"
  levels_until second.monitor 'l - r < -5 && l - r > -7 && r > -40' || fail "the second sink does not carry the corrected sound ($last_levels)"
  say "output on \"second\": left $(echo $last_levels | cut -d' ' -f1) dBFS, right $(echo $last_levels | cut -d' ' -f2) dBFS: $(shoot output_second)"
  levels_until speakers.monitor 'l < -90 && r < -90' || fail "speakers still sound with the output on second ($last_levels)"
  say "speakers with the output on \"second\": left $(echo $last_levels | cut -d' ' -f1) dBFS, right $(echo $last_levels | cut -d' ' -f2) dBFS"
  # And back to the speakers: the player's stream is the host's again, corrected there, and
  # nothing plays on the second sink past the host.
  tab_to 8
  xdotool type --delay 80 "Speakers"
  levels_until speakers.monitor 'l - r < -5 && l - r > -7 && r > -40' || fail "the output moved back does not carry the corrected sound ($last_levels)"
  say "output back on \"speakers\": left $(echo $last_levels | cut -d' ' -f1) dBFS, right $(echo $last_levels | cut -d' ' -f2) dBFS: $(shoot output_back)"
  levels_until second.monitor 'l < -90 && r < -90' || fail "the second sink still sounds with the output moved back ($last_levels)"
  say "second with the output back on \"speakers\": left $(echo $last_levels | cut -d' ' -f1) dBFS, right $(echo $last_levels | cut -d' ' -f2) dBFS"

  # Start at login, on and off, in the Settings view.
  local entry="$home/.config/autostart/com.rezoverizo.vasq.desktop"
  click_at "$(tab_x 2)" 28
  wait_for logged "[ui] tab settings" || fail "no Settings tab"
  tab_to 4
  xdotool key space
  # On once the host has read its entry back as installed (settings.json says so) and the
  # entry is there, starting the program that runs.
  stored_on() { grep -aq '"startOnLogin": true' "$home/.config/RezovErizo/Vasq/settings.json" 2> /dev/null; }
  wait_for stored_on || fail "start at login did not stay on: $(grep -a autostart "$log" | tail -n 2)"
  [ -f "$entry" ] || fail "start at login is on without an autostart entry"
  local running
  running=$(readlink "/proc/$host_pid/exe")
  grep -qxF "Exec=\"$running\" --background" "$entry" || fail "the autostart entry does not start $running: $(grep '^Exec=' "$entry")"
  say "start at login on: $entry, $(grep '^Exec=' "$entry"): $(shoot start_at_login_on)"
  tab_to 4
  xdotool key space
  wait_for test ! -e "$entry" || fail "start at login off left the autostart entry"
  stored_off() { grep -aq '"startOnLogin": false' "$home/.config/RezovErizo/Vasq/settings.json" 2> /dev/null; }
  wait_for stored_off || fail "start at login is not stored off"
  say "start at login off: the entry is gone: $(shoot start_at_login_off)"

  # The tray: its icon clicked, its menu's Enabled, Show and Quit.
  local panel icon
  panel_of() { listing xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ { print $1; exit }'; }
  icon_of() { local p; p=$(panel_of); [ -n "$p" ] && xwininfo -tree -id "$p" | awk '/"Tessaly Desktop"/ { print $1; exit }'; }
  has_icon() { icon=$(icon_of); [ -n "$icon" ]; }
  wait_for has_icon || fail "no icon in the tray"
  # Its size as the tray gave it: at least the 18 x 18 pixels it asks for (18 points here).
  local iw=0 ih=0
  docked_whole() {
    read -r iw ih < <(xwininfo -id "$icon" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')
    [ "$iw" -ge 18 ] && [ "$ih" -ge 18 ]
  }
  wait_for docked_whole || fail "the tray icon is docked at ${iw}x${ih} pixels, not 18x18 or more"
  say "the tray icon is docked at ${iw}x${ih} pixels"
  # A menu window listed may be gone when it is looked at: it is then not the open menu.
  menu_of() { local w; for w in $(listing xwininfo -root -tree | awk '/"menu": \("Tessaly Desktop"/ { print $1 }'); do
      xwininfo -id "$w" 2>> "$scratch/listing.log" | grep -q 'Map State: IsViewable' && { echo "$w"; return 0; }; done; return 0; }
  open_menu() { local m=""; for _ in $(seq 20); do xdotool mousemove --window "$icon" "$((iw / 2))" "$((ih / 2))" click 1
      for _ in $(seq 30); do m=$(menu_of); [ -n "$m" ] && return 0; sleep 0.1; done; done; fail "the icon's menu did not open"; }
  choose() { # ROW: 0 Show, 1 Enabled, 3 Quit
    local m x y w h
    m=$(menu_of)
    read -r x y w h < <(xwininfo -id "$m" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                                              /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }')
    case "$1" in 0) y=$((y + 16)) ;; 1) y=$((y + 44)) ;; 3) y=$((y + h - 16)) ;; esac
    for _ in $(seq 20); do xdotool mousemove "$((x + 30))" "$y" sleep 0.2 click 1
      for _ in $(seq 30); do [ -z "$(menu_of)" ] && return 0; sleep 0.1; done; done
    fail "the menu stayed open"
  }
  open_menu
  say "the tray's menu: $(shoot tray_menu)"
  choose 1
  wait_for logged "[engine] Vasq disabled (system audio straight through)" || fail "the menu's Enabled did not switch the host off"
  levels_until speakers.monitor 'l - r > -1 && l - r < 1 && r > -40' || fail "the menu's Enabled off left the correction on ($last_levels)"
  say "tray Enabled off: left $(echo $last_levels | cut -d' ' -f1) dBFS, right $(echo $last_levels | cut -d' ' -f2) dBFS"
  open_menu
  choose 1
  levels_until speakers.monitor 'l - r < -5 && l - r > -7' || fail "the menu's Enabled did not switch it on again ($last_levels)"
  say "tray Enabled on: left $(echo $last_levels | cut -d' ' -f1) dBFS, right $(echo $last_levels | cut -d' ' -f2) dBFS"
  # Show after the window was closed to the tray.
  # Closed as a person closes it: openbox's Alt+F4 on the focused window (its close button's action).
  xdotool windowactivate --sync "$window" key alt+F4
  wait_for window_gone || fail "the window did not close to the tray"
  open_menu
  choose 0
  wait_for find_window || fail "Show brought no window"
  wait_for editor_drawn || fail "the window Show brought was never drawn (mean grey $spread, $blue blue pixels)"
  say "tray Show: the window again, on its first tab, drawn (mean grey $spread): $(shoot tray_show)"
  open_menu
  choose 3
  local status=0
  for _ in $(seq 600); do kill -0 "$host_pid" 2> /dev/null || break; sleep 0.1; done
  wait "$host_pid" || status=$?
  [ "$status" = 0 ] || fail "the host ended with $status after Quit"
  default_sink_is speakers || fail "after Quit the default sink is \"$(pactl get-default-sink)\", not \"speakers\""
  say "tray Quit: the host ended (status 0); the default sink is \"speakers\" again"

  # Started again with no calibration left (the one the settings remember is gone): the engine
  # line and host.log say that the correction is silent and why; the output moved, as a person
  # does it on the Routing tab, to a 5.1 sink: host.log names its six channels and their layout,
  # and the Routing matrix shows them at the window's first size; a desktop's quit (SIGTERM) gives
  # the default back.
  rm -f "$calibrations"/*.tessaly-recipe
  pactl load-module module-null-sink sink_name=surround rate=48000 format=float32le channels=6 \
    channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right \
    sink_properties=device.description=Surround > /dev/null
  local mark
  mark=$(stat -c %s "$log")
  logged_since() {
    local size
    size=$(stat -c %s "$log" 2> /dev/null || echo 0)
    if [ "$size" -lt "$mark" ]; then grep -aqF -- "$1" "$log"; else tail -c +"$((mark + 1))" "$log" | grep -aqF -- "$1"; fi
  }
  "$program" > "$dir/host.second.log" 2>&1 &
  host_pid=$!
  own "$host_pid"
  wait_for find_window || fail "no window at the second start"
  wait_for default_sink_is tessaly_desktop_system_audio || fail "the host did not make its system-audio sink the default at the second start"
  wait_for logged_since "[correction] the correction is silent: " || fail "host.log does not say the correction is silent"
  wait_for editor_drawn || fail "the engine editor was never drawn at the second start (mean grey $spread, $blue blue pixels)"
  say "second start with no calibration: host.log: $(tail -c +"$((mark + 1))" "$log" | grep -aF "[correction] the correction is silent: " \
    | tail -n 1 | cut -d' ' -f3- | cut -c1-160): $(shoot no_calibration)"
  click_at "$(tab_x 1)" 28
  wait_for logged_since "[ui] tab routing" || fail "the Routing tab was not chosen at the second start"
  wait_for drawn || fail "the Routing tab's page was never drawn at the second start (mean grey $spread)"
  tab_to 8
  xdotool type --delay 80 "Surround"
  wait_for logged_since "the output has 6 channels, layout front-left,front-right,front-center,lfe,rear-left,rear-right" \
    || fail "host.log does not name the 5.1 output's channels and layout"
  sleep 1
  say "output on the 5.1 sink \"surround\", Routing at the window's first size: $(shoot surround_routing)"
  signal_own TERM "$host_pid"
  for _ in $(seq 600); do kill -0 "$host_pid" 2> /dev/null || break; sleep 0.1; done
  status=0
  wait "$host_pid" || status=$?
  [ "$status" = 0 ] || fail "the host ended with $status after SIGTERM"
  default_sink_is speakers || fail "after the host's quit the default sink is \"$(pactl get-default-sink)\", not \"speakers\""
  say "SIGTERM: the host ended; the default sink is \"speakers\" again"

  # The two switches heard sample by sample on the 5.1 output: started a third time, on the
  # output it remembers ("surround"), with a calibration of 4 of its 6 channels (the left front
  # -6 dB and 12.5 ms of its own, the right front a route of 0 dB, the rears not covered), while
  # another client plays seeded noise and sines (the centre and the right rear) into the tap.
  # "Bypass the correction" is clicked on and off and "Correction: Enabled" off and on, where
  # the page draws them, while the output's monitor is recorded; tests/desktop/switch_take.py
  # finds each switch in the take and judges every channel: the sound before, the sound after or
  # their crossfade (no silence, no sound of another moment), no step beyond the crossfade's own,
  # no run of exact zeros, the channels in step in bypass, and in correction the left rear (not
# covered) in step with the right front (a route of no delay of its own). Each state is shot and held against
  # what the host recorded of it (host.log for Enabled, settings.json for Bypass). A take the
  # server disturbed (host.log names a dropout, or the judge hears other switches) is taken
  # again, three at most.
  local judge_tool="$PWD/tests/desktop/switch_take.py" five_one="front-left,front-right,front-center,lfe,rear-left,rear-right"
  local sound=(--channels 6 --sine 2 220 --sine 5 330) settings="$home/.config/RezovErizo/Vasq/settings.json"
  /usr/bin/python3 tools/make_sample_calibration.py "$calibrations" --channels 4 --gain-db -6 --delay 600 --dry-channel 2 > /dev/null
  mark=$(stat -c %s "$log")
  "$program" > "$dir/host.third.log" 2>&1 &
  host_pid=$!
  own "$host_pid"
  wait_for find_window || fail "no window at the third start"
  wait_for default_sink_is tessaly_desktop_system_audio || fail "the host did not make its system-audio sink the default at the third start"
  wait_for logged_since "the output has 6 channels, layout $five_one" || fail "the third start is not on the 5.1 output"
  wait_for logged_since "[correction] the correction plays " || fail "the third start's correction does not play the 4-channel calibration"
  stop_pid "$player"
  /usr/bin/python3 "$judge_tool" play "$dir/source.raw" "${sound[@]}" | pacat --playback --raw --format=float32le --rate=48000 \
    --channels=6 --channel-map="$five_one" --latency-msec=300 --client-name="switch player" > "$dir/switch_player.log" 2>&1 &
  player=$!
  own "$player"
  click_at "$(tab_x 1)" 28
  wait_for drawn || fail "the Routing tab's page was never drawn at the third start (mean grey $spread)"
  # The page's check boxes, top to bottom: Enabled, the system audio's On, Bypass the correction.
  local shot boxes enabled_box bypass_box
  drawn_boxes() { shot="$scratch/$run/boxes.png"; import -window root "$shot"; boxes=$(checkboxes "$shot")
    enabled_box=$(sed -n 1p <<< "$boxes"); bypass_box=$(sed -n 3p <<< "$boxes"); [ -n "$bypass_box" ]; }
  wait_for drawn_boxes || fail "the Routing page draws no Enabled and Bypass switches: $boxes"
  # What the host recorded: Enabled as host.log last said since this start (on unless it said
  # off), Bypass as settings.json holds it.
  recorded_enabled() { tail -c +"$((mark + 1))" "$log" | grep -aoE '\[engine\] Vasq (enabled|disabled)' | tail -n 1 | grep -q disabled \
    && echo off || echo on; }
  recorded_bypass() { grep -aqE '"loaderBypass": true' "$settings" 2> /dev/null && echo on || echo off; }
  # ENABLED BYPASS: the screen and the host's record both say them.
  says() { [ "$(recorded_enabled) $(recorded_bypass)" = "$1 $2" ] && drawn_boxes \
    && [ "${enabled_box##* } ${bypass_box##* }" = "$1 $2" ]; }
  wait_for says on off || fail "at the third start the screen shows Enabled ${enabled_box##* }, Bypass ${bypass_box##* }; the host recorded $(recorded_enabled), $(recorded_bypass)"
  frames_in() { echo $(( $(stat -c %s "$1" 2> /dev/null || echo 0) / 24 )); }
  grows_by() { local from; from=$(frames_in "$1")
    for _ in $(seq 1200); do [ "$(frames_in "$1")" -ge $((from + $2)) ] && return 0; sleep 0.05; done; return 1; }
  # NAME BOX ENABLED BYPASS: a click on that box, then the new state on the screen and in the
  # record, shot, and held for 0.8 s of the take.
  local take_file="$dir/take.raw" states=""
  switch() {
    local name="$1" box="$2"
    click_at "${box%% *}" "$(cut -d' ' -f2 <<< "$box")"
    wait_for says "$3" "$4" || fail "after $name the screen shows Enabled ${enabled_box##* }, Bypass ${bypass_box##* }; the host recorded $(recorded_enabled), $(recorded_bypass)"
    states+="; $name: $(shoot "switch_${name}")"
    grows_by "$take_file" 38400 || fail "the recorder stopped recording after $name"
  }
  local take code verdict dropped judged=""
  for take in 1 2 3; do
    rm -f "$take_file"
    dropped=$(grep -ac "\[engine\] dropout: the sound broke " "$log" || true)
    parec -d surround.monitor --raw --format=float32le --rate=48000 --channels=6 --channel-map="$five_one" \
      --latency-msec=100 > "$take_file" 2> "$dir/recorder.log" &
    local recorder=$!
    own "$recorder"
    grows_by "$take_file" 60000 || fail "the recorder records nothing from the 5.1 output"
    states=""
    switch bypass_on "$bypass_box" on on
    switch bypass_off "$bypass_box" on off
    switch enabled_off "$enabled_box" off off
    switch enabled_on "$enabled_box" on off
    stop_pid "$recorder"
    code=0
    verdict=$(/usr/bin/python3 "$judge_tool" judge "$dir/source.raw" "$take_file" "${sound[@]}" --reference 0 \
      --events bypass-on,bypass-off,disable,enable --bypassed-in-step 0,1,3,4 --corrected-in-step 1,4) || code=$?
    [ "$dropped" = "$(grep -ac "\[engine\] dropout: the sound broke " "$log" || true)" ] || { [ "$code" = 0 ] || code=2; }
    [ "$code" = 2 ] || { judged=yes; break; }
    say "take $take disturbed (a dropout, or other switches heard): taken again: $(tail -n 1 <<< "$verdict")"
  done
  [ -n "$judged" ] || fail "no take of three was undisturbed: $verdict"
  [ "$code" = 0 ] || fail "a switch on the 5.1 output is heard as other than a crossfade of the sounds of now:
$verdict"
  say "the switches on the 5.1 output, take $take, judged sample by sample:"
  sed 's/^/  /' <<< "$verdict"
  say "the states shot${states}"
  stop_pid "$player"
  signal_own TERM "$host_pid"
  for _ in $(seq 600); do kill -0 "$host_pid" 2> /dev/null || break; sleep 0.1; done
  status=0
  wait "$host_pid" || status=$?
  [ "$status" = 0 ] || fail "the host ended with $status after SIGTERM at the third start"
  stop_all
}

IFS=, read -r -a wanted <<< "$runs"
for name in "${wanted[@]}"; do
  case "$name" in
    pulse)
      # Run from the build folder the host finds its launchd stand-in where that build put it,
      # as an installed one finds it in libexec/rezoverizo beside its prefix's bin: the road
      # names no path for it.
      host_from_build() { unset REZOVERIZO_LAUNCHCTL_PATH; exec "$build/src/desktop/app/tessaly-desktop"; }
      road build-pulse pulse host_from_build ;;
    pipewire)
      prefix="$scratch/prefix"
      HOME="$scratch" cmake --install "$build" --prefix "$prefix" > "$scratch/install.log" 2>&1 \
        || { tail -5 "$scratch/install.log" >&2; echo "desktop_in_window: cmake --install failed" >&2; exit 1; }
      entry="$prefix/share/applications/com.rezoverizo.TessalyDesktop.desktop"
      exec_program=$(sed -n 's/^Exec="\(.*\)"$/\1/p' "$entry")
      [ -x "$exec_program" ] || { echo "desktop_in_window: the desktop entry's Exec does not name an installed program" >&2; exit 1; }
      host_from_entry() { exec "$exec_program"; }
      road installed-pipewire pipewire host_from_entry ;;
    *) echo "desktop_in_window: no run \"$name\" (pulse, pipewire)" >&2; exit 2 ;;
  esac
done
echo "desktop_in_window: the screenshots: $shots_root"
find "$shots_root" -name "*.png" | sort
