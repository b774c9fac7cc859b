#!/usr/bin/env bash
# The plain LV2 build in jalv (as tools/run_in_lv2_host.sh runs it) with the fake knob
# helper serving the local channel of a runtime folder of the test's own: the instance
# registers under the host name "Unknown" (jalv is no host JUCE knows), publishes its
# state once the helper makes it the knob's target, and a knob turn lowers its volume,
# which its next publish reports.
#
#   jalv_knob_test.sh BUNDLE_DIR PROBE RUN_SCRIPT FAKE_TILMET
#   jalv_knob_test.sh drive WORK      (the run script runs this while jalv runs)
#
# The fake reads one command per line from the FIFO WORK/fake.in and answers each with
# one line appended to WORK/fake.out.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/fake_knob_requests.sh"

# A little-endian signed 16-bit field at a byte offset of a frame in hex.
s16_at() {
  local hex="$1" at="$2" value
  value=$((16#${hex:$((2 * at + 2)):2}${hex:$((2 * at)):2}))
  ((value >= 32768)) && value=$((value - 65536))
  echo "$value"
}

# L_REGISTER = 01, L_PUBLISH = 04, L_KNOB_INPUT = 05, L_TARGET = 07. A frame's header:
# 0x4B, version 1, type, payload length, the u32 instance id; the fake registers the
# instance as 7.
drive() {
  exec 4> "$work/fake.in"
  wait_for "the instance's registration" has_frames 01 1
  local register name_hex name="" at
  register=$(frames_of_type 01 | head -n 1)
  [ "${#register}" = 98 ] || expect_fail "L_REGISTER is $((${#register} / 2)) bytes, not 49: $register"
  # The name: from payload byte 9, up to its terminating zero.
  name_hex=${register:34}
  for ((at = 0; at < ${#name_hex}; at += 2)); do
    [ "${name_hex:at:2}" = 00 ] && break
    name+="\\x${name_hex:at:2}"
  done
  name=$(printf "$name")
  [ "$name" = Unknown ] || expect_fail "the instance registered as '$name', not 'Unknown': $register"
  echo "registered as '$name'"
  [ "$(count_of_type 04)" = 0 ] || expect_fail "the instance published before it was the knob's target"

  [ "$(request "send 4b0107010700000001")" = sent ] || expect_fail "the target frame was not sent"
  wait_for "a publish after the instance became the target" has_frames 04 1
  # Its state did not change: a second publish would repeat the first. A second is many
  # ticks, so a repeat shows by then.
  sleep 1
  local publishes first second before after
  publishes=$(frames_of_type 04)
  [ "$(grep -c . <<< "$publishes")" = 1 ] || expect_fail "an unchanged state was published more than once: $publishes"
  first=$publishes
  [ "${first:0:16}" = 4b01041007000000 ] || expect_fail "the publish is not instance 7's 16-byte L_PUBLISH: $first"
  before=$(s16_at "$first" 12)
  echo "published once as the target, volume $before hundredths of a dB"

  # A turn of -150 steps (delta in the low half of the second word): -1.50 dB.
  [ "$(request "send 4b01050807000000""00000000""6aff0000")" = sent ] || expect_fail "the turn was not sent"
  wait_for "a publish after the turn" has_frames 04 2
  second=$(frames_of_type 04 | sed -n 2p)
  after=$(s16_at "$second" 12)
  [ "$after" = $((before - 150)) ] || expect_fail "after a -150 turn the volume is $after, from $before: $second"
  echo "the turn moved the volume from $before to $after hundredths of a dB"
}

if [ "${1:-}" = drive ]; then
  work="$2"
  drive
  exit 0
fi

bundles="$(cd "$1" && pwd)"
probe="$2"
run_script="$3"
fake="$4"
work=$(mktemp -d)
. "$(dirname "$0")/../../../tools/own_processes.sh"
fake_pid=""
cleanup() {
  exec 4>&- 2> /dev/null || true
  stop_pid "$fake_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The channel lives in the runtime folder: one of the test's own, shared by the fake
# and jalv.
mkdir -m 0700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
mkfifo "$work/fake.in"
: > "$work/fake.out"
"$fake" < "$work/fake.in" >> "$work/fake.out" 2> "$work/fake.log" &
fake_pid=$!
own "$fake_pid"
exec 4> "$work/fake.in"
wait_for "the fake knob helper's start" grep -qx ready "$work/fake.out"

"$run_script" --bundles "$bundles" --probe "$probe" --uri "urn:rezoverizo:velko-pellisk" --channels 2 --seconds 1 \
  --server "velko-knob-$$" --then "bash '$0' drive '$work'" \
  || expect_fail "the knob checks in jalv failed (the fake's log: $(cat "$work/fake.log"))"
echo quit >&4
status=0
wait "$fake_pid" || status=$?
fake_pid=""
[ "$status" = 0 ] || expect_fail "the fake knob helper ended with status $status: $(cat "$work/fake.log")"
