#!/usr/bin/env bash
# `cmake --install` of this build folder into a scratch prefix, then the installed plug-in in
# a real LV2 host with its editor shown (jalv.gtk3 on a JACK server with the dummy driver,
# through tools/run_in_lv2_host.sh), signed in to the stand-in service so that its page shows
# the calibration picker. Real X input (xdotool) opens the picker and presses
# "+ Create new calibration…"; the installed Ondrel of the same prefix must start (its
# process, its log, its window), found by the plug-in from where it lies with no
# REZOVERIZO_WIZARD_PATH set. Ondrel is then ended with SIGTERM and must go through its
# shutdown. Screenshots of the plug-in's page, the open picker and Ondrel's first screen go
# to SHOTS. Runs on a display (tools/with_xvfb.sh).
#
#   installed_plugin_launch_test.sh BUILD_DIR SHOTS RUN_IN_LV2_HOST PROBE STANDIN HOST_PRELOAD
#
# The clicks run while jalv runs, as run_in_lv2_host.sh's --then command: this script again,
#   installed_plugin_launch_test.sh --in-host PREFIX SHOTS
set -euo pipefail

wait_for() { # CONDITION...: up to 120 s (a command, run again each time)
  local end=$(( SECONDS + 120 ))
  while (( SECONDS < end )); do "$@" && return 0; sleep 0.1; done
  "$@"
}
# A process that has ended but is not yet waited for is a zombie: gone for this test.
alive() { [ -e "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2> /dev/null)" != Z ]; }
none_alive() { local p; for p in "$@"; do alive "$p" && return 1; done; return 0; }

if [ "${1:-}" = "--in-host" ]; then
  prefix="$2"
  shots="$3"
  log="$RUN_HOST_LOG"
  ondrel="$prefix/bin/ondrel"
  fail() { echo "installed_plugin_launch_test: $*" >&2; tail -n 30 "$log" >&2; exit 1; }

  # The host's children running the installed Ondrel: the plug-in starts it from the host.
  ondrels() {
    local child
    for child in $(ps -o pid= --ppid "$RUN_HOST_PID"); do
      [ "$(readlink "/proc/$child/exe" 2> /dev/null)" = "$ondrel" ] && alive "$child" && echo "$child"
    done
    return 0
  }
  started() { [ -n "$(ondrels)" ]; }
  # An Ondrel left by a failed step is not left running.
  trap 'for p in $(ondrels); do kill -9 "$p" 2> /dev/null || true; done' EXIT
  logged() { grep -aqxF -- "$1" "$log"; }
  # The processes below PID, from /proc's parent links.
  descendants() {
    local parent="$1" child
    for child in $(awk -v p="$parent" '{ if ($4 == p) print $1 }' /proc/[0-9]*/stat 2> /dev/null); do
      echo "$child"
      descendants "$child"
    done
  }
  in_order() {
    local at=0 line found
    for line in "$@"; do
      found=$(grep -anxF -- "$line" "$log" | cut -d: -f1 | awk -v after="$at" '$1 > after { print; exit }')
      [ -n "$found" ] || fail "'$line' missing from Ondrel's log, or not after line $at"
      at=$found
    done
  }
  geometry() { # WINDOW: "X Y W H" on the screen
    xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                             /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
  }
  # The screen's region X Y W H as an image.
  region() { import -window root -crop "${4}x${5}+${2}+${3}" +repage "$1"; }
  differs() { # IMAGE IMAGE
    [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" != 0 ]
  }
  # A window's page is drawn once its region shows more than a few colours and looks the
  # same twice in a row.
  drawn() { # X Y W H
    region "$shots/.drawn.png" "$@"
    if [ "$(convert "$shots/.drawn.png" -format %k info:)" -gt 64 ] && [ -f "$shots/.drawn_before.png" ] \
       && ! differs "$shots/.drawn.png" "$shots/.drawn_before.png"; then
      return 0
    fi
    mv "$shots/.drawn.png" "$shots/.drawn_before.png"
    return 1
  }
  click() { xdotool mousemove "$1" "$2" click 1; }

  [ -z "$(ondrels)" ] || fail "Ondrel ran before the click"
  host=$(xdotool search --onlyvisible --pid "$RUN_HOST_PID" 2> /dev/null | sed -n 1p)
  [ -n "$host" ] || fail "jalv.gtk3 shows no window"
  read -r hx hy hw hh < <(geometry "$host")
  # The editor opens at its default size, the page's toolbar along its top.
  [ "$hw" -ge 900 ] && [ "$hh" -ge 600 ] || fail "the editor's window is ${hw}x${hh}"

  # The picker's button ("Select a calibration…" with none loaded) is the wide one in the
  # Calibration card under the page's title bar, 38 to 559 px across and 111 to 143 px down
  # in the editor at its default size; its list opens under it, "+ Create new calibration…"
  # its first row, some 30 px high.
  button_x=$(( hx + 150 )) button_y=$(( hy + 127 ))
  row_y=$(( button_y + 36 ))
  list=($(( hx + 38 )) $(( hy + 148 )) 520 64)
  region "$shots/.closed.png" "${list[@]}"
  click "$button_x" "$button_y"
  opened() { region "$shots/.open.png" "${list[@]}" && differs "$shots/.closed.png" "$shots/.open.png"; }
  wait_for opened || fail "a click on the calibration picker did not open its list"
  import -window root "$shots/installed_plugin_picker.png"
  echo "installed_plugin_launch_test: the open picker: $shots/installed_plugin_picker.png"
  click "$button_x" "$row_y"

  wait_for started || fail "the installed Ondrel ($ondrel) did not start after '+ Create new calibration…'"
  pid=$(ondrels | sed -n 1p)
  echo "installed_plugin_launch_test: the plug-in started the installed Ondrel, process $pid"
  wait_for logged "I/AUDIO Main window created and visible" || fail "the installed Ondrel showed no window"
  find_window() { window=$(xdotool search --onlyvisible --pid "$pid" 2> /dev/null | sed -n 1p); [ -n "$window" ]; }
  wait_for find_window || fail "no window of the installed Ondrel on the display"
  read -r wx wy ww wh < <(geometry "$window")
  wait_for drawn "$wx" "$wy" "$ww" "$wh" || fail "Ondrel's window stayed blank"
  import -window root "$shots/installed_ondrel_first_screen.png"
  echo "installed_plugin_launch_test: Ondrel's first screen: $shots/installed_ondrel_first_screen.png"

  mapfile -t family < <(descendants "$pid")
  kill -TERM "$pid"
  wait_for none_alive "$pid" || fail "the installed Ondrel did not end within 120 s of SIGTERM"
  in_order \
    "I/STATE Quit requested: SIGTERM received" \
    "I/STATE Quit requested: calling JUCE quit()" \
    "I/STATE JUCE shutdown(): look-and-feel cleared; returning to JUCE"
  wait_for none_alive "${family[@]}" || fail "Ondrel's processes outlived it"
  ! grep -aE "ERROR: AddressSanitizer|runtime error:" "$log" > /dev/null || fail "a sanitizer report in the host's output"
  rm -f "$shots"/.*.png
  exit 0
fi

build="$1"
shots="$2"
run_in_host="$3"
probe="$4"
standin="$5"
host_preload="$6"
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)
scratch=$(mktemp -d)
standin_pid=""
cleanup() {
  exec 4>&- 2> /dev/null || true
  [ -n "$standin_pid" ] && kill "$standin_pid" 2> /dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "installed_plugin_launch_test: $*" >&2; exit 1; }

