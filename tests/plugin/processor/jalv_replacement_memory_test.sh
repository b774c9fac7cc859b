#!/usr/bin/env bash
# What a replaced engine held goes back to the system: the 16x16 build in jalv on a JACK server
# with the dummy driver, a calibration of 256 matrix routes of 65536 taps replaced by another
# and back again while jalv plays (bench/replace_while_playing.sh, jalv's own preset command),
# twenty times. Each replacement builds the new engine beside the playing one and frees the
# old; jalv's resident memory (/proc) after the twentieth must be at most after the first plus
# what the plug-in's caches grew by meanwhile (their own accounting, read from the process's
# share registry; where it cannot be read, nothing is allowed for it) plus a tenth of the first.
#
# Freed convolver memory that stays resident grows jalv by some 32 MB every second
# replacement here (537 to 664 MB after twenty, bound 590); given back, the figure stays within
# a few MB of the first's (506 to 511 MB) once the replaced engine is freed, which the script
# waits for (bounded; where one replacement's block stays until the next, the one before it is
# judged). A smaller calibration shows the fault less clearly: 128 routes grew 336 to 425 MB
# without the discard, but kept a 32 MB block until the next replacement in a third of them with
# it, a tenth of the first. The figures are read after each take, with no timing in them: a
# loaded machine changes when a replacement ends, not what it leaves behind. A start of jalv
# that hangs on the JACK server is ended and made once more, and the output says so.
#
#   jalv_replacement_memory_test.sh REPLACE_WHILE_PLAYING RELEASE_BUNDLES PROBE SAVER
set -euo pipefail

replace="$1"
bundles="$2"
probe="$3"
saver="$4"
[ -d "$bundles" ] || { echo "FAIL: no release bundles in $bundles (tools/test.sh builds them)" >&2; exit 1; }
replacements=20

# Pinned as the bench is, to the machine's last four cores.
cores=$(nproc)
pin=()
[ "$cores" -lt 4 ] || pin=(--cpus "$((cores - 4))-$((cores - 1))")

# jalv's console takes no "-" in a preset's path, so the scratch folder's name is letters and
# digits only. Short takes: the responses are 1.4 s long and the old sound's delay is found
# before the request; the new engine, some 0.2 s after it on an idle machine, 0.6 s at a load
# of 24 and up to 1.3 s beside stress-ng at 35, must start within the take's last 2.6 s.
scratch=$(mktemp -u /tmp/replacememXXXXXXXX)
status=0
out=$(bash "$replace" --bundles "$bundles" --probe "$probe" --saver "$saver" --channels 16 --routes 256 --taps 65536 \
        --replacements "$replacements" --seconds 4.6 --request-at 1.8 --within 10 --scratch "$scratch" "${pin[@]}" 2>&1) \
  || status=$?
echo "$out"
if [ "$status" = 3 ]; then
  echo "FAIL: jalv's resident memory grew over $replacements replacements beyond what its caches hold plus a tenth:" \
       "memory a replaced engine freed stays the process's" >&2
  exit 1
fi
[ "$status" = 0 ] || { echo "FAIL: the replacements did not run to their end" >&2; exit 1; }
rows=$(awk '$1 ~ /^[0-9]+$/ && ($2 == "a" || $2 == "b") && NF >= 14' <<< "$out")
[ "$(wc -l <<< "$rows")" = "$replacements" ] || { echo "FAIL: not $replacements measured replacements in the output" >&2; exit 1; }
grep -q "^jalv's resident memory after replacement $replacements: .*at most [0-9]* MB$" <<< "$out" \
  || { echo "FAIL: no figure of jalv's resident memory after the last replacement" >&2; exit 1; }
