#!/usr/bin/env bash
# A calibration of 512 matrix routes of 65536 taps replaced by another while jalv plays: the
# 64x64 build on a JACK server with the dummy driver at 48 kHz and 128-sample periods, noise
# into every input, and jalv's console applying a saved state that names the other calibration,
# three times (bench/replace_while_playing.sh, with transparent huge pages off for jalv and
# jalv's reads traced). Each replacement reads the new file, builds the new engine beside the
# playing one and switches to it: the old sound plays on until the switch, the output never
# falls silent, and no single read of jalv's threads asks the kernel for more than a megabyte.
#
# With large pages off, the file's read and the engine's memory take the most page faults, and
# that is where a load took the graph's cores: one read of the whole 130 MB file held a core for
# some 26 ms at a time on a kernel without full preemption (this machine's, and the voluntary
# default of many distributions), ten periods of a real-time thread waiting for it. The size of
# the reads is what the row fails on, as the machine's load does not change it; the missed
# cycles of each replacement are shown, and fail the row only when they pass what any load gave
# (a busy CI machine gave up to 9 together, the read held in the kernel 6 to 26).
#
#   jalv_big_replacement_test.sh REPLACE_WHILE_PLAYING RELEASE_BUNDLES PROBE SAVER
set -euo pipefail

replace="$1"
bundles="$2"
probe="$3"
saver="$4"
[ -d "$bundles" ] || { echo "FAIL: no release bundles in $bundles (tools/test.sh builds them)" >&2; exit 1; }

# Missed cycles and xruns together of one replacement that fail the row: some 80 ms of the graph
# held up, as by an audio thread that waited for a part of the load.
most_misses=60
# A read's copy into fresh pages runs in the kernel without offering its core: a megabyte holds
# it for some 0.2 ms.
largest_read=$((1 << 20))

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
        --replacements 3 --no-large-pages --trace-reads --scratch "$scratch" "${pin[@]}" 2>&1) \
  || { echo "$out" >&2; echo "FAIL: the replacements did not run to their end" >&2; exit 1; }
echo "$out"

rows=$(awk '$1 ~ /^[0-9]+$/ && ($2 == "a" || $2 == "b") && NF >= 14' <<< "$out")
[ "$(wc -l <<< "$rows")" = 3 ] || { echo "FAIL: not three measured replacements in the output" >&2; exit 1; }
status=0
while read -r n to errors xruns _ new_ms fit_db off steady_ms silent _; do
  read -r _ _ read_bytes reader <<< "$(awk -v n="$n" '$1 == "read" && $2 == n' <<< "$out")"
  echo "replacement $n (to $to): $errors Process errors, $xruns xruns; new engine at $new_ms ms (fit $fit_db dB, $off periods neither sound), steady at $steady_ms ms; largest read ${read_bytes:-?} bytes (${reader:-?})"
  if [ -z "${read_bytes:-}" ]; then
    echo "FAIL: replacement $n: no measure of its reads in the output" >&2
    status=1
    continue
  fi
  if [ $((errors + xruns)) -ge "$most_misses" ]; then
    echo "FAIL: replacement $n stalled the graph: $errors cycles not finished and $xruns xruns (fewer than $most_misses together expected)" >&2
    status=1
  fi
  if [ "$read_bytes" -gt "$largest_read" ]; then
    echo "FAIL: replacement $n: one read of $read_bytes bytes by $reader (at most $largest_read expected): a read that large keeps its core from the graph's threads" >&2
    status=1
  fi
  if [ "$read_bytes" = 0 ]; then
    echo "FAIL: replacement $n: no read of jalv's was recorded (the new calibration's file was not read)" >&2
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
  # A take with a missed cycle is not judged so: the probe's record then lacks what the plug-in
  # heard in it, and the old sound's prediction fails from there on, as if it had left.
  if [ "$new_ms" != none ] && [ "$new_ms" -lt 50 ]; then
    if [ $((errors + xruns)) = 0 ]; then
      echo "FAIL: replacement $n: the old sound broke off $new_ms ms after the request, before the new engine could be ready (fit $fit_db dB)" >&2
      status=1
    else
      echo "replacement $n: the old sound's end at $new_ms ms is not judged: the graph missed cycles in the take"
    fi
  fi
done <<< "$rows"
exit "$status"
