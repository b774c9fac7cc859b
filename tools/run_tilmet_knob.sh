# The knob's part of tools/run_tilmet.sh (sourced by it): a simulated knob paired and turned,
# the plug-in's output measured against the volume curve's prediction: on JACK with the
# plug-in in jalv.gtk3, or on the output's monitor of a PulseAudio daemon of the run's own
# with the plug-in's engine hosted by Tessaly Desktop. The knob on one carrier:
#
#   wifi       the Wi-Fi knob (tests/support/wifi_knob_standin.py) on the far end of a veth
#              pair, paired by the code it shows typed into the page's Wi-Fi Pair Code box
#   usb        the USB knob (tests/support/usb_knob_standin.py) on a pseudo-terminal that
#              /dev/hidraw0 leads to, listed in /sys/class/hidraw (both of a mount namespace
#              of the run's own), paired by its cable
#   bluetooth  the Bluetooth LE knob behind the stand-in of BlueZ (tests/support/
#              bluez_standin.py) on a message bus of the run's own standing as the system
#              bus, paired by Enter in the empty Pair Code box (no code: Bluetooth)
#
# Three steps, each the script again:
#
#   knob_run BUILD PRELOAD SHOTS HOST CARRIER   a network namespace of the run's own (and
#                                    for USB a mount namespace), with a veth pair whose ends
#                                    carry the computer's and the knob's addresses
#   --knob-in-network DROP ...       as the namespace's root: the USB knob's folders, then
#                                    the rest as DROP ("nobody" when the caller is root: the
#                                    plug-in never starts or offers the helper for a host
#                                    running as root; else the caller's UID:GID again)
#   --knob-as-user ...               the knob, Tilmet with Orskel, the stand-in, the host
#   --knob-in-host SCRATCH SHOTS PROBE CARRIER   run while jalv runs: the X input and the turns
#   --knob-in-desktop BUILD SCRATCH SHOTS CARRIER  on an X server of its own: PulseAudio,
#                                    the desktop host, a tone through it, the X input and
#                                    the turns

knob_host_address=10.77.0.1
knob_address=10.77.0.2
knob_usb_node=/dev/knob-usb/hidraw0  # the link the USB knob makes to its pseudo-terminal
knob_ble_device=ab00cd0102030007

knob_run() {
  local build="$1" preload="$2" shots="$3" host="$4" carrier="$5" me network mounts="" keeps status=0
  me=$(realpath "${BASH_SOURCE[0]%/*}/run_tilmet.sh")
  mkdir -p "$shots"
  network="ip link set lo up && ip link add rzk0 type veth peer name rzk1 \
&& ip addr add $knob_host_address/24 dev rzk0 && ip addr add $knob_address/24 dev rzk1 \
&& ip link set rzk0 up && ip link set rzk1 up && exec \"\$@\""
  # For the USB knob, the mount point of the mount namespace's bind of the real folders.
  keeps=""
  [ "$carrier" != usb ] || { mounts=m; keeps=$(mktemp -d); }
  echo "run_tilmet: the knob's part ($carrier), in a network namespace of its own (the computer $knob_host_address, the knob $knob_address)"
  if [ "$(id -u)" = 0 ]; then
    chmod 777 "$shots"
    unshare -n$mounts sh -c "$network" sh "$me" --knob-in-network nobody "$keeps" "$build" "$preload" "$shots" "$host" "$carrier" \
      || status=$?
  else
    # A user namespace maps the caller to root for the namespace's set-up; a second one
    # inside maps it back, so that the host runs as the caller again.
    unshare -rn$mounts sh -c "$network" sh "$me" --knob-in-network "$(id -u):$(id -g)" "$keeps" "$build" "$preload" "$shots" \
      "$host" "$carrier" || status=$?
  fi
  [ -z "$keeps" ] || rmdir "$keeps" || true
  return "$status"
}

knob_in_network() {
  local drop="$1" keeps="$2" me
  shift 2
  me=$(realpath "${BASH_SOURCE[0]%/*}/run_tilmet.sh")
  [ "$5" != usb ] || knob_usb_folders "$keeps"
  if [ "$drop" = nobody ]; then
    exec setpriv --reuid=65534 --regid=65534 --clear-groups "$me" --knob-as-user "$@"
  fi
  exec unshare -U --map-user="${drop%:*}" --map-group="${drop#*:}" "$me" --knob-as-user "$@"
}

# In the run's mount namespace, /sys/class and /dev of its own: links to the real
# entries (bound under KEEPS, a tmpfs of the namespace's), beside an empty
# /sys/class/hidraw the USB knob lists itself in and /dev/hidraw0, a link to the node it
# makes in /dev/knob-usb; so that Orskel finds and opens it where it finds a knob
# plugged in.
knob_usb_folders() {
  local keeps="$1"
  mount -t tmpfs -o mode=0755 none "$keeps"
  knob_cover /sys/class "$keeps" hidraw
  knob_cover /dev "$keeps" hidraw0
  mkdir -m 0777 /sys/class/hidraw "${knob_usb_node%/*}"
  ln -s "$knob_usb_node" /dev/hidraw0
}

