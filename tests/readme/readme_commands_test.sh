#!/usr/bin/env bash
# Runs every shell block of the README as a user pastes it, so that a change that breaks a
# command the README shows fails here. Each block runs with bash -e in its own process group,
# from a copy of the repository's folder (its entries linked, `build/release` linked to the
# release build given), in a scratch home with its own XDG folders, runtime folder and
# temporary folder, with no display, no session bus and no service but a dead loopback
# address: whatever servers a block needs it starts itself (run_in_lv2_host.sh its JACK
# server, ardour7-lua its Dummy backend). The blocks run in the README's order in that one
# home, as a user reads on. A line "# TEXT" in a block is what the command before it
# prints: the block passes only when its output holds each such line, "…" standing for
# any text. readme_blocks.py says which blocks are left out and how they are marked.
#
#   readme_commands_test.sh SOURCE_DIR RELEASE_BUILD_DIR
set -euo pipefail

source_dir="$(cd "$1" && pwd)"
release="$(cd "$2" && pwd)"
bound=600

. "$source_dir/tools/own_processes.sh"
scratch=$(mktemp -d)
block_pid=""
cleanup() {
  [ -z "$block_pid" ] || stop_group "$block_pid" 50
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "FAIL: $1" >&2
  exit 1
}

for program in src/plugin/lv2/jack_signal_probe src/wizard/app/ondrel src/desktop/app/tessaly-desktop \
               src/knob/agent/Tilmet src/knob/link/Orskel src/platform/launchctl/launchctl; do
  [ -x "$release/$program" ] || fail "the release build $release has no $program: build it as tools/test.sh does"
done
ls -d "$release"/src/plugin/lv2/bundles/LV2/*.lv2 > /dev/null 2>&1 \
  || fail "the release build $release has no LV2 bundles: build the target velko_pellisk_lv2"

# The repository as the user sees it, with the release build in its place.
repository="$scratch/repository"
mkdir -p "$repository/build"
for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
  [ -e "$entry" ] || continue
  case "$(basename "$entry")" in build | .git) continue ;; esac
  ln -s "$entry" "$repository/$(basename "$entry")"
done
ln -s "$release" "$repository/build/release"

blocks="$scratch/blocks"
mkdir -p "$blocks"
/usr/bin/python3 "$source_dir/tests/readme/readme_blocks.py" "$source_dir/README.md" "$blocks" > "$scratch/list" \
  || fail "the README's shell blocks could not be read"
sed 's/^/readme: /' "$scratch/list"

home="$scratch/home"
mkdir -p "$home" "$scratch/run" "$scratch/tmp"
chmod 700 "$scratch/run"
# Debian's own PATH, so that python3 is the system's (with NumPy) as on a machine the
# README's set-up made.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" \
       XDG_RUNTIME_DIR="$scratch/run" TMPDIR="$scratch/tmp"
unset LV2_PATH DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS JACK_DEFAULT_SERVER PULSE_SERVER \
      PIPEWIRE_REMOTE XDG_DOCUMENTS_DIR XDG_CONFIG_DIRS XDG_DATA_DIRS \
      REZOVERIZO_WIZARD_PATH REZOVERIZO_LAUNCHCTL_PATH REZOVERIZO_SIMULATED_AUDIO
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"

ran=0
while read -r verdict line _; do
  [ "$verdict" = run ] || continue
  block=$(printf '%s/%03d.sh' "$blocks" "$line")
  output="$scratch/output-$line"
  status=0
  (cd "$repository" && exec setsid timeout -k 10 "$bound" bash -e "$block") > "$output" 2>&1 &
  block_pid=$!
  own "$block_pid"
  wait "$block_pid" || status=$?
  own_process_forget "$block_pid"
  block_pid=""
  if [ "$status" != 0 ]; then
    echo "--- README.md line $line:" >&2
    cat "$block" >&2
    echo "--- its output (the last 40 lines):" >&2
    tail -n 40 "$output" >&2
    [ "$status" = 124 ] && fail "the block at README.md line $line did not end within $bound s"
    fail "the block at README.md line $line failed (exit status $status)"
  fi
  # Each "# TEXT" line is a line of the block's output; "…" stands for any text.
  while IFS= read -r expected; do
    if ! /usr/bin/python3 -c '
import re, sys
wanted = re.compile("^" + ".*".join(re.escape(part) for part in sys.argv[1].split("\u2026")) + "$")
sys.exit(0 if any(wanted.match(line.rstrip("\n")) for line in open(sys.argv[2], errors="replace")) else 1)
' "$expected" "$output"; then
      echo "--- README.md line $line:" >&2
      cat "$block" >&2
      echo "--- its output:" >&2
      cat "$output" >&2
      fail "the block at README.md line $line did not print: $expected"
    fi
  done < <(sed -n 's/^# //p' "$block")
  echo "readme: the block at line $line passed"
  ran=$((ran + 1))
done < "$scratch/list"
echo "readme: $ran blocks ran as written"
