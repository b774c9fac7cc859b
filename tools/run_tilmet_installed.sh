#!/usr/bin/env bash
# The installed case of tools/run_tilmet.sh (run by it with --installed, on an X server of
# its own): `cmake --install` of a build folder into a scratch prefix, then the installed
# plug-in in a real LV2 host with its editor shown (jalv.gtk3 on a JACK server with the
# dummy driver, through tools/run_in_lv2_host.sh), signed in to the stand-in service, with
# no knob helper running and no agent file in the home folder. Real X input (xdotool)
# opens Settings, whose Controller section shows the knob panel: the plug-in must start
# the installed Tilmet of the same prefix by itself (through the installed launchd
# stand-in, from the agent file it writes at this first start), and Tilmet the installed
# Orskel (the USB carrier's status lines in its events log). Once the helper quits, the
# section offers "Start helper", and a click on it must start the installed Tilmet again
# and bring the section back to the helper's status. Screenshots with the helper up, of
# the offer and after the click go to SHOTS. Any step that fails fails the run.
#
# The helper is never started for a host running as root, so when the run is made as root
# the home, the stand-in and jalv run as the user "nobody" (setpriv); the install itself
# runs as the caller, into a prefix everyone may read.
#
#   run_tilmet_installed.sh BUILD_DIR SHOTS [HOST_PRELOAD]
#
# BUILD_DIR must hold the targets ondrel, tessaly_desktop, rezoverizo_launchctl, tilmet,
# orskel, velko_pellisk_lv2, jack_signal_probe and standin_account; HOST_PRELOAD is the
# test build's gtk_host_sanitizer_preload module for a plug-in built with the sanitizers.
# The clicks run while jalv runs, as run_in_lv2_host.sh's --then command: this script
# again,
#   run_tilmet_installed.sh --in-host PREFIX SHOTS
set -euo pipefail

wait_for() { # CONDITION...: up to 120 s (a command, run again each time)
  local end=$(( SECONDS + 120 ))
  while (( SECONDS < end )); do "$@" && return 0; sleep 0.1; done
  "$@"
}
alive() { [ -e "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2> /dev/null)" != Z ]; }

if [ "${1:-}" = "--in-host" ]; then
  prefix="$2"
  shots="$3"
  log="$RUN_HOST_LOG"
  tilmet="$prefix/libexec/rezoverizo/Tilmet"
  orskel="$prefix/libexec/rezoverizo/Orskel"
  agent_file="$XDG_CONFIG_HOME/autostart/com.rezoverizo.tilmet.desktop"
  events="$XDG_CONFIG_HOME/RezovErizo/knob/knob_events.log"
  fail() { echo "run_tilmet: $*" >&2; tail -n 30 "$log" >&2; exit 1; }

  # Processes of this user running the program $1.
  running() {
    local p
    for p in $(pgrep -u "$(id -u)" 2> /dev/null); do
      [ "$(readlink "/proc/$p/exe" 2> /dev/null)" = "$1" ] && alive "$p" && echo "$p"
    done
    return 0
  }
  started() { [ -n "$(running "$tilmet")" ]; }
  trap 'for p in $(running "$tilmet") $(running "$orskel"); do kill -9 "$p" 2> /dev/null || true; done' EXIT

  geometry() { # WINDOW: "X Y W H" on the screen
    xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                             /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
  }
  region() { import -window root -crop "${4}x${5}+${2}+${3}" +repage "$1"; }
  differs() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" != 0 ]; }
  click() { xdotool mousemove "$1" "$2" click 1; }

  [ ! -e "$agent_file" ] || fail "an agent file was there before the first start"
  host=$(xdotool search --onlyvisible --pid "$RUN_HOST_PID" 2> /dev/null | sed -n 1p)
  [ -n "$host" ] || fail "jalv.gtk3 shows no window"
  read -r hx hy hw hh < <(geometry "$host")
  [ "$hw" -ge 900 ] && [ "$hh" -ge 600 ] || fail "the editor's window is ${hw}x${hh}"

  # Settings is the toolbar's rightmost button; its panel opens in the middle of the editor
  # at its default size, the Controller section's status line 555 px down and, while no
  # helper answers, the "Start helper" button under it. With the knob panel shown and no
  # helper answering its channel, the plug-in starts the installed Tilmet by itself,
  # through the agent file it writes at this first start.
  click $(( hx + hw - 70 )) $(( hy + 29 ))
  wait_for started || fail "the installed Tilmet ($tilmet) did not start: $(ls -la "$XDG_CONFIG_HOME/autostart" 2>&1)"
  first=$(running "$tilmet" | sed -n 1p)
  grep -qxF "Exec=\"$tilmet\"" "$agent_file" || fail "the agent file does not run the installed Tilmet: $(cat "$agent_file")"
  logged() { grep -aqE -- "$1" "$events" 2> /dev/null; }
  wait_for logged ' child started \(spawn 1\)$' || fail "Tilmet spawned no Orskel: $(cat "$events")"
  wait_for logged ' usb status (no-device|no-stack|open-refused|up)' || fail "no status line of the installed Orskel: $(cat "$events")"
  [ -n "$(running "$orskel")" ] || fail "the installed Orskel ($orskel) does not run"
  echo "run_tilmet: the plug-in started the installed Tilmet, process $first, and its Orskel"

  status=($(( hx + 212 )) $(( hy + 555 )) 400 30)
  # The status line is settled once it looks the same twice, a second apart.
  settled() { # NAME: the settled line saved as NAME.png
    region "$shots/.$1.png" "${status[@]}"
    sleep 1
    region "$shots/.$1_again.png" "${status[@]}"
    ! differs "$shots/.$1.png" "$shots/.$1_again.png"
  }
  wait_for settled up || fail "the Controller section never settled"
  import -window root "$shots/installed_helper_up.png"
  echo "run_tilmet: the page with the helper up: $shots/installed_helper_up.png"

  # The helper quits (as a person may quit it): the page offers Start helper.
  kill -TERM "$first"
  wait_for eval '! alive "$first"' || fail "Tilmet did not quit on SIGTERM"
  # The offer comes with the red mark of a failed start before the status line; a status
  # of "Velko helper not running" (no mark, no button) may come first.
  marked() {
    region "$shots/.mark.png" $(( hx + 208 )) $(( hy + 558 )) 22 24
    [ "$(convert "$shots/.mark.png" -fx 'r > 0.6 && g < 0.45 ? 1 : 0' -format '%[fx:maxima]' info:)" = 1 ]
  }
  wait_for marked || fail "the page did not offer Start helper once the helper quit"
  [ -z "$(running "$tilmet")" ] || fail "Tilmet was started again before the click"
  import -window root "$shots/installed_start_helper_offered.png"
  echo "run_tilmet: Start helper offered: $shots/installed_start_helper_offered.png"

  click $(( hx + 278 )) $(( hy + 602 ))
  wait_for started || fail "Start helper did not start the installed Tilmet"
  second=$(running "$tilmet" | sed -n 1p)
  [ "$second" != "$first" ] || fail "the same Tilmet process runs"
  back() { settled back && ! differs "$shots/.back.png" "$shots/.up.png"; }
  wait_for back || fail "the page did not show the helper up again after Start helper"
  import -window root "$shots/installed_start_helper_after.png"
  echo "run_tilmet: Start helper started the installed Tilmet again, process $second: $shots/installed_start_helper_after.png"
  ! grep -aE "ERROR: AddressSanitizer|runtime error:" "$log" > /dev/null || fail "a sanitizer report in the host's output"
  rm -f "$shots"/.*.png
  exit 0