knob_cover() { # FOLDER KEEPS LEFT_OUT: FOLDER's entries as links, but LEFT_OUT
  local folder="$1" keep="$2/${1//\//-}" left_out="$3" entry
  mkdir "$keep"
  mount --rbind "$folder" "$keep"
  mount -t tmpfs -o mode=0755 none "$folder"
  for entry in "$keep"/* "$keep"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    [ "${entry##*/}" = "$left_out" ] || ln -s "$entry" "$folder/${entry##*/}"
  done
}

knob_wait_for() { # SECONDS CONDITION...
  local end=$(( SECONDS + $1 ))
  shift
  while (( SECONDS < end )); do "$@" && return 0; sleep 0.1; done
  "$@"
}

knob_as_user() {
  local build="$1" preload="$2" shots="$3" host="$4" carrier="$5" me
  me=$(realpath "${BASH_SOURCE[0]%/*}/run_tilmet.sh")
  # Not local: the exit trap removes it.
  scratch=$(mktemp -d)
  knob_pid="" standin_pid="" knob_agent_pid="" knob_bus_pid=""
  knob_cleanup() {
    { exec 5>&- 4>&-; } 2> /dev/null || true
    local pid
    # A helper the plug-in started again (after the run killed the first) is ours too.
    [ ! -s "$scratch/relaunched.pid" ] || own "$(cat "$scratch/relaunched.pid")"
    for pid in $knob_agent_pid $(cat "$scratch/relaunched.pid" 2> /dev/null) $standin_pid $knob_pid $knob_bus_pid; do
      stop_pid "$pid" 50
    done
    rm -rf "$scratch" || true
  }
  trap knob_cleanup EXIT
  knob_fail() { echo "run_tilmet: $*" >&2; exit 1; }

  export HOME="$scratch/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" \
         XDG_STATE_HOME="$HOME/.local/state" XDG_RUNTIME_DIR="$scratch/run"
  unset DBUS_SESSION_BUS_ADDRESS XDG_DOCUMENTS_DIR REZOVERIZO_WIZARD_PATH
  # No system bus (but for the Bluetooth knob's): Orskel's Bluetooth carrier finds no BlueZ.
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus"
  mkdir -p "$XDG_CONFIG_HOME/autostart" "$scratch/bin" "$scratch/samples"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"

  # The knob, before the helper starts (Orskel lists USB knobs as it starts).
  /usr/bin/python3 tests/support/make_knob_proof_module.py src/knob/agent/knob_session_proofs.h "$scratch/knob_session_proofs.py"
  mkfifo "$scratch/knob.in"
  case "$carrier" in
    wifi)
      /usr/bin/python3 tests/support/wifi_knob_standin.py "$knob_address" "$scratch" < "$scratch/knob.in" \
        > "$scratch/knob.out" 2> "$scratch/knob.err" & ;;
    usb)
      /usr/bin/python3 tests/support/usb_knob_standin.py /sys/class/hidraw "$knob_usb_node" "$scratch" < "$scratch/knob.in" \
        > "$scratch/knob.out" 2> "$scratch/knob.err" & ;;
    bluetooth)
      # A message bus of the run's own as the system bus, BlueZ's stand-in on it.
      dbus-daemon --session --nofork --nopidfile --address="unix:path=$scratch/system_bus" --print-address=1 \
        > "$scratch/bus.out" 2> "$scratch/bus.err" &
      knob_bus_pid=$!
      own "$knob_bus_pid"
      knob_wait_for 30 test -s "$scratch/bus.out" || knob_fail "the message bus did not start: $(cat "$scratch/bus.err")"
      DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$scratch/bus.out")
      /usr/bin/python3 tests/support/bluez_standin.py "$DBUS_SYSTEM_BUS_ADDRESS" "$scratch/bluez.ready" "$scratch/bluez.writes" \
        "knob=$knob_ble_device" "support=$PWD/tests/support" "proofs=$scratch" session=auto < "$scratch/knob.in" \
        > "$scratch/knob.out" 2> "$scratch/knob.err" & ;;
    *) knob_fail "no knob on the carrier $carrier" ;;
  esac
  knob_pid=$!
  own "$knob_pid"
  exec 5> "$scratch/knob.in"
  knob_started() {
    case "$carrier" in
      wifi) grep -q "^shows code " "$scratch/knob.out" ;;
      usb) grep -qx "plugged in" "$scratch/knob.out" ;;
      bluetooth) test -s "$scratch/bluez.ready" ;;
    esac
  }
  knob_wait_for 30 knob_started || knob_fail "the knob did not start: $(cat "$scratch/knob.err")"
  case "$carrier" in
    wifi) echo "run_tilmet: the simulated knob listens on $knob_address and $(head -n 1 "$scratch/knob.out")" ;;
    usb) echo "run_tilmet: the simulated USB knob is plugged in: /sys/class/hidraw/hidraw0, /dev/hidraw0 -> $knob_usb_node" ;;
    bluetooth) echo "run_tilmet: the simulated Bluetooth knob is on BlueZ's stand-in on the run's system bus $DBUS_SYSTEM_BUS_ADDRESS" ;;
  esac

  # Tilmet, as the first part of the run starts it, with the build's Orskel beside it.
  export REZOVERIZO_LAUNCHCTL_PATH="$build/src/platform/launchctl/launchctl"
  cp "$build/src/knob/agent/Tilmet" "$scratch/bin/Tilmet"
  cp "$build/src/knob/link/Orskel" "$scratch/bin/Orskel"
  local agent_file="$XDG_CONFIG_HOME/autostart/com.rezoverizo.tilmet.desktop"
  printf '[Desktop Entry]\nType=Application\nName=Tilmet\nExec=%s\n' "$scratch/bin/Tilmet" > "$agent_file"
  local target="gui/$(id -u)/com.rezoverizo.tilmet"
  "$REZOVERIZO_LAUNCHCTL_PATH" bootstrap "gui/$(id -u)" "$agent_file"
  "$REZOVERIZO_LAUNCHCTL_PATH" kickstart "$target"
  knob_agent_pid=$("$REZOVERIZO_LAUNCHCTL_PATH" print "$target" | sed -n 's/^\tpid = //p')
  own "$knob_agent_pid"
  echo "run_tilmet: Tilmet runs as pid $knob_agent_pid (user $(id -un)) with its Orskel"

  # A sample calibration (0 dB, no delay): without one the plug-in's output is silent. The
  # desktop host's engine loads it from the home's calibrations folder.
  local calibration samples="$scratch/samples"
  [ "$host" = jalv ] || samples="$HOME/Documents/RezovErizo/Calibrations"
  calibration=$(/usr/bin/python3 tools/make_sample_calibration.py "$samples" --gain-db 0 --delay 0)

  # The stand-in for the maker's service, whose account holds the calibration, signs the home
