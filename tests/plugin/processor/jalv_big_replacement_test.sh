#!/usr/bin/env bash
# A calibration of 512 matrix routes of 65536 taps replaced by another while jalv plays: the
# 64x64 build on a JACK server with the dummy driver at 48 kHz and 128-sample periods, noise
# into every input, and jalv's console applying a saved state that names the other calibration,
# three times (bench/replace_while_playing.sh, with transparent huge pages off for jalv). Each
# replacement reads the new file, builds the new engine beside the playing one and switches to
# it; the server's log from the request to the take's end holds no stall of the graph, the
# output never falls silent, and the old sound plays on until the switch.
#
# With large pages off, the file's read and the engine's memory take the most page faults, and
# that is where a load took the graph's cores: one read of the whole 130 MB file held a core for
# some 26 ms at a time on a kernel without full preemption (this machine's, and the voluntary
# default of many distributions), ten periods of a real-time thread waiting for it.
#
#   jalv_big_replacement_test.sh REPLACE_WHILE_PLAYING RELEASE_BUNDLES PROBE SAVER
set -euo pipefail

replace="$1"
bundles="$2"
probe="$3"
saver="$4"
[ -d "$bundles" ] || { echo "FAIL: no release bundles in $bundles (tools/test.sh builds them)" >&2; exit 1; }

# A replacement with fewer missed cycles and xruns together than this is a miss a busy machine
# can give, shown and not failed; the stalls of a read held in the kernel ran 6 to 26.
most_misses=5

# The server and every client on four cores of the machine (its last four), as on the bench:
# the load's threads then share their cores with the graph's real-time threads, as on a
# machine of four cores.
cores=$(nproc)
pin=()
[ "$cores" -lt 4 ] || pin=(--cpus "$((cores - 4))-$((cores - 1))")

# jalv's console takes no "-" in a preset's path (the script says so), so the scratch folder's
# name is letters and digits only.
scratch=$(mktemp -u /tmp/replaceXXXXXXXX)
out=$(bash "$replace" --bundles "$bundles" --probe "$probe" --saver "$saver" --channels 64 --routes 512 --taps 65536 \
        --replacements 3 --no-large-pages --scratch "$scratch" "${pin[@]}" 2>&1) \
  || { echo "$out" >&2; echo "FAIL: the replacements did not run to their end" >&2; exit 1; }
echo "$out"

rows=$(awk '$1 ~ /^[0-9]+$/ && ($2 == "a" || $2 == "b") && NF >= 14' <<< "$out")
[ "$(wc -l <<< "$rows")" = 3 ] || { echo "FAIL: not three measured replacements in the output" >&2; exit 1; }
status=0
while read -r n to errors xruns _ new_ms fit_db off steady_ms silent _; do
  echo "replacement $n (to $to): $errors Process errors, $xruns xruns; new engine at $new_ms ms (fit $fit_db dB, $off periods neither sound), steady at $steady_ms ms"
  if [ $((errors + xruns)) -ge "$most_misses" ]; then
    echo "FAIL: replacement $n stalled the graph: $errors cycles not finished and $xruns xruns (fewer than $most_misses together expected)" >&2
    status=1
  fi
  # No 10 ms of the output silent, and the old sound plays on after the request: the new
  # calibration's load takes hundreds of milliseconds, so an output that leaves the old
  # responses within 50 ms of the request (a host that stopped running the plug-in while it
  # applied the preset: silent periods, then the old engine out of time with what was played)
  # is not the switch.
  if [ "$silent" != 0 ]; then
    echo "FAIL: replacement $n: the output fell silent for $silent ms" >&2
    status=1
  fi
  if [ "$new_ms" != none ] && [ "$new_ms" -lt 50 ]; then
    echo "FAIL: replacement $n: the old sound broke off $new_ms ms after the request, before the new engine could be ready (fit $fit_db dB)" >&2
    status=1
  fi
done <<< "$rows"
exit "$status"
