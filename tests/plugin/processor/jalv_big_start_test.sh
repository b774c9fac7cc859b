#!/usr/bin/env bash
# The 64x64 build starting in jalv with a calibration of 512 matrix routes of 65536 taps in
# its calibrations folder (bench/bench_responses.py), on a JACK server with the dummy driver
# at 48 kHz and 128-sample periods: the calibration auto-loads while jalv's graph runs, the
# output sounds, and the server's log from its own start until then holds no stall of the
# graph. The start is bench/host_compare.sh's own, once (its one round: jalv started, JACK's
# client list polled until the ports appear, a probe client started and closed again until
# the output sounds, then the measurement), and its row's last column is the server's
# "Process error" lines and xruns of the start.
#
# A start that reports its latency late has jalv 1.6.6 ask the server for a latency
# recompute from its audio thread while the script's clients come and go; the server then
# answers only at its client timeout, and the graph stops for hundreds to thousands of
# cycles. That is what this row fails on. A single missed cycle at jalv's own activation,
# when the server's answer to the one recompute waits behind that activation's work, is
# jalv's own and is shown, not failed (bench/README has the series).
#
#   jalv_big_start_test.sh HOST_COMPARE RELEASE_BUNDLES PROBE
set -euo pipefail

host_compare="$1"
bundles="$2"
probe="$3"
[ -d "$bundles" ] || { echo "FAIL: no release bundles in $bundles (tools/test.sh builds them)" >&2; exit 1; }

# Fewer failed cycles than this are misses a busy machine can give (34 in a fresh-clone CI run,
# its tests beside the start on the same cores); the stalls this row is for ran 289 to 3749.
most_start_errors=150

out=$(bash "$host_compare" --bundles "$bundles" --probe "$probe" --channels 64 --routes 512 --taps 65536 \
        --cases ir --rounds 1 --seconds 1 2>&1) || { echo "$out" >&2; echo "FAIL: the start did not reach a sounding output" >&2; exit 1; }
echo "$out"
row=$(awk '$1 == "1" && $2 == "ir"' <<< "$out")
[ -n "$row" ] || { echo "FAIL: no measured round in the output" >&2; exit 1; }
errors=$(awk '{ gsub(",", "", $(NF - 1)); print $(NF - 1) }' <<< "$row")
xruns=$(awk '{ print $NF }' <<< "$row")
echo "start of the 512-route calibration: $errors Process errors, $xruns xruns"
[ "$errors" -lt "$most_start_errors" ] \
  || { echo "FAIL: the graph stalled at the start: $errors cycles not finished (fewer than $most_start_errors expected)" >&2; exit 1; }