# in and serves until its input ends.
  mkfifo "$scratch/standin.in"
  "$build/tests/support/standin_account" --calibration 0a1b2c3d-5a3e-4c1b-9d00-00000000c0de "$calibration" \
    --email listener@example.com --sign-in \
    < "$scratch/standin.in" > "$scratch/standin.out" 2> "$scratch/standin.err" &
  standin_pid=$!
  own "$standin_pid"
  exec 4> "$scratch/standin.in"
  knob_wait_for 30 test -s "$scratch/standin.out" || knob_fail "the stand-in service did not start: $(cat "$scratch/standin.err")"
  export REZOVERIZO_SERVICE_URL
  REZOVERIZO_SERVICE_URL=$(head -n 1 "$scratch/standin.out")
  echo "run_tilmet: the stand-in service at $REZOVERIZO_SERVICE_URL signed the home in"

  if [ "$host" = desktop ]; then
    tools/with_xvfb.sh "$me" --knob-in-desktop "$build" "$scratch" "$shots" "$carrier" 4>&- 5>&- \
      || knob_fail "the run in Tessaly Desktop failed; the helper's events log: $(cat "$XDG_CONFIG_HOME/RezovErizo/knob/knob_events.log" 2>&1)"
    knob_quiet
    return 0
  fi
  local preload_option=()
  [ -z "$preload" ] || preload_option=(--host-preload "$preload")
  local probe="$build/src/plugin/lv2/jack_signal_probe"
  tools/with_xvfb.sh tools/run_in_lv2_host.sh --bundles "$build/src/plugin/lv2/bundles/LV2" --probe "$probe" \
    --calibration "$calibration" --home "$HOME" "${preload_option[@]}" --ui "$shots/$(knob_shot knob_run "$carrier")_page.png" \
    --then "$(printf '%q ' "$me" --knob-in-host "$scratch" "$shots" "$probe" "$carrier")" 4>&- 5>&- \
    || knob_fail "the run in jalv.gtk3 failed; the helper's events log: $(cat "$XDG_CONFIG_HOME/RezovErizo/knob/knob_events.log" 2>&1)"
  knob_quiet
}

# The knob's stand-in printed nothing to its errors (a traceback of a handler or a timer
# that its loop outlived).
knob_quiet() {
  ! grep -q "Traceback" "$scratch/knob.err" || knob_fail "the knob's stand-in printed a traceback: $(cat "$scratch/knob.err")"
}

knob_shot() { # NAME CARRIER: the screenshots' names, the Wi-Fi knob's without its carrier
  if [ "$2" = wifi ]; then echo "$1"; else echo "$1_$2"; fi
}

