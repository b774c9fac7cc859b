#!/usr/bin/env bash
# A build of the plug-in in Ardour, headless (ardour7-lua on the Dummy backend, 48 kHz), as a
# person uses it: a session of this test's own with a stereo track holding a recorded take of
# white noise (written by NumPy), the plug-in inserted on the track, where it auto-loads the
# sample calibration of its home (-6 dB and 24 samples, and the latency budget of 10 ms in its
# filters, which it reports: 480 samples). Ardour compensates the reported latency, so what
# it renders through the plug-in is measured against the take itself:
#
#   bounce            a bounce of the take through the track: -6.00 dB, +24 samples;
#   export_corrected  an export with "Auto bypass when rendering" turned off (in the plug-in's
#                     saved state, as its page leaves it): -6.00 dB, +24 samples;
#   export_dry        an export with that setting on, as it is by default: the take as it is,
#                     0.00 dB, in place (0 samples);
#   bypass            a bounce with the plug-in's Bypass parameter switched on (as Ardour's
#                     generic interface does it): the take as it is, 0.00 dB, in place, the
#                     calibration's bypass delays being its latency budget;
#   bypass_automated  a bounce with Bypass automated from off to on at 3 s: before it
#                     -6.00 dB, +24 samples, after it 0.00 dB, in place;
#   switch_bounce     a bounce with Bypass automated on at 2 s and off again at 4.5 s: every
#                     stretch of each channel is the corrected sound, the take as it is or their
#                     crossfade, each switch one crossfade (bypass_switch_take.py); Ardour
#                     hands an automated parameter to the plug-in some periods from its point
#                     (seen: 10 ms early to 60 ms late), which the judge's stretches leave room for.
#                     The take goes on for 6 s more with a sine on both channels and the same
#                     two switches at 8 s and 10.5 s: within each, no step beyond the modelled
#                     crossfade's own and no run of exact zeros (noise hides a click a sine shows),
#                     the sine's level going from the corrected one's to the dry one's and back;
#   switch_export     the same automation in an export with "Auto bypass when rendering" off;
#   restore_gone      the session saved with the calibration in, its file deleted, then
#                     reopened in a new Ardour process: the plug-in says in Ardour's output
#                     that the calibration did not load and why, and plays silence;
#   restore_truncated the same with the calibration's file cut to half its length, and an
#                     export: Ardour's output has the line once, with the reader's reason;
#   restore           the session saved with the calibration in, then reopened in a new Ardour
#                     process after a newer calibration (-12 dB) came into the folder: the
#                     saved one comes back, -6.00 dB, +24 samples.
#
#   ardour_test.sh CASE URI BUNDLE_DIR CALIBRATION_WRITER
#
# Each case has its own scratch folder (home, session, export) and Ardour processes of its
# own, one after another, each ending when its script quits.
set -euo pipefail

case_name="$1"
uri="$2"
bundles="$(cd "$3" && pwd)"
writer="$4"
here="$(cd "$(dirname "$0")" && pwd)"
road="$here/ardour_session_road.lua"
take_tool="$here/ardour_take.py"
judge="$here/bypass_switch_take.py"
case "$case_name" in
  bounce | bypass | bypass_automated | switch_bounce | switch_export | export_corrected | export_dry | restore | restore_gone \
    | restore_truncated) ;;
  *) echo "ardour_test: unknown case $case_name" >&2; exit 2 ;;
esac
command -v ardour7-lua > /dev/null || { echo "ardour_test: ardour7-lua is not installed (tools/bootstrap.sh --tests)" >&2; exit 1; }

scratch=$(mktemp -d)
cd "$here/../../.."
. tools/own_processes.sh
ardour_pid=""
cleanup() {
  stop_pid "$ardour_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "FAIL: $1" >&2
  [ -s "$scratch/ardour.log" ] && { echo "--- the last Ardour run" >&2; tail -n 40 "$scratch/ardour.log" >&2; }
  exit 1
}

home="$scratch/home"
mkdir -p "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS JACK_DEFAULT_SERVER
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"
# Ardour finds LV2 bundles only in the folders of a path that holds them, not through a
# path naming a bundle's own folder; the system's folder stays in it for Ardour's own.
export LV2_PATH="$bundles:/usr/lib/lv2"
calibrations="$home/Documents/RezovErizo/Calibrations"
/usr/bin/python3 "$writer" "$calibrations" --gain-db -6 --delay 24 > /dev/null

