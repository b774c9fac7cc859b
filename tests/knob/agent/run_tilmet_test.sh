#!/usr/bin/env bash
# The README's run of Tilmet on a build folder: the helper starts, spawns its link child,
# is replaced by kickstart -k and quits, and its events log shows both starts. The child
# is the build's Orskel: the log holds the status lines of its USB carrier, which only
# the real link process sends (the simulated link child of the tests never does).
set -euo pipefail
repo=$1
build=$2
out=$("$repo/tools/run_tilmet.sh" --build "$build" --seconds 2 --no-knob)
printf '%s\n' "$out"
final=$(printf '%s\n' "$out" | sed -n '/the helper quit/,$p')
# The log folds a line repeated within its window into one with "(xN)".
starts=$(printf '%s\n' "$final" | awk '/helper started, build / { n = 1; if (match($0, /\(x[0-9]+\)$/)) n = substr($0, RSTART + 2, RLENGTH - 3); total += n } END { print total + 0 }')
[ "$starts" -eq 2 ] || { echo "run_tilmet_test: the final log does not show two starts" >&2; exit 1; }
printf '%s\n' "$final" | grep -q 'child started (spawn 1)' || { echo "run_tilmet_test: no child was spawned" >&2; exit 1; }
printf '%s\n' "$out" | grep -q 'with .*/src/knob/link/Orskel as its Orskel' || { echo "run_tilmet_test: the run did not take the build's Orskel" >&2; exit 1; }
printf '%s\n' "$final" | grep -Eq ' usb status (no-device|no-stack|open-refused|up)' || { echo "run_tilmet_test: no status line of Orskel's USB carrier: the child is not the real Orskel" >&2; exit 1; }