knob_in_host() {
  local scratch="$1" shots="$2" probe="$3" carrier="$4"
  local log="$RUN_HOST_LOG" events="$XDG_CONFIG_HOME/RezovErizo/knob/knob_events.log" shot
  shot=$(knob_shot knob_run "$carrier")
  knob_fail() {
    echo "run_tilmet: $*" >&2
    echo "--- the knob:" >&2; cat "$scratch/knob.out" "$scratch/knob.err" >&2
    echo "--- the helper's events log:" >&2; tail -n 40 "$events" >&2
    echo "--- the host:" >&2; tail -n 20 "$log" >&2
    import -window root "$shots/${shot}_failed.png" 2> /dev/null || true
    exit 1
  }
  local host hx hy hw hh
  host=$(xdotool search --onlyvisible --pid "$RUN_HOST_PID" 2> /dev/null | sed -n 1p)
  [ -n "$host" ] || knob_fail "jalv.gtk3 shows no window"
  read -r hx hy hw hh < <(xwininfo -id "$host" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                                                    /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }')
  knob_pair_on_page "$hx" "$hy" "$hw" "$carrier" late
  # The plug-in's gain (its output against a -12 dBFS tone) as the probe measures it on JACK.
  measure() {
    timeout -k 5 60 "$probe" --server "$JACK_DEFAULT_SERVER" --client velko --channels 2 --seconds 0.5 --settle 0.3 \
      --level -12 > "$scratch/level.out" 2> "$scratch/level.log" || return 1
    local summary
    summary=$(tail -n 1 "$scratch/level.out")
    out_db=$(sed -n 's/.*out_rms_db=\([^ ]*\).*/\1/p' <<< "$summary")
    gain_db=$(sed -n 's/.*gain_db=\([^ ]*\).*/\1/p' <<< "$summary")
    [ -n "$gain_db" ]
  }
  # The helper crashed: Tilmet (and with it its Orskel) killed, the knob's link ends; the
  # person shows the knob panel again (Settings clicked on the page), the plug-in starts
  # the helper again, whose Orskel dials the paired knob, and the knob drives the plug-in.
  knob_helper_killed() {
    local target="gui/$(id -u)/com.rezoverizo.tilmet" pid links
    pid=$("$REZOVERIZO_LAUNCHCTL_PATH" print "$target" | sed -n 's/^\tpid = //p')
    [ -n "$pid" ] || knob_fail "launchctl knows no running Tilmet"
    links=$(grep -cx driving "$scratch/knob.out")
    kill -KILL "$pid"
    knob_wait_for 30 eval '! kill -0 "$pid" 2> /dev/null' || knob_fail "Tilmet $pid outlived SIGKILL"
    echo "run_tilmet: killed Tilmet $pid (SIGKILL)"
    knob_nobody_restarts "$target"
    echo "run_tilmet: Settings shows the knob panel again"
    xdotool mousemove $(( hx + hw - 70 )) $(( hy + 29 )) click 1
    sleep 0.5
    xdotool mousemove $(( hx + hw / 2 )) $(( hy + 400 )) click --repeat 10 --delay 20 5
    relaunched() { [ "$(grep -cx driving "$scratch/knob.out")" -gt "$links" ]; }
    knob_wait_for 60 relaunched || knob_fail "the knob did not come back after Tilmet was killed"
    pid=$("$REZOVERIZO_LAUNCHCTL_PATH" print "$target" | sed -n 's/^\tpid = //p')
    echo "$pid" > "$scratch/relaunched.pid"
    import -window root "$shots/${shot}_helper_back.png"
    echo "run_tilmet: the panel started Tilmet again (pid $pid); the paired knob drives the plug-in: $shots/${shot}_helper_back.png"
    xdotool key Escape
  }
  local extra=()
  [ "$carrier" != wifi ] || extra=(helper-killed:-300)
  knob_turns "$carrier" "${extra[@]}"
}

