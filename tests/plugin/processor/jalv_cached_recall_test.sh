#!/usr/bin/env bash
# Snapshot recalls in a real host: the plain LV2 build in jalv (as tools/run_in_lv2_host.sh
# runs it) with two snapshot slots, each naming a NumPy-written calibration, and "keep in
# memory" on; the fake knob helper makes the instance the knob's target and presses the
# knob's recall buttons. Slot 1 and then slot 2 are recalled, each correcting by its own
# calibration's gain. Then the first calibration's archive is cut off behind its recipe
# header, so that a read of it fails, and slot 1 is recalled again while a tone plays
# through the plug-in: it corrects by the first calibration's gain again (the recall was
# built from what the instance kept in memory, not from the file), and the output has no
# gap (no run of silent samples) across the recall.
#
#   jalv_cached_recall_test.sh BUNDLE_DIR PROBE RUN_SCRIPT FAKE_TILMET CALIBRATION_SCRIPT
#   jalv_cached_recall_test.sh drive WORK PROBE   (the run script runs this while jalv runs)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../knob/fake_knob_requests.sh"

# L_SNAPSHOTS (0c) carries the slot mask (two bytes) and the active slot (255: none).
active_slot() {
  local last
  last=$(frames_of_type 0c | tail -n 1)
  [ -n "$last" ] || { echo none; return 0; }
  echo $((16#${last:20:2}))
}
is_active() { [ "$(active_slot)" = "$1" ]; }

# A press of the knob's recall button for a slot (0-based): L_KNOB_PRESS (06) of instance
# 7, the button's code 16 + slot, acted (2).
press_recall() {
  local code
  code=$(printf '%02x' $((16 + $1)))
  [ "$(request "send 4b01060807000000""00000000""${code}020000")" = sent ] || expect_fail "the press of recall $(($1 + 1)) was not sent"
}

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<< "$2"; }

# Plays a tone through the plug-in for the given seconds and prints the probe's summary.
measure() {
  "$probe" --server "$JACK_DEFAULT_SERVER" --client velko --channels 2 --seconds "$1" --settle 0.25 --level -12 \
    > "$work/measure.out" 2> "$work/measure.log" || expect_fail "the probe could not measure: $(cat "$work/measure.log")"
  tail -n 1 "$work/measure.out"
}

expect_gain() {
  local summary="$1" gain="$2" what="$3" measured
  measured=$(field gain_db "$summary")
  awk -v m="$measured" -v e="$gain" 'BEGIN { exit !(m - e < 0.1 && e - m < 0.1) }' \
    || expect_fail "$what: the plug-in corrects by $measured dB, not $gain dB ($summary)"
}

recall_and_wait() {
  press_recall "$1"
  wait_for "the recall of slot $(($1 + 1)) (the knob told of it as the current slot)" is_active "$1"
}

drive() {
  exec 4> "$work/fake.in"
  wait_for "the instance's registration" has_frames 01 1
  [ "$(request "send 4b0107010700000001")" = sent ] || expect_fail "the target frame was not sent"
  wait_for "the snapshot list" has_frames 0c 1

  # 20 log10 of the calibrations' gains 0.25 and 0.5.
  local first=-12.04 second=-6.02 summary
  recall_and_wait 0
  summary=$(measure 1)
  expect_gain "$summary" "$first" "after the first recall of slot 1"
  echo "slot 1 recalled: the plug-in corrects by $(field gain_db "$summary") dB"
  recall_and_wait 1
  summary=$(measure 1)
  expect_gain "$summary" "$second" "after the recall of slot 2"
  echo "slot 2 recalled: the plug-in corrects by $(field gain_db "$summary") dB"

  # From here on a read of the first calibration fails.
  /usr/bin/python3 -c "import sys; f = open(sys.argv[1], 'r+b'); f.truncate(4117); f.close()" "$work/home/cals/resident_0.tessaly-recipe"

  # The second recall of slot 1 while a tone plays: no gap at the output.
  "$probe" --server "$JACK_DEFAULT_SERVER" --client velko --channels 2 --seconds 4 --settle 0.25 --level -12 \
    > "$work/across.out" 2> "$work/across.log" &
  local across=$!
  sleep 1
  recall_and_wait 0
  wait "$across" || expect_fail "the probe could not measure across the recall: $(cat "$work/across.log")"
  summary=$(tail -n 1 "$work/across.out")
  local silence
  silence=$(field longest_silence "$summary")
  [[ "$silence" =~ ^[0-9]+$ ]] || expect_fail "the probe reported no longest silence: $summary"
  # A gap of a block or more is audible; the engine's fade-in starts at one silent sample.
  [ "$silence" -lt 16 ] || expect_fail "the output fell silent for $silence samples across the second recall of slot 1"
  echo "across the second recall of slot 1 the longest run of silent output samples is $silence"

  summary=$(measure 1)
  expect_gain "$summary" "$first" "after the second recall of slot 1, whose file can no longer be read"
  echo "slot 1 recalled again without its file: the plug-in corrects by $(field gain_db "$summary") dB"
}

if [ "${1:-}" = drive ]; then
  work="$2"
  probe="$3"
  drive
  exit 0
fi

bundles="$(cd "$1" && pwd)"
probe="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
run_script="$3"
fake="$4"
writer="$5"
work=$(mktemp -d)
. "$(dirname "$0")/../../../tools/own_processes.sh"
fake_pid=""
cleanup() {
  exec 4>&- 2> /dev/null || true
  stop_pid "$fake_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The plug-in's home: the two calibrations, and the snapshot store naming them.
home="$work/home"
mkdir -p "$home/cals" "$home/.config/RezovErizo"
/usr/bin/python3 "$writer" "$home/cals" 2 2 1024 > /dev/null || expect_fail "the calibrations could not be written"
/usr/bin/python3 - "$home" > "$home/.config/RezovErizo/snapshots.json" << 'EOF'
import json, sys
home = sys.argv[1]
slots = {}
for i in range(2):
    slots[str(i + 1)] = {
        "empty": False, "name": "Room %d" % (i + 1), "colorIndex": 0,
        "calPath": "%s/cals/resident_%d.tessaly-recipe" % (home, i), "calFileUuid": "resident-cal-%d" % i,
        "calibrationId": "", "calDisplayName": "Room %d" % (i + 1), "eqJson": "",
        "volumeDb": 0.0, "volumeMode": 2, "muteSoloMode": 0,
    }
print(json.dumps({
    "version": 1, "revision": 1, "writerNonce": "0" * 32,
    "settings": {"keepInMemory": True, "hostParamMode": "discrete", "constantLatency": False,
                 "slimParsedConfigs": True, "shareMemory": True},
    "slots": slots,
}))
EOF

# The knob helper's channel lives in the runtime folder: one of the test's own, shared by
# the fake and jalv.
mkdir -m 0700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
mkfifo "$work/fake.in"
: > "$work/fake.out"
"$fake" < "$work/fake.in" >> "$work/fake.out" 2> "$work/fake.log" &
fake_pid=$!
own "$fake_pid"
exec 4> "$work/fake.in"
wait_for "the fake knob helper's start" grep -qx ready "$work/fake.out"

"$run_script" --bundles "$bundles" --probe "$probe" --uri "urn:rezoverizo:velko-pellisk" --channels 2 --seconds 0.5 \
  --home "$home" --server "velko-recall-$$" --then "bash '$0' drive '$work' '$probe'" \
  || expect_fail "the recalls in jalv failed (the fake's log: $(cat "$work/fake.log"))"
echo quit >&4
status=0
wait "$fake_pid" || status=$?
fake_pid=""
[ "$status" = 0 ] || expect_fail "the fake knob helper ended with status $status: $(cat "$work/fake.log")"
