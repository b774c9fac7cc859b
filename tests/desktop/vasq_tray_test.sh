#!/usr/bin/env bash
# Tessaly Desktop's tray on a display with Debian's trayer as the XEmbed system tray: the icon is
# found and clicked with xdotool, the menu's "Enabled" check mark is read from the screen, Show
# brings the window (its first tab holds the correction processor's editor, Routing the host's
# page, and Show selects the first tab again), a later launch while the window is closed to the tray reopens it on its
# first tab, the page switches the host off with a click in the window, the menu
# switches it on again, and Quit ends the host in order with its socket gone. A start with --no-tray docks no icon.
# The icon docks also when the tray starts after the host.
# Screenshots go to SHOTS. Runs on a display (tools/with_xvfb.sh).
#
#   vasq_tray_test.sh TESSALY_DESKTOP SHOTS X_WINDOW_TOOL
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
fail() { echo "vasq_tray_test: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; cat "$scratch/app.out" "$scratch/app.err" 2> /dev/null | tail -n 20 >&2; exit 1; }
for tool in trayer xdotool xwininfo import convert compare; do
  command -v "$tool" > /dev/null || fail "$tool is not installed (tools/bootstrap.sh --tests)"
done

home="$scratch/home"
runtime="$scratch/run"
mkdir -p "$home" "$runtime"
chmod 700 "$runtime"
log="$home/.config/RezovErizo/Vasq/host.log"
settings="$home/.config/RezovErizo/Vasq/settings.json"
# A simulated machine with one output for the engine to play through.
room="$scratch/room.json"
printf '{ "devices": [ { "name": "Speakers", "uid": "spk", "outputChannels": 2, "defaultOutput": true } ] }' > "$room"
run_app() { # ARGS...: always started with "&", so that the exec below makes $! the host's own pid
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
         XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
  unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9" \
         VELKO_VASQ_DEBUG_LOG=1 REZOVERIZO_VASQ_VERSION_URL="http://127.0.0.1:9/vasq-version.json" \
         REZOVERIZO_SIMULATED_AUDIO="$room"
  exec "$app" "$@" > "$scratch/app.out" 2> "$scratch/app.err"
}
wait_for() { # CONDITION...: up to 120 s (a command, run again each time)
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.1; done
  return 1
}
logged() { grep -aqF -- "$1" "$log" 2> /dev/null; }
settles() { # CONDITION...: up to 60 tries half a second apart, for checks that take a screenshot each
  for _ in $(seq 60); do "$@" && return 0; sleep 0.5; done
  return 1
}
# The docked icon: the host's window inside trayer's panel.
icon() {
  local panel
  panel=$(panel_window)
  [ -n "$panel" ] || return 1
  xwininfo -tree -id "$panel" | awk '/"Tessaly Desktop"/ { print $1; exit }'
}
panel_window() { xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ { print $1; exit }'; }
# The host's open menu: a mapped window named "menu" of the class "Tessaly Desktop".
menu() {
  local w
  for w in $(xwininfo -root -tree | awk '/"menu": \("Tessaly Desktop"/ { print $1 }'); do
    xwininfo -id "$w" | grep -q 'Map State: IsViewable' && { echo "$w"; return 0; }
  done
  return 0
}
geometry() { # WINDOW: "X Y W H" on the screen
  xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                           /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
}
open_menu() {
  local i
  i=$(icon)
  for _ in $(seq 20); do
    xdotool mousemove --window "$i" 0 8 click 1
    for _ in $(seq 30); do [ -n "$(menu)" ] && return 0; sleep 0.1; done
  done
  fail "the icon's menu did not open"
}
# ROW (0 Show, 1 Enabled, 3 Quit): the centre of that menu row.
row_point() {
  local x y w h
  read -r x y w h < <(geometry "$(menu)")
  local item=28 top=$y
  case "$1" in
    0) echo $(( x + 30 )) $(( top + item / 2 + 2 )) ;;
    1) echo $(( x + 30 )) $(( top + item + item / 2 + 2 )) ;;
    3) echo $(( x + 30 )) $(( y + h - item / 2 - 2 )) ;;
  esac
}
# The share of the accent colour's pixels at the right end of the "Enabled" row, once the
# menu has painted (a menu just mapped on a loaded machine is still black).
tick_share() { # SHOT
  local x y w h black
  read -r x y w h < <(geometry "$(menu)")
  for _ in $(seq 100); do
    import -window root "$1"
    black=$(convert "$1" -crop "${w}x${h}+${x}+${y}" +repage -fuzz 3% -fill "#ff0000" -opaque black \
      -fill black +opaque "#ff0000" -fill white -opaque "#ff0000" -format "%[fx:mean]" info:)
    awk -v b="$black" 'BEGIN { exit !(b < 0.05) }' && break
    sleep 0.2
  done
  convert "$1" -crop "30x28+$(( x + w - 32 ))+$(( y + 30 ))" -fuzz 20% -fill white -opaque "#0a84ff" \
    -fill black +opaque white -format "%[fx:mean]" info:
}
has_panel() { [ -n "$(panel_window)" ]; }
has_icon() { [ -n "$(icon)" ]; }
menu_closed() { [ -z "$(menu)" ]; }
choose() { # ROW: clicked again while the menu stays (a menu still settling in ignores a click)
  local px py
  read -r px py < <(row_point "$1")
  for _ in $(seq 20); do
    xdotool mousemove "$px" "$py" sleep 0.2 click 1
    for _ in $(seq 30); do menu_closed && return 0; sleep 0.1; done
  done
  fail "the menu stayed open"
}

trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 28 --expand false \
  --transparent false --tint 0x333333 > "$scratch/trayer.log" 2>&1 &
tray=$!
own "$tray"
wait_for has_panel || fail "trayer did not start: $(cat "$scratch/trayer.log")"

# --- --no-tray docks nothing.
run_app --background --no-tray &
notray=$!
own "$notray"
wait_for logged "[app] session-end watch not installed (Windows only)" || fail "no start"
[ -z "$(icon)" ] || fail "--no-tray docked an icon"
kill_pid "$notray"
rm -f "$log" "$runtime/rezoverizo/wizard.sock"

# --- The tray of a host in the background, with diagnostics consent given.
printf 'yes\n' > "$home/.config/RezovErizo/crash_consent.txt"
run_app --background &
host=$!
own "$host"
wait_for has_icon || fail "no icon in the tray: $(xwininfo -root -tree | grep -i "tessaly\|panel")"
wait_for logged "[telemetry] on (release build); reading the performance flag" || fail "telemetry did not start with consent"
/usr/bin/python3 -c 'import json,sys,uuid; d=json.load(open(sys.argv[1])); u=uuid.UUID(d["installId"])
assert d["schema"]==1 and u.version==4 and str(u)==d["installId"], d' "$(dirname "$settings")/telemetry_state.json" \
  || fail "no telemetry state file with a new id"
read -r px py pw ph < <(geometry "$(panel_window)")
import -window root -crop "${pw}x${ph}+${px}+${py}" "$shots/tray_panel.png"
echo "vasq_tray_test: the docked icon in trayer's panel: $shots/tray_panel.png ($(geometry "$(icon)"))"
open_menu
share=$(tick_share "$shots/tray_menu_enabled.png")
echo "vasq_tray_test: menu with the host on: $shots/tray_menu_enabled.png (tick $share)"
awk -v s="$share" 'BEGIN { exit !(s > 0.02) }' || fail "no check mark by Enabled while on ($share)"