# Nothing starts the killed helper while no panel asks. The plug-in's knob client keeps
# trying to reach it, and each failed try is a step of its start decision: a listener on
# the socket the helper left takes each try and closes it at once, as a helper that is gone
# does, and names the program that tried. After three tries of the plug-in's host, no
# other program tried (a Tilmet started meanwhile probes its socket before it serves) and
# no Tilmet of the run's runs. The listener then goes, with its socket.
knob_nobody_restarts() {
  local target="$1" socket="$XDG_RUNTIME_DIR/rezoverizo/com.rezoverizo.knob.v1" watcher exe tried
  /usr/bin/python3 -u -c '
import os, signal, socket, struct, sys
path = sys.argv[1]
os.unlink(path)  # left by the killed helper
server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
server.bind(path)
os.chmod(path, 0o600)
server.listen(16)
def end(*_):
    os.unlink(path)
    os._exit(0)
signal.signal(signal.SIGTERM, end)
print("listening")
while True:
    peer, _ = server.accept()
    pid = struct.unpack("3i", peer.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
    try:
        program = os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        program = "?"
    peer.close()
    print("try %d %s" % (pid, program))' "$socket" > "$scratch/tries.out" 2> "$scratch/tries.err" &
  watcher=$!
  own "$watcher"
  # Should the run fail meanwhile, the listener goes with it.
  trap 'stop_pid "$watcher" 10' EXIT
  knob_wait_for 30 grep -qx listening "$scratch/tries.out" || knob_fail "no listener on the helper's socket: $(cat "$scratch/tries.err")"
  host_tries() { [ "$(grep -c "^try $RUN_HOST_PID " "$scratch/tries.out")" -ge 3 ]; }
  knob_wait_for 60 host_tries || knob_fail "the plug-in did not try to reach the killed helper: $(cat "$scratch/tries.out")"
  ! grep -v -e "^try $RUN_HOST_PID " -e '^listening$' "$scratch/tries.out" \
    || knob_fail "another program than the plug-in's host reached for the helper's socket: a Tilmet was started"
  [ -z "$("$REZOVERIZO_LAUNCHCTL_PATH" print "$target" | sed -n 's/^\tpid = //p')" ] || knob_fail "Tilmet was started again with no panel asking"
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2> /dev/null)" != "$scratch/bin/Tilmet" ] || knob_fail "a Tilmet of this run runs with no panel asking: ${exe%/exe}"
  done
  tried=$(grep -c "^try " "$scratch/tries.out")
  stop_pid "$watcher" 50
  trap - EXIT
  knob_wait_for 30 eval '[ ! -e "$socket" ]' || knob_fail "the listener left the helper's socket behind"
  echo "run_tilmet: the plug-in tried $tried times to reach the killed helper, and nothing started it: no panel asked"
}