fi

build=$(cd "$1" && pwd)
shots="$2"
host_preload="${3:-}"
run_in_host="$(cd "$(dirname "$0")" && pwd)/run_in_lv2_host.sh"
probe="$build/src/plugin/lv2/jack_signal_probe"
standin="$build/tests/support/standin_account"
for program in "$probe" "$standin"; do
  [ -x "$program" ] || { echo "run_tilmet: $program is not built" >&2; exit 1; }
done
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)
scratch=$(mktemp -d)
chmod 755 "$scratch"
standin_pid=""
cleanup() {
  exec 4>&- 2> /dev/null || true
  [ -n "$standin_pid" ] && kill "$standin_pid" 2> /dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "run_tilmet: $*" >&2; exit 1; }

prefix="$scratch/opt/room suite"
home="$scratch/home"
mkdir -p "$home" "$scratch/run" "$scratch/out"
chmod 700 "$scratch/run"
HOME="$home" cmake --install "$build" --prefix "$prefix" > "$scratch/install.log" 2>&1 \
  || fail "cmake --install failed (the targets ondrel, rezoverizo_launchctl, tilmet, orskel and velko_pellisk_lv2 must be built): $(tail -5 "$scratch/install.log")"
for program in libexec/rezoverizo/Tilmet libexec/rezoverizo/Orskel libexec/rezoverizo/launchctl; do
  [ -x "$prefix/$program" ] || fail "no $program installed"
done
[ -f "$prefix/lib/lv2/VelkoPellisk.lv2/manifest.ttl" ] || fail "no VelkoPellisk.lv2 installed"

as_user=()
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$home" "$scratch/run" "$scratch/out"
  chmod 777 "$shots"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$scratch/run"
unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS REZOVERIZO_WIZARD_PATH REZOVERIZO_LAUNCHCTL_PATH
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus"

# The stand-in signs the scratch home in and serves until its input ends.
mkfifo "$scratch/standin.in"
chmod 666 "$scratch/standin.in"
"${as_user[@]}" "$standin" --measurement m-first --email listener@example.com --sign-in \
  --request-log "$scratch/out/requests.log" < "$scratch/standin.in" > "$scratch/out/standin.out" 2> "$scratch/out/standin.err" &
standin_pid=$!
exec 4> "$scratch/standin.in"
standin_up() { [ -s "$scratch/out/standin.out" ] || { alive "$standin_pid" && return 1; fail "the stand-in service ended: $(cat "$scratch/out/standin.err")"; }; }
wait_for standin_up || fail "the stand-in service did not start: $(cat "$scratch/out/standin.err")"
export REZOVERIZO_SERVICE_URL=$(head -n 1 "$scratch/out/standin.out")

"${as_user[@]}" "$run_in_host" --bundles "$prefix/lib/lv2" --probe "$probe" --home "$home" --host-preload "$host_preload" \
  --ui "$shots/installed_start_helper_page.png" --then "$(printf '%q ' "$0" --in-host "$prefix" "$shots")" 4>&- \
  || fail "the run in jalv.gtk3 failed"

exec 4>&-
wait "$standin_pid" || fail "the stand-in service failed: $(cat "$scratch/out/standin.err")"
standin_pid=""
echo "run_tilmet: the installed plug-in started the installed Tilmet, and Start helper started it again"