# Show: the window comes, with the page.
choose 0
wait_for xdotool search --onlyvisible --name '^Tessaly Desktop$' > /dev/null || fail "Show brought no window"
window=$(xdotool search --onlyvisible --name '^Tessaly Desktop$' | head -n 1)
wait_for logged "[engine] start ok" || fail "the engine did not start"
read -r wx wy ww wh < <(geometry "$window")
# The window's content as two shots compare it: the area below the tabs.
content() { convert "$1" -crop "$(( ww - 20 ))x$(( wh - 60 ))+$(( wx + 10 ))+$(( wy + 40 ))" +repage "$2"; }
differs() { # A B: the share of pixels that differ between two content crops
  compare -metric AE -fuzz 5% "$1" "$2" null: 2>&1 | awk -v n=$(( (ww - 20) * (wh - 60) )) '{ print $1 / n }'
}
# SHOT CROP: the whole screen now, and the window's content cut from it.
shoot() { import -window root "$1"; content "$1" "$2"; }
# The share of pure black in a content crop: the part of the window not painted yet (the
# pages and the strip are dark grey, never black).
unpainted() {
  convert "$1" -fuzz 3% -fill "#ff0000" -opaque black -fill black +opaque "#ff0000" -fill white -opaque "#ff0000" \
    -format "%[fx:mean]" info:
}
# SHOT CROP: true once the content has stayed the same over half a second, is painted all
# over and shows more than one colour below the tab strip (a web view that has not loaded
# its page yet is plain white, a window still taking its size leaves black where it has not
# painted, and a loaded machine may take several seconds for either); CROP holds the latest
# content.
steady() {
  sleep 0.5
  shoot "$1" "$scratch/steady_now.png"
  local d spread black
  d=$(differs "$2" "$scratch/steady_now.png")
  mv "$scratch/steady_now.png" "$2"
  spread=$(convert "$2" -gravity south -crop 100%x80%+0+0 +repage -colorspace Gray -format "%[fx:standard_deviation]" info:)
  black=$(unpainted "$2")
  awk -v d="$d" -v s="$spread" -v b="$black" 'BEGIN { exit !(d < 0.002 && s > 0.02 && b < 0.005) }'
}
# SHOT NAME: clicks the Routing tab, and again when the content has not changed after 10 s (a
# person clicks again when a click did nothing); says when it took more than one click.
click_routing() {
  local n
  for n in 1 2 3; do
    import -window root "$scratch/before_click_$n.png"
    xdotool mousemove $(( wx + 170 )) $(( wy + 14 )) click 1
    for _ in $(seq 20); do
      if compared "$1" "$2" more 0.05; then
        if [ "$n" != 1 ]; then
          cp "$scratch/before_click_1.png" "$shots/$2_before_lost_click.png"
          echo "vasq_tray_test: the Routing tab took $n clicks (the screen before the first: $shots/$2_before_lost_click.png)" >&2
        fi
        return 0
      fi
      sleep 0.5
    done
  done
  return 1
}
# The first tab's page, once painted; the click below lands on what it shows.
shoot "$shots/window_shown.png" "$scratch/page.png"
settles steady "$shots/window_shown.png" "$scratch/page.png" || fail "the window's page never settled"
echo "vasq_tray_test: window: $shots/window_shown.png"
# SHOT NAME MORE|LESS SHARE: the window's content now, beside the first tab's, differs by more
# (or less) than SHARE of its pixels.
compared() {
  shoot "$1" "$scratch/$2_content.png"
  local d
  d=$(differs "$scratch/page.png" "$scratch/$2_content.png")
  if [ "$3" = more ]; then awk -v d="$d" -v s="$4" 'BEGIN { exit !(d > s) }'
  else awk -v d="$d" -v s="$4" 'BEGIN { exit !(d < s) }'; fi
}
# The first tab holds the hosted processor's own editor page, the Routing tab the host's page.
click_routing "$shots/routing_tab.png" editor || fail "the Routing tab shows the editor"
echo "vasq_tray_test: the Routing tab: $shots/routing_tab.png"
# Show brings the window back on its first tab.
open_menu
choose 0
settles compared "$shots/window_shown_again.png" again less 0.02 || fail "Show did not select the first tab"
# A later launch while the window is closed to the tray: the reopen shows it on its first tab.
click_routing "$scratch/routing_before_close.png" before_close || fail "the Routing tab did not show before the close"
"$xtool" close "Tessaly Desktop" > /dev/null
hidden() { ! xdotool search --onlyvisible --name '^Tessaly Desktop$' > /dev/null; }
# On a failed close: where the host's threads and its web view's child stand, when gdb is here.
stacks() {
  local w
  for w in $(xwininfo -root -tree | awk '/"Tessaly Desktop"/ { print $1 }'); do
    echo "vasq_tray_test: window $w: $(xwininfo -id "$w" | grep -E 'Absolute upper-left|Width|Height|Map State' | tr -s ' \n' ' ')" >&2
    xwininfo -children -id "$w" | grep -E 'Parent window' >&2 || true
  done
  command -v gdb > /dev/null || return 0
  local p
  for p in "$host" $(pgrep -P "$host"); do
    echo "vasq_tray_test: threads of $p ($(tr '\0' ' ' < "/proc/$p/cmdline" 2> /dev/null | cut -c1-80)):" >&2
    # The message thread first (gdb lists the threads from the newest).
    { timeout 60 gdb -p "$p" -batch -ex "thread apply 1 bt 40" -ex "thread apply all bt 12" 2> /dev/null || true; } \
      | grep -E "^Thread|^#" | head -n 160 >&2 || true
  done
}
wait_for hidden || { stacks; fail "closing the window did not hide it"; }
( export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
         XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
  exec "$app" > "$scratch/second.out" 2>&1 ) || fail "the second launch ended with $?: $(cat "$scratch/second.out")"