knob_in_desktop() {
  local build="$1" scratch="$2" shots="$3" carrier="$4"
  local log="$scratch/desktop.log" events="$XDG_CONFIG_HOME/RezovErizo/knob/knob_events.log" shot
  shot=$(knob_shot knob_desktop "$carrier")
  desktop_pids=""
  knob_desktop_cleanup() {
    local pid
    for pid in $desktop_pids; do stop_pid "$pid" 50; done
  }
  trap knob_desktop_cleanup EXIT
  knob_fail() {
    echo "run_tilmet: $*" >&2
    echo "--- the knob:" >&2; cat "$scratch/knob.out" "$scratch/knob.err" >&2
    echo "--- the helper's events log:" >&2; tail -n 40 "$events" >&2
    echo "--- the host:" >&2; tail -n 20 "$log" "$HOME/.config/RezovErizo/Vasq/host.log" >&2
    import -window root "$shots/${shot}_failed.png" 2> /dev/null || true
    exit 1
  }
  local tool
  for tool in pulseaudio pactl pacat parec xdotool import convert; do
    command -v "$tool" > /dev/null || knob_fail "$tool is not installed (tools/bootstrap.sh --tests)"
  done
  [ -x "$build/src/desktop/app/tessaly-desktop" ] || knob_fail "$build/src/desktop/app/tessaly-desktop is not built"
  # A PulseAudio daemon of the run's own; its one output is the 32-bit float null sink
  # "speakers", the default.
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  unset PULSE_RUNTIME_PATH PULSE_COOKIE
  mkdir -p "$XDG_RUNTIME_DIR/pulse"
  cat > "$scratch/daemon.pa" << EOF
load-module module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 format=float32le channels=2 channel_map=front-left,front-right
set-default-sink speakers
EOF
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$scratch/daemon.log" -F "$scratch/daemon.pa" &
  desktop_pids="$!"
  own $!
  default_sink_is() { [ "$(pactl get-default-sink 2> /dev/null)" = "$1" ]; }
  knob_wait_for 30 default_sink_is speakers || knob_fail "the PulseAudio daemon did not start: $(cat "$scratch/daemon.log")"
  echo "run_tilmet: a PulseAudio daemon of the run's own, its output the null sink \"speakers\""

  # The host, which taps the system audio (a virtual sink it makes the default) and plays
  # the corrected sound on "speakers"; no window manager makes the atoms it looks for.
  /usr/bin/python3 tools/x_close_window.py prepare || knob_fail "no X display to prepare"
  VELKO_VASQ_DEBUG_LOG=1 "$build/src/desktop/app/tessaly-desktop" --no-tray > "$log" 2>&1 &
  desktop_pids="$! $desktop_pids"
  own $!
  knob_wait_for 60 default_sink_is tessaly_desktop_system_audio || knob_fail "Tessaly Desktop made no system-audio sink"
  # A -12 dBFS tone from another client to the default sink, the host's tap.
  /usr/bin/python3 -c '
import sys, numpy as np
t = np.arange(4800) / 48000.0
block = np.repeat((10 ** (-12 / 20) * np.sin(2 * np.pi * 1000 * t)).astype("<f4"), 2).tobytes()
while True:
    sys.stdout.buffer.write(block)' 2> /dev/null | pacat --playback --raw --format=float32le --rate=48000 --channels=2 --latency-msec=100 \
    --client-name="tone player" 2> /dev/null &
  desktop_pids="$! $desktop_pids"
  own $!
  echo "run_tilmet: Tessaly Desktop runs; pacat plays a -12 dBFS tone to its system-audio sink"

  local window=""
  find_window() { window=$(xdotool search --onlyvisible --name '^Tessaly Desktop$' 2> /dev/null | head -n 1); [ -n "$window" ]; }
  knob_wait_for 60 find_window || knob_fail "Tessaly Desktop shows no window"
  # The Tessaly tab (the first) shows the plug-in's page below the window's 56 px tab strip;
  # once its level meters show the tone (their green, #30D158), the page runs.
  metering() {
    import -window "$window" "$scratch/window.png" 2> /dev/null || return 1
    [ "$(convert "$scratch/window.png" -fill black +opaque "#30D158" -fill white -opaque "#30D158" \
         -format "%[fx:int(mean * w * h)]" info: 2> /dev/null || echo 0)" -gt 2000 ]
  }
  knob_wait_for 90 metering || knob_fail "the host's page never showed the tone on its meters"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  echo "run_tilmet: the host's page shows the tone on its meters"
  # The server's own gain stages on the way (the first channel's), each the same before and
  # after a turn.
  local stages
  first_db() { sed -n '1s/.*\/ *\(-*[0-9.]*\) dB.*/\1/p'; }
  stages="sink tessaly_desktop_system_audio $(pactl get-sink-volume tessaly_desktop_system_audio | first_db) dB"
  stages+=", sink speakers $(pactl get-sink-volume speakers | first_db) dB"
  stages+=", source speakers.monitor $(pactl get-source-volume speakers.monitor | first_db) dB"
  stages+=$(pactl list sink-inputs | awk '/^Sink Input #/ { if (v != "") printf ", stream %s %s dB", n, v; n = ""; v = "" }
    /^\tVolume:/ { for (i = 1; i <= NF; ++i) if ($i == "dB,") { v = $(i - 1); break } }
    /media.name = / { n = $0; sub(/.*media.name = /, "", n) } END { if (v != "") printf ", stream %s %s dB", n, v }')
  echo "run_tilmet: the server's volumes: $stages"
  # Typed late, after a wrong code, as in jalv (there a minute late, here the 10 s default).
  knob_pair_on_page "$X" "$(( Y + 56 ))" "$WIDTH" "$carrier" late
  : > "$shots/${shot}_levels.txt"
  # The plug-in's gain: the tone's level on speakers.monitor against its level as played. A
  # second is recorded, and the level is the median of its 10 ms blocks (ten periods of the
  # tone each): a block the host or the player did not fill in time (a dropout on a busy
  # machine) would pull the mean of the whole second down by its share, and a level on the
  # prediction never settle; the blocks more than 0.5 dB under the median are counted.
  measure() {
    # The recorder ends on the broken pipe once the measurement has its second.
    { timeout -k 5 30 parec -d speakers.monitor --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 \
        2> /dev/null || true; } | /usr/bin/python3 -c '
import sys, numpy as np
need = 48000 * 2 * 4
data = b""
while len(data) < need:
    piece = sys.stdin.buffer.read(need - len(data))
    if not piece: break
    data += piece
x = np.frombuffer(data[: len(data) // 3840 * 3840], dtype="<f4").astype(np.float64).reshape(-1, 960)
if not len(x): sys.exit(1)
blocks = 10 * np.log10(np.maximum(np.mean(x ** 2, axis=1), 1e-18))
out = float(np.median(blocks))
played = -12 - 20 * np.log10(np.sqrt(2))
print("out_rms_db=%.2f gain_db=%.2f blocks=%d short_blocks=%d mean_db=%.2f" % (out, out - played, len(blocks),
      int(np.sum(blocks < out - 0.5)), 10 * np.log10(max(np.mean(x ** 2), 1e-18))))' > "$scratch/level.out" 2> "$scratch/level.log" || return 1
    local summary
    summary=$(tail -n 1 "$scratch/level.out")
    out_db=$(sed -n 's/.*out_rms_db=\([^ ]*\).*/\1/p' <<< "$summary")
    gain_db=$(sed -n 's/.*gain_db=\([^ ]*\).*/\1/p' <<< "$summary")
    echo "$summary" >> "$shots/${shot}_levels.txt"
    measure_note="; $(sed -n 's/.*short_blocks=\([^ ]*\).*/\1/p' <<< "$summary") of 100 blocks short"
    [ -n "$gain_db" ]
  }
  knob_turns "$carrier"
}

# Pairs the knob of CARRIER as a person does on the plug-in's page, whose editor's top left
# corner is at X Y on the screen and which is W wide (at its default size): the Wi-Fi
# knob's code typed into the Pair Code box and Enter, Enter in the empty box for the
# Bluetooth knob (no code: the page looks for it over Bluetooth), nothing for the USB
# knob (its cable pairs it); screenshots as $shot_*.png.
knob_pair_on_page() {
  local hx="$1" hy="$2" hw="$3" carrier="$4" late="${5:-}"
  # Settings is the toolbar's rightmost button; its Controller section shows the knob panel,
  # whose "Pair a knob wirelessly" box sits near the top once the panel is scrolled to its
  # end (the editor at its default size).
  xdotool mousemove $(( hx + hw - 70 )) $(( hy + 29 )) click 1
  code_box_shown() {
    import -window root -crop "80x14+$(( hx + 222 ))+$(( hy + 138 ))" +repage "$scratch/box.png"
    # The box is white, its text dark: mostly white once it is in place.
    [ "$(convert "$scratch/box.png" -colorspace gray -format '%[fx:mean > 0.8]' info:)" = 1 ]
  }
  scrolled() { xdotool mousemove $(( hx + hw / 2 )) $(( hy + 400 )) click --repeat 10 --delay 20 5; code_box_shown; }
  # The knob on its cable is paired as soon as it is opened: the panel lists it instead of
  # the box.
  [ "$carrier" = usb ] || { knob_wait_for 60 scrolled || knob_fail "the Controller section shows no Wi-Fi Pair Code box"; }
  sleep 1
  local code how
  case "$carrier" in
    wifi)
      code=$(sed -n 's/^shows code //p' "$scratch/knob.out")
      [ "$late" != late ] || knob_code_late "$code"
      xdotool mousemove $(( hx + 263 )) $(( hy + 144 )) click 1
      xdotool key ctrl+a
      xdotool type --delay 120 "$code"
      import -window root "$shots/${shot}_code_typed.png"
      echo "run_tilmet: typed the knob's code $code into the Wi-Fi Pair Code box: $shots/${shot}_code_typed.png"
      xdotool key Return
      how="ran the code exchange through Orskel and proved its key" ;;
    bluetooth)
      xdotool mousemove $(( hx + 263 )) $(( hy + 144 )) click 1
      xdotool key Return
      echo "run_tilmet: pressed Enter in the empty Pair Code box: the page looks for the knob over Bluetooth"
      how="was found over Bluetooth, gave its key through Orskel and proved it" ;;
    usb)
      echo "run_tilmet: the knob on its cable needs no code"
      how="was opened on USB, gave its key through Orskel and proved it" ;;
  esac
  knob_wait_for 90 grep -qx paired "$scratch/knob.out" || knob_fail "the knob was not paired"
  echo "run_tilmet: the knob $how: paired"
  knob_wait_for 30 grep -qx driving "$scratch/knob.out" || knob_fail "the paired knob was not made the chosen knob"
  sleep 2
  [ "$carrier" != usb ] || scrolled || true
  import -window root "$shots/${shot}_paired.png"
  echo "run_tilmet: the knob drives the plug-in: $shots/${shot}_paired.png"
  # Settings closed (Escape), the page shows the Output section's volume while it turns.
  xdotool key Escape
}

