#!/usr/bin/env bash
# Starts Tilmet, the knob helper, as its agent in a scratch home: the launchd stand-in
# (the suite's launchctl) loads the agent file and starts it; Tilmet builds its engine and
# spawns its link child Orskel beside it, the build's own Orskel. After a while the run
# prints the knob events log (with Orskel's carrier status lines),
# asks launchctl for a kickstart -k (the restart Tilmet itself asks for when its link
# child is another build), stops the helper and prints the log as it left it.
#
#
# Then a knob: a simulated Wi-Fi knob (tests/support/wifi_knob_standin.py) on the far end
# of a veth pair in a network namespace of the run's own, announced by multicast DNS as
# offering pairing, and beside it a new Tilmet with its Orskel, and the correction plug-in
# in jalv.gtk3 on a JACK server with the dummy driver and an X server of its own
# (tools/run_in_lv2_host.sh), with a sample calibration and signed in to the stand-in for
# the maker's service. X input (xdotool) opens Settings, whose Controller section shows the
# knob panel, types the Pair Code the knob shows into its Wi-Fi Pair Code box and presses
# Enter: Orskel dials the knob, which runs the code exchange and proves its key. Then the
# knob is turned; before and after each turn the run measures the plug-in's output level
# on JACK (a tone through it, tests' jack_signal_probe) and prints it against the volume
# curve's prediction: 0.01 dB a step, at most 600 steps a turn, never above 0 dB with the
# gain limit on. A level off the prediction by more than 0.1 dB fails the run.
# Screenshots of the page go to the build folder's screenshots folder. The knob's part
# needs `unshare` (as root, or user namespaces for a user) and the ip tool.
#
# The installed case (--installed, instead of all the above): `cmake --install` of the build
# into a scratch prefix and the installed plug-in in jalv.gtk3 with no helper running; X
# input opens Settings, and the plug-in starts the installed Tilmet (and it its Orskel)
# from the agent file it writes at this first start; once Tilmet quits, a click on "Start
# helper" starts it again (tools/run_tilmet_installed.sh).
#
#   tools/run_tilmet.sh [--build DIR] [--seconds N] [--no-knob] [--knob-host jalv|desktop]
#                       [--knob-carrier wifi|usb|bluetooth] [--knob-code-after S] [--installed]
#                       [--host-preload LIB]
#
# --build DIR: take the programs from the build folder DIR instead of building build/release.
# --seconds N: how long the helper runs before each look at its log (default 6).
# --no-knob: the helper alone, without the knob's part.
# --knob-host desktop: the knob's part with the plug-in's engine hosted by Tessaly Desktop on
#   a PulseAudio daemon of the run's own (the system audio's tap, the output the null sink
#   "speakers"): a tone played to the tap, its level measured on speakers.monitor. jalv (the
#   default): the plug-in in jalv.gtk3 on JACK.
# --knob-carrier usb: the knob on USB instead of Wi-Fi, a simulated USB knob plugged in (its
#   hidraw node a pseudo-terminal, in a mount namespace of the run's own), paired by its
#   cable; bluetooth: a simulated Bluetooth LE knob behind a stand-in of BlueZ on a message
#   bus of the run's own, paired by Enter in the page's empty Pair Code box
#   (tools/run_tilmet_knob.sh).
# --knob-code-after S: the Wi-Fi knob's right code is typed S seconds after the
#   knob was dialled for the wrong one (default 10, in jalv and in Tessaly Desktop; the
#   suite's jalv row takes a minute).
# --installed: the installed case alone; its screenshots go to the same folder.
# --host-preload LIB: for a plug-in built with the sanitizers (a test build), the test
#   build's gtk_host_sanitizer_preload module (tools/run_in_lv2_host.sh says why).
#
# Everything goes to scratch folders removed at exit, never the user's own; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=tools/own_processes.sh
source tools/own_processes.sh
# shellcheck source=tools/run_tilmet_knob.sh
source tools/run_tilmet_knob.sh
case "${1:-}" in
  --knob-in-network) shift; knob_in_network "$@"; exit 1 ;;
  --knob-as-user) shift; knob_as_user "$@"; exit 0 ;;
  --knob-in-host) shift; knob_in_host "$@"; exit 0 ;;
  --knob-in-desktop) shift; knob_in_desktop "$@"; exit 0 ;;
esac