# The export format: 32-bit float WAV at the session's rate, no dither, no normalising.
mkdir -p "$XDG_CONFIG_HOME/ardour7/export"
cat > "$XDG_CONFIG_HOME/ardour7/export/road.preset" << 'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="d1f4c0de-5e1f-4a11-9b0b-00000000f10a" name="Road float WAV">
  <ExportFormat id="20b4ab09-6452-4cb3-bd66-b921cdbd2942"/>
  <ExportFilename>
    <Folder relative="0" path=""/>
    <Field name="label" enabled="1"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="0"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
EOF

# Ardour's interpreter hangs in its start-up with the sanitizers' runtime preloaded, which a
# plug-in built with them needs: these roads take a release build's bundles.
binary=$(find "$bundles" -path '*.lv2/lib*.so' | head -1)
[ -n "$binary" ] || fail "no LV2 bundle in $bundles (build the release build's velko_pellisk_lv2, as tools/test.sh does)"
! nm -D --undefined-only "$binary" 2> /dev/null | grep '__asan_init' > /dev/null \
  || fail "$bundles holds a build with the sanitizers, which Ardour cannot load: give a release build's bundles"

session="$scratch/session"
frames=$((48000 * 6))
# A switch case's take is noise for 6 s, then a sine for 6 s.
sine_from=""
case "$case_name" in switch_bounce | switch_export) sine_from=6 frames=$((48000 * 12)) ;; esac
export ROAD_SESSION_DIR="$session" ROAD_FRAMES="$frames" ROAD_PLUGIN_URI="$uri" ROAD_LATENCY=480 \
       ROAD_EXPORT_DIR="$scratch/export"
mkdir -p "$scratch/export"

