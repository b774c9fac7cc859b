#!/usr/bin/env bash
# Starts Tilmet, the knob helper, as its agent in a scratch home: the launchd stand-in
# (the suite's launchctl) loads the agent file and starts it; Tilmet builds its engine and
# spawns its link child Orskel beside it, the build's own Orskel. After a while the run
# prints the knob events log (with Orskel's carrier status lines),
# asks launchctl for a kickstart -k (the restart Tilmet itself asks for when its link
# child is another build), stops the helper and prints the log as it left it.
#
#   tools/run_tilmet.sh [--build DIR] [--seconds N]
#
# --build DIR: take the programs from the build folder DIR instead of building build/release.
# --seconds N: how long the helper runs before each look at its log (default 6).
#
# Everything goes to scratch folders removed at exit, never the user's own; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
seconds=6
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || { echo "run_tilmet: --build needs a folder" >&2; exit 2; }; build="$2"; shift ;;
    --seconds) [ $# -ge 2 ] || { echo "run_tilmet: --seconds needs a number" >&2; exit 2; }; seconds="$2"; shift ;;
    *) echo "usage: tools/run_tilmet.sh [--build DIR] [--seconds N]" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$build" ]; then
  ./tools/bootstrap.sh
  build=build/release
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DREZOVERIZO_BUILD_TESTS=OFF
  cmake --build "$build" --target tilmet orskel rezoverizo_launchctl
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
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
  fi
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
echo "run_tilmet: Tilmet runs as pid $agent_pid with $orskel as its Orskel"
sleep "$seconds"
echo "run_tilmet: $log after ${seconds} s:"
sed 's/^/  /' "$log"

"$REZOVERIZO_LAUNCHCTL_PATH" kickstart -k "$target"
agent_pid=$(pid_of_agent)
echo "run_tilmet: kickstart -k replaced the helper; it runs as pid $agent_pid"
sleep "$seconds"

kill -TERM "$agent_pid"
for _ in $(seq 1 200); do
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.05
done
echo "run_tilmet: the helper quit; $log as it left it:"
sed 's/^/  /' "$log"