build=""
seconds=6
knob=1
knob_host=jalv
knob_carrier=wifi
host_preload=""
installed=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || { echo "run_tilmet: --build needs a folder" >&2; exit 2; }; build="$2"; shift ;;
    --seconds) [ $# -ge 2 ] || { echo "run_tilmet: --seconds needs a number" >&2; exit 2; }; seconds="$2"; shift ;;
    --no-knob) knob=0 ;;
    --knob-host)
      [ $# -ge 2 ] && { [ "$2" = jalv ] || [ "$2" = desktop ]; } || { echo "run_tilmet: --knob-host is jalv or desktop" >&2; exit 2; }
      knob_host="$2"; shift ;;
    --knob-carrier)
      [ $# -ge 2 ] && { [ "$2" = wifi ] || [ "$2" = usb ] || [ "$2" = bluetooth ]; } \
        || { echo "run_tilmet: --knob-carrier is wifi, usb or bluetooth" >&2; exit 2; }
      knob_carrier="$2"; shift ;;
    --knob-code-after)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || { echo "run_tilmet: --knob-code-after needs a number of seconds" >&2; exit 2; }
      # Read by the knob's part, in the host's environment.
      export RUN_TILMET_CODE_AFTER="$2"; shift ;;
    --installed) installed=1 ;;
    --host-preload) [ $# -ge 2 ] || { echo "run_tilmet: --host-preload needs a file" >&2; exit 2; }; host_preload="$2"; shift ;;
    *) echo "usage: tools/run_tilmet.sh [--build DIR] [--seconds N] [--no-knob] [--knob-host jalv|desktop] [--knob-carrier wifi|usb|bluetooth] [--knob-code-after S] [--installed] [--host-preload LIB]" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$build" ]; then
  ./tools/bootstrap.sh --tests
  build=build/release
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DREZOVERIZO_BUILD_TESTS=OFF
  targets=(tilmet orskel rezoverizo_launchctl)
  [ "$knob" = 0 ] || targets+=(velko_pellisk_lv2 jack_signal_probe standin_account)
  [ "$knob" = 0 ] || [ "$knob_host" = jalv ] || targets+=(tessaly_desktop)
  [ "$installed" = 0 ] || targets=(ondrel tessaly_desktop rezoverizo_launchctl tilmet orskel velko_pellisk_lv2 jack_signal_probe standin_account)
  cmake --build "$build" --target "${targets[@]}"
fi

if [ "$installed" = 1 ]; then
  [ -z "$host_preload" ] || host_preload=$(realpath "$host_preload")
  exec tools/with_xvfb.sh tools/run_tilmet_installed.sh "$(realpath "$build")" "$(realpath "$build")/screenshots" "$host_preload"
fi

tilmet="$build/src/knob/agent/Tilmet"
launchctl="$build/src/platform/launchctl/launchctl"
orskel="$build/src/knob/link/Orskel"
for program in "$tilmet" "$launchctl" "$orskel"; do
  [ -x "$program" ] || { echo "run_tilmet: $program is not built" >&2; exit 1; }
done

scratch=$(mktemp -d)
agent_pid=""
cleanup() {
  signal_own TERM "$agent_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT

export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS
export REZOVERIZO_LAUNCHCTL_PATH
REZOVERIZO_LAUNCHCTL_PATH="$(realpath "$launchctl")"
mkdir -p "$XDG_CONFIG_HOME/autostart" "$scratch/bin"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# The helper looks for Orskel beside its own program.
cp "$tilmet" "$scratch/bin/Tilmet"
cp "$orskel" "$scratch/bin/Orskel"
agent_file="$XDG_CONFIG_HOME/autostart/com.rezoverizo.tilmet.desktop"
printf '[Desktop Entry]\nType=Application\nName=Tilmet\nExec=%s\n' "$scratch/bin/Tilmet" > "$agent_file"

target="gui/$(id -u)/com.rezoverizo.tilmet"
log="$XDG_CONFIG_HOME/RezovErizo/knob/knob_events.log"
pid_of_agent() { "$REZOVERIZO_LAUNCHCTL_PATH" print "$target" | sed -n 's/^\tpid = //p'; }

"$REZOVERIZO_LAUNCHCTL_PATH" bootstrap "gui/$(id -u)" "$agent_file"
"$REZOVERIZO_LAUNCHCTL_PATH" kickstart "$target"
agent_pid=$(pid_of_agent)
own "$agent_pid"
echo "run_tilmet: Tilmet runs as pid $agent_pid with $orskel as its Orskel"
sleep "$seconds"
echo "run_tilmet: $log after ${seconds} s:"
sed 's/^/  /' "$log"

"$REZOVERIZO_LAUNCHCTL_PATH" kickstart -k "$target"
agent_pid=$(pid_of_agent)
own "$agent_pid"
echo "run_tilmet: kickstart -k replaced the helper; it runs as pid $agent_pid"
sleep "$seconds"

is_own "$agent_pid" || { echo "run_tilmet: the helper (pid $agent_pid) ended before it was asked to quit" >&2; exit 1; }
signal_own TERM "$agent_pid"
for _ in $(seq 1 200); do
  own_process_runs "$agent_pid" || break
  sleep 0.05
done
echo "run_tilmet: the helper quit; $log as it left it:"
sed 's/^/  /' "$log"

if [ "$knob" = 1 ]; then
  [ -z "$host_preload" ] || host_preload=$(realpath "$host_preload")
  knob_run "$(realpath "$build")" "$host_preload" "$(realpath "$build")/screenshots" "$knob_host" "$knob_carrier"
fi