wait_for xdotool search --onlyvisible --name '^Tessaly Desktop$' > /dev/null || fail "the later launch did not reopen the window"
# The editor is made anew on every show; its page paints when it has loaded.
settles compared "$shots/window_reopened.png" reopened less 0.02 || fail "the reopened window is not on its first tab"
echo "vasq_tray_test: reopened by a later launch: $shots/window_reopened.png"
# The host page is on the Routing tab.
click_routing "$scratch/routing_reopened.png" routing_reopened || fail "the Routing tab did not show after the reopen"
# The click below lands on what the page shows once it has stopped changing.
settles steady "$scratch/routing_reopened.png" "$scratch/routing_reopened_content.png" || fail "the host's page never settled"
# The page's Enabled switch: switched off with a click on its box, where the page draws it: the
# first box ticked in the accent blue in the switch's column below the tab strip (the engine line
# above it takes more lines when it says why the correction is silent, as it does here).
switch_y=$(convert "$scratch/routing_reopened.png" -crop "1x$(( wh - 60 ))+$(( wx + 174 ))+$(( wy + 60 ))" +repage \
  -fuzz 8% -fill white -opaque "rgb(53,132,228)" -fill black +opaque white txt:- \
  | awk -F'[,:]' '/#FFFFFF/ && y == "" { y = $2 } END { print y }')
[ -n "$switch_y" ] || fail "no Enabled box drawn on the Routing tab: $(cp "$scratch/routing_reopened.png" "$shots/routing_reopened.png"; echo "$shots/routing_reopened.png")"
xdotool mousemove $(( wx + 174 )) $(( wy + 60 + switch_y + 4 )) click 1
wait_for logged "[engine] Vasq disabled (system audio straight through)" || fail "the page's switch did not reach the host"
grep -aq '"enabled": false' "$settings" || fail "enabled false was not saved"

open_menu
share=$(tick_share "$shots/tray_menu_disabled.png")
echo "vasq_tray_test: menu with the host off: $shots/tray_menu_disabled.png (tick $share)"
awk -v s="$share" 'BEGIN { exit !(s < 0.005) }' || fail "a check mark by Enabled while off ($share)"
choose 1
wait_for logged "[engine] Vasq enabled" || fail "choosing Enabled did not switch the host on"
grep -aq '"enabled": true' "$settings" || fail "enabled true was not saved"

# Quit: the host ends in order and its socket goes.
[ -S "$runtime/rezoverizo/wizard.sock" ] || fail "no wizard socket while running"
open_menu
choose 3
status=0
wait "$host" || status=$?
[ "$status" = 0 ] || fail "the host ended with $status"
[ ! -e "$runtime/rezoverizo/wizard.sock" ] || fail "wizard.sock outlived the host"
logged "[engine] stop: quit" || fail "no orderly stop"
[ -z "$(icon)" ] || fail "the icon outlived the host"

# --- The tray starts after the host: the icon docks when the tray comes.
stop_pid "$tray"
wait_for bash -c '! xwininfo -root -tree | grep -q "\"panel\": (\"panel\" \"trayer\")"' || fail "trayer did not end"
rm -f "$log"
run_app --background &
host=$!
own "$host"
wait_for logged "[app] session-end watch not installed (Windows only)" || fail "no second start"
trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 28 --expand false \
  --transparent false --tint 0x333333 > "$scratch/trayer2.log" 2>&1 &
own $!
wait_for has_icon || fail "the icon did not dock in a tray started after the host"
read -r px py pw ph < <(geometry "$(panel_window)")
import -window root -crop "${pw}x${ph}+${px}+${py}" "$shots/tray_panel_late.png"
echo "vasq_tray_test: docked in a tray started after the host: $shots/tray_panel_late.png ($(geometry "$(icon)"))"
kill -TERM "$host"
wait "$host" 2> /dev/null || true
echo "vasq_tray_test: ok"