# The prefix holds a space: the plug-in must start the program by its path as it lies.
prefix="$scratch/opt/room suite"
home="$scratch/home"
mkdir -p "$home" "$scratch/run"
chmod 700 "$scratch/run"
HOME="$home" cmake --install "$build" --prefix "$prefix" > "$scratch/install.log" 2>&1 \
  || fail "cmake --install failed (the targets ondrel, rezoverizo_launchctl, tilmet, orskel and velko_pellisk_lv2 must be built): $(tail -5 "$scratch/install.log")"
[ -x "$prefix/bin/ondrel" ] || fail "no bin/ondrel installed"
[ -f "$prefix/lib/lv2/VelkoPellisk.lv2/manifest.ttl" ] || fail "no VelkoPellisk.lv2 installed"

export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$scratch/run"
unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS REZOVERIZO_WIZARD_PATH REZOVERIZO_LAUNCHCTL_PATH
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus"

# The stand-in signs the scratch home in (its key in the file beside the sign-in file) and
# serves until its input ends. The account holds one measurement and no calibration yet.
mkfifo "$scratch/standin.in"
"$standin" --measurement m-first --email listener@example.com --sign-in --request-log "$scratch/requests.log" \
  < "$scratch/standin.in" > "$scratch/standin.out" 2> "$scratch/standin.err" &
standin_pid=$!
exec 4> "$scratch/standin.in"
standin_up() { [ -s "$scratch/standin.out" ] || { alive "$standin_pid" && return 1; fail "the stand-in service ended: $(cat "$scratch/standin.err")"; }; }
wait_for standin_up || fail "the stand-in service did not start: $(cat "$scratch/standin.err")"
export REZOVERIZO_SERVICE_URL=$(head -n 1 "$scratch/standin.out")
# Ondrel's log reaches jalv's output, which the clicking step reads.
export REZOVERIZO_WIZARD_LOG_TO_STDERR=1

"$run_in_host" --bundles "$prefix/lib/lv2" --probe "$probe" --home "$home" --host-preload "$host_preload" \
  --ui "$shots/installed_plugin_page.png" --then "$(printf '%q ' "$0" --in-host "$prefix" "$shots")" 4>&- \
  || fail "the run in jalv.gtk3 failed"

exec 4>&-
wait "$standin_pid" || fail "the stand-in service failed: $(cat "$scratch/standin.err")"
standin_pid=""
echo "installed_plugin_launch_test: passed"