# One Ardour process running one step of the road; it ends when the script quits. Ardour's
# own exit status is not the road's (it may abort as it tears its session down): the step
# passed when the script printed "road: done STEP". Ardour 7.3 corrupts its heap in an
# export now and then (with no plug-in on the track as well) and may abort before the
# render is done, or hang in it: a bounce or an export that Ardour's own abort cut short, or
# that did not end within a minute (a step takes some seconds), runs again, up to three times
# in all.
run_step() {
  local step="$1" attempt
  for attempt in 1 2 3; do
    # What a cut-short render left goes first.
    rm -f "$scratch/export"/*.wav "$session/interchange/session/audiofiles"/bounced*
    run_ardour "$step"
    grep -q "^road: done $step$" "$scratch/ardour.log" && break
    case "$step:$status" in
      bounce:134 | bounce:139 | export:134 | export:139) echo "ardour ($step): Ardour ended by its own signal before the end (attempt $attempt)" ;;
      bounce:124 | export:124) echo "ardour ($step): Ardour did not end within $step_seconds s and was stopped (attempt $attempt)" ;;
      *) break ;;
    esac
  done
  if [ "$step" = make ]; then
    grep -q "^road: made 48000 Hz" "$scratch/ardour.log" || fail "the session was not made (status $status)"
  else
    grep -q "^road: done $step$" "$scratch/ardour.log" || fail "Ardour did not finish the step $step (status $status)"
  fi
  sed -n 's/^road: /ardour ('"$step"'): /p' "$scratch/ardour.log"
}
step_seconds=60
run_ardour() {
  local step="$1"
  status=0
  ROAD_STEP="$step" timeout -k 5 "$step_seconds" ardour7-lua "$road" > "$scratch/ardour.log" 2>&1 &
  ardour_pid=$!
  own "$ardour_pid"
  wait "$ardour_pid" || status=$?
  own_process_forget "$ardour_pid"
  ardour_pid=""
  cp "$scratch/ardour.log" "$scratch/ardour-$step.log"
  # Ardour 7.3 now and then aborts as it tears a session down ("double free or corruption"):
  # the plug-in's crash handler, installed in that process, reports that abort too, and its
  # frames, in Ardour's code, attribute it FOREIGN.
  if [ "$status" = 134 ] && [ "$step" != make ]; then
    report=$(ls -t "$XDG_CONFIG_HOME/RezovErizo/Logs"/*_crash.txt 2> /dev/null | head -1 || true)
    [ -n "$report" ] || fail "Ardour aborted in the step $step and no crash report was written"
    grep -qx "Signal:      6 - SIGABRT (Abort)" "$report" && grep -qx "Attribution:   FOREIGN" "$report" \
      || fail "Ardour's own abort in the step $step: $(cat "$report")"
    echo "ardour ($step): Ardour aborted at its exit; $(basename "$report") attributes it FOREIGN"
    mv "$report" "$scratch/"
  fi
}

run_step make
audiofiles="$session/interchange/session/audiofiles"
/usr/bin/python3 "$take_tool" write "$audiofiles/take%L.wav" "$audiofiles/take%R.wav" ${sine_from:+--sine-from "$sine_from"}
run_step insert
# The plug-in's switches are toggles in Ardour's generic interface, its other parameters not.
for switch in bypass dim snap{1..16}; do
  grep -qx "road: parameter $switch toggled=true" "$scratch/ardour-insert.log" \
    || fail "Ardour does not show the switch $switch as a toggle: $(grep "parameter $switch " "$scratch/ardour-insert.log")"
done
for other in volume snapshot; do
  grep -qx "road: parameter $other toggled=false" "$scratch/ardour-insert.log" \
    || fail "Ardour does not show the parameter $other as a slider: $(grep "parameter $other " "$scratch/ardour-insert.log")"
done

# The plug-in's page turns "Auto bypass when rendering" off; the session keeps it in the
# plug-in's state. Here the saved state is changed as the page would leave it.
turn_auto_bypass_rendering_off() {
  local state
  state=$(find "$session/plugins" -name state.ttl | head -1)
  [ -n "$state" ] || fail "the session holds no saved state of the plug-in"
  /usr/bin/python3 - "$state" << 'PY' || fail "the saved state holds no autoBypassRendering on: $(cat "$state")"
# The plug-in's state is its binary state block in JUCE's text form: the byte count, a
# dot, then six bits a character (least significant first) from JUCE's own alphabet.
import re, sys
ALPHABET = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
path = sys.argv[1]
text = open(path).read()
found = re.search(r'StateString>\s*"([0-9]+)\.([^"]*)"', text)
if not found:
    sys.exit(1)
size, chars = int(found.group(1)), found.group(2)
bits = sum(ALPHABET.index(c) << (6 * i) for i, c in enumerate(chars))
blob = bytearray((bits & ((1 << (8 * size)) - 1)).to_bytes(size, "little"))
# The property's name, then the value's size (1) and the marker of a true bool (2; false is 3).
key = b"autoBypassRendering\x00\x01\x01"
at = blob.find(key + b"\x02")
if at < 0:
    sys.exit(1)
blob[at + len(key)] = 3
bits = int.from_bytes(bytes(blob), "little")
chars = "".join(ALPHABET[(bits >> (6 * i)) & 63] for i in range((size * 8 + 5) // 6))
text = text[:found.start(1)] + "%d.%s" % (size, chars) + text[found.end(2):]
open(path, "w").write(text)
PY
}

expected_gain=-6.00
expected_delay=24
case "$case_name" in
  bounce)
    run_step bounce
    rendered=("$audiofiles/bounced%L.wav" "$audiofiles/bounced%R.wav")
    ;;
  bypass)
    expected_gain=0.00
    expected_delay=0
    ROAD_BYPASS=1 run_step bounce
    grep -q "^road: bypass set 1" "$scratch/ardour-bounce.log" || fail "Ardour did not take the Bypass parameter"
    rendered=("$audiofiles/bounced%L.wav" "$audiofiles/bounced%R.wav")
    ;;
  bypass_automated)
    ROAD_BYPASS_AT=3 run_step bounce
    grep -q "^road: bypass automated" "$scratch/ardour-bounce.log" || fail "Ardour did not take the Bypass automation"
    rendered=("$audiofiles/bounced%L.wav" "$audiofiles/bounced%R.wav")
    ;;
  switch_bounce | switch_export)
    # Engaged, then released, in the noise and again in the sine: the judge's two sounds are
    # the corrected one (from 1 s to 1.9 s of each) and the bypassed one (from 2.3 s to 4.3 s).
    switches=2,4.5,8,10.5
    if [ "$case_name" = switch_bounce ]; then
      ROAD_BYPASS_AT=$switches run_step bounce
      rendered=("$audiofiles/bounced%L.wav" "$audiofiles/bounced%R.wav")
    else
      turn_auto_bypass_rendering_off
      ROAD_BYPASS_AT=$switches run_step export
      rendered=("$(find "$scratch/export" -name '*.wav' | head -1)")
      [ -n "${rendered[0]}" ] || fail "the export wrote no WAV file: $(ls -A "$scratch/export")"
    fi
    grep -q "^road: bypass automated 5 events" "$scratch/ardour.log" || fail "Ardour did not take the Bypass automation"
    for half in noise sine; do
      window=(--window 0 "$sine_from")
      [ "$half" = noise ] || window=(--window "$sine_from" $((frames / 48000)))
      /usr/bin/python3 "$take_tool" switch-take "$audiofiles/take%L.wav" "$audiofiles/take%R.wav" "${rendered[@]}" \
        --to "$scratch/take-$half.f32" "${window[@]}" || fail "the render could not be read"
    done
    verdict=0
    /usr/bin/python3 "$judge" "$scratch/take-noise.f32" --channels 2 --rate 48000 --switches 2 \
      --first-stretch 1 1.9 --second-stretch 2.3 4.3 > "$scratch/verdict.txt" || verdict=$?
    sed "s/^/ardour ($case_name, $uri, noise): /" "$scratch/verdict.txt"
    [ "$verdict" = 0 ] || fail "a Bypass switch played something other than the sounds around it and their crossfade"
    for k in 1 2; do
      expected="channel $k: before -6.00 dB at 24 samples, after 0.00 dB at 0 samples"
      line=$(grep "^channel $k: " "$scratch/verdict.txt" | sed 's/-0\.00 dB/0.00 dB/g')
      [[ "$line" == "$expected"* ]] || fail "channel $k is not where the take is: $line; expected $expected"
    done
    # Each switch of the sine against its own two sounds, in a region that holds its automation
    # point's reach (Ardour's early and late handing); the sounds' levels say the switch was made.
    corrected=0.126 dry=0.251
    for judged in "engage 1 1.9 2.3 4.3 1.9 2.3 $corrected $dry" "release 2.3 4.3 5 5.9 4.4 4.8 $dry $corrected"; do
      read -r which first_from first_to second_from second_to region_from region_to before after <<< "$judged"
      /usr/bin/python3 "$judge" "$scratch/take-sine.f32" --channels 2 --rate 48000 --sine \
        --first-stretch "$first_from" "$first_to" --second-stretch "$second_from" "$second_to" \
        --switch-region "$region_from" "$region_to" > "$scratch/verdict.txt" || verdict=$?
      sed "s/^/ardour ($case_name, $uri, sine, $which): /" "$scratch/verdict.txt"
      [ "$verdict" = 0 ] || fail "the sine's $which stepped beyond the crossfade's own or fell silent"
      for k in 1 2; do
        expected="channel $k: sine before at $before, after at $after,"
        line=$(grep "^channel $k: " "$scratch/verdict.txt")
        [[ "$line" == "$expected"* ]] || fail "the sine's $which on channel $k is not between the two sounds: $line; expected $expected"
      done
    done
    exit 0
    ;;
  export_corrected | export_dry)
    if [ "$case_name" = export_corrected ]; then
      turn_auto_bypass_rendering_off
    else
      expected_gain=0.00
      expected_delay=0
    fi
    run_step export
    rendered=("$(find "$scratch/export" -name '*.wav' | head -1)")
    [ -n "${rendered[0]}" ] || fail "the export wrote no WAV file: $(ls -A "$scratch/export")"
    ;;
  restore_gone | restore_truncated)
    saved="$calibrations/calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe"
    [ -f "$saved" ] || fail "the sample calibration is not where the test wrote it: $(ls -A "$calibrations")"
    step="bounce"
    if [ "$case_name" = restore_gone ]; then
      rm -f "$saved"
      expected_line="Velko Pellisk: calibration not loaded: $saved: File not found: $saved (Configuration file required)"
      seen_line() { grep -qxF "$expected_line" "$scratch/ardour.log"; }
    else
      truncate -s $(($(stat -c %s "$saved") / 2)) "$saved"
      step="export"
      expected_line="Velko Pellisk: calibration not loaded: $saved: Failed to load NPZ file ("
      seen_line() { grep -qF "$expected_line" "$scratch/ardour.log"; }
    fi
    # Ardour runs the step while the test reads its output; once the line is there (or
    # Ardour ends), the step goes on and renders.
    rm -f "$audiofiles"/bounced* "$scratch/export"/*.wav
    ROAD_STEP=$step ROAD_UNTIL="$scratch/line-read" timeout -k 5 "$step_seconds" ardour7-lua "$road" > "$scratch/ardour.log" 2>&1 &
    ardour_pid=$!
    own "$ardour_pid"
    line_seen=""
    while own_process_runs "$ardour_pid"; do
      if seen_line; then
        line_seen=1
        break
      fi
      sleep 0.1
    done
    touch "$scratch/line-read"
    status=0
    wait "$ardour_pid" || status=$?
    own_process_forget "$ardour_pid"
    ardour_pid=""
    [ -n "$line_seen" ] || fail "Ardour's output does not say the calibration did not load ('$expected_line'; status $status)"
    grep -q "^road: done $step$" "$scratch/ardour.log" || fail "Ardour did not finish the $step (status $status)"
    lines=$(grep -c "^Velko Pellisk: calibration not loaded: " "$scratch/ardour.log" || true)
    [ "$lines" = 1 ] || fail "Ardour's output has the line $lines times in one restore: $(grep "calibration not loaded" "$scratch/ardour.log")"
    if [ "$case_name" = restore_truncated ]; then
      echo "ardour (restore_truncated): once: $(grep "calibration not loaded" "$scratch/ardour.log")"
      exit 0
    fi
    echo "ardour (restore_gone): $expected_line"
    /usr/bin/python3 - "$audiofiles/bounced%L.wav" "$audiofiles/bounced%R.wav" << 'PY' || fail "the bounce is not silent"
import sys
import numpy as np
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    # The samples of a 32-bit float WAV file: what follows the data chunk's header.
    at = data.find(b"data")
    samples = np.frombuffer(data[at + 8:], dtype="<f4")
    if len(samples) == 0 or np.any(samples != 0.0):
        print("%s: %d samples, peak %g" % (path, len(samples), float(np.max(np.abs(samples))) if len(samples) else 0.0))
        sys.exit(1)
print("ardour (restore_gone): the bounce is silent")
PY
    exit 0
    ;;
  restore)
    # A newer calibration of another id comes into the folder after the session was saved.
    /usr/bin/python3 "$writer" "$calibrations" --gain-db -12 --delay 4 --uuid 5e1f0a03-0000-4000-8000-0000000000aa \
      --name calibration_5e1f0a03_v2_20261223_120000.tessaly-recipe --created-at 1798027200000 > /dev/null
    run_step bounce
    rendered=("$audiofiles/bounced%L.wav" "$audiofiles/bounced%R.wav")
    ;;
esac

# Each stretch measured: the take without its first and last second, or, around an automated
# Bypass, the stretch before it and the one after it.
stretches=("whole" "" "$expected_gain" "$expected_delay")
if [ "$case_name" = bypass_automated ]; then
  stretches=("before the automated Bypass" "--window 1 2.9" -6.00 24 "after the automated Bypass" "--window 3.1 5" 0.00 0)
fi
for ((s = 0; s < ${#stretches[@]}; s += 4)); do
  what="${stretches[s]}" expected_gain="${stretches[s + 2]}" expected_delay="${stretches[s + 3]}"
  # shellcheck disable=SC2086
  line=$(/usr/bin/python3 "$take_tool" measure "$audiofiles/take%L.wav" "$audiofiles/take%R.wav" "${rendered[@]}" ${stretches[s + 1]}) \
    || fail "the render could not be measured"
  echo "ardour ($case_name, $uri, $what): $line"
  for side in left right; do
    gain=$(sed -n "s/.*${side}_gain_db=\([-0-9.inf]*\) .*/\1/p" <<< "$line")
    delay=$(sed -n "s/.*${side}_delay=\([-0-9]*\) .*/\1/p" <<< "$line")
    match=$(sed -n "s/.*${side}_match=\([-0-9.]*\).*/\1/p" <<< "$line")
    awk -v m="$gain" -v e="$expected_gain" -v c="$match" 'BEGIN { exit !(m - e <= 0.005 && e - m <= 0.005 && c > 0.9999) }' \
      && [ "$delay" = "$expected_delay" ] \
      || fail "$what, the $side channel: $gain dB, $delay samples (match $match); expected $expected_gain dB, $expected_delay samples"
  done
done