# A person typing the Wi-Fi knob's code late: a wrong code first, which Orskel dials the
# knob for and whose exchange fails; the right code is then typed RUN_TILMET_CODE_AFTER
# seconds (10 unless --knob-code-after says) after the knob was dialled, longer than the
# host keeps a knob's link waiting for a code.
knob_code_late() {
  local code="$1" wrong seen after="${RUN_TILMET_CODE_AFTER:-10}"
  wrong=$(( 10#$code == 9999 ? 1000 : 10#$code + 1 ))
  xdotool mousemove $(( hx + 263 )) $(( hy + 144 )) click 1
  xdotool type --delay 120 "$wrong"
  xdotool key Return
  knob_wait_for 60 grep -qx dialled "$scratch/knob.out" || knob_fail "Orskel did not dial the knob for the wrong code"
  seen=$SECONDS
  knob_wait_for 60 grep -q "^failed " "$scratch/knob.out" || knob_fail "the wrong code's exchange did not fail"
  import -window root "$shots/${shot}_wrong_code.png"
  echo "run_tilmet: the wrong code $wrong failed the exchange: $shots/${shot}_wrong_code.png"
  # The person reads the code off the knob meanwhile (the wait is the case itself).
  (( SECONDS - seen >= after )) || sleep $(( after - (SECONDS - seen) ))
  echo "run_tilmet: the right code typed $(( SECONDS - seen )) s after the knob was dialled"
}

# Turns the knob of CARRIER: before and after each turn `measure` sets gain_db and out_db,
# and the gain must settle on the volume curve's prediction: with the 0 dB calibration the
# plug-in's gain is its volume, 0 dB before the first turn.
knob_turns() {
  local carrier="$1"
  shift
  near() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; exit !(d <= 0.1 && d >= -0.1) }'; }
  within_a_step() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; exit !(d <= 0.015 && d >= -0.015) }'; }
  at_prediction() { measure && near "$gain_db" "$predicted"; }
  at_step() { measure && within_a_step "$gain_db" "$predicted"; }
  knob_wait_for 60 measure || knob_fail "the output could not be measured: $(cat "$scratch/level.log")"
  # Each turn: a single INPUT of that many steps, or a burst (100 INPUTs of -5 sent together,
  # faster than the helper lets them through at once) or a flood (3000 INPUTs of +1 and -1 by
  # turns) whose steps add up as one turn's. The flood is the Wi-Fi knob's: the other
  # carriers share the path from Orskel on.
  local volume=0 turns=(-600 -250 900 400 burst:100:-5) turn command what count each delta step applied
  [ "$carrier" != wifi ] || turns+=(flood:3000:1)
  # The host's own rows (helper-killed:DELTA: Tilmet killed and brought back before the turn).
  turns+=("$@")
  local before before_out predicted fails=0 n=0
  for turn in "${turns[@]}"; do
    n=$(( n + 1 ))
    what=""
    case "$turn" in
      burst:*)
        IFS=: read -r _ count each <<< "$turn"
        delta=$(( count * each )) command="burst $count $each" what="$count INPUTs of $each together, " ;;
      flood:*)
        IFS=: read -r _ count each <<< "$turn"
        delta=0 command="flood $count $each" what="$count INPUTs of +$each and -$each by turns, " ;;
      helper-killed:*)
        delta=${turn#*:} command="turn $delta" what="after Tilmet was killed and the panel started it again, "
        knob_helper_killed ;;
      *) delta=$turn command="turn $turn" ;;
    esac
    predicted=$(awk -v v="$volume" 'BEGIN { printf "%.2f", v / 100 }')
    knob_wait_for 60 at_prediction || knob_wait_for 60 measure || knob_fail "the output could not be measured: $(cat "$scratch/level.log")"
    before=$gain_db before_out=$out_db
    near "$before" "$predicted" || { echo "run_tilmet: turn $n: before it the gain is $before dB, off the volume $predicted dB by more than 0.1 dB" >&2; fails=$(( fails + 1 )); }
    # The volume curve: 0.01 dB a step, at most 600 steps a turn, never above 0 dB (the
    # gain limit is on), the volume in hundredths of a dB. A burst's or a flood's steps add
    # up (those here stay within a turn's 600 and off the ceiling).
    step=$delta
    (( step > 600 )) && step=600
    (( step < -600 )) && step=-600
    applied=$(( volume + step > 0 ? -volume : step ))
    volume=$(( volume + applied ))
    predicted=$(awk -v v="$volume" 'BEGIN { printf "%.2f", v / 100 }')
    echo "$command" > "$scratch/knob.in"
    turned() { [ "$(grep -c '^turned ' "$scratch/knob.out")" -ge "$n" ]; }
    knob_wait_for 30 turned || knob_fail "the knob did not turn"
    # The turn reaches the plug-in through Tilmet: wait until the level settles on the
    # prediction, up to 60 s, then take the last measurement as the result.
    knob_wait_for 60 at_prediction || true
    # A burst or a flood ends where the sum of its steps puts the volume, within one step,
    # once the helper has let the last of them through.
    [ -z "$what" ] || knob_wait_for 60 at_step || true
    printf 'run_tilmet: turn %d: %s%+d steps; output %s dBFS, gain %s dB before, %s dBFS, gain %s dB after; the curve predicts %s dB (volume %s dB)%s\n' \
      "$n" "$what" "$delta" "$before_out" "$before" "$out_db" "$gain_db" "$predicted" "$(awk -v v="$volume" 'BEGIN { printf "%.2f", v / 100 }')" \
      "${measure_note:-}"
    near "$gain_db" "$predicted" || { echo "run_tilmet: turn $n: the gain is off the prediction by more than 0.1 dB" >&2; fails=$(( fails + 1 )); }
    [ -z "$what" ] || within_a_step "$gain_db" "$predicted" \
      || { echo "run_tilmet: turn $n: the gain is off the sum of the steps by more than one step (0.01 dB)" >&2; fails=$(( fails + 1 )); }
    import -window root "$shots/${shot}_turn_$n.png"
  done
  echo "run_tilmet: screenshots after the turns: $shots/${shot}_turn_1.png ... $shots/${shot}_turn_$n.png"
  [ "$fails" = 0 ] || knob_fail "$fails of ${#turns[@]} turns left the output off the volume curve"
  echo "run_tilmet: every turn moved the plug-in's output as the volume curve predicts (within 0.1 dB)"
}

