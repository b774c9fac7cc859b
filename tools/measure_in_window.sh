#!/usr/bin/env bash
# A whole new measurement through Ondrel's real window, taken as a person takes it: Ondrel
# (a release build made for this run: its page carries the window test's input driver) opens
# its window with its real web view on an X server of its own (Xvfb, 1280x800), in a scratch
# home signed in to the stand-in for the maker's web service (tests/support/standin_account,
# on loopback, REZOVERIZO_SERVICE_URL), in a simulated room of two loudspeakers with
# different delays and gains (REZOVERIZO_SIMULATED_AUDIO), whose microphone stands at the seat or
# parked in front of either loudspeaker, as the placement file the road rewrites says
# (REZOVERIZO_SIMULATED_AUDIO_PLACEMENT). tests/support/window_road.mjs
# then goes from the welcome screen through the checklist, the device and its rate, the
# speakers (the first one named by typing, a name the nearfield screen must show), the
# microphone, the nearfield guide and captures, the sensitivity, the groups,
# the placement guide, every listening position the flow asks for, and the upload and
# processing to the downloaded calibration (on the one-device road its first submit answered
# 200 without a job: "Calibration Failed" without claiming the measurement saved, Retry and
# Back; Retry submits again), by clicks and typing on visible elements alone,
# and saves a screenshot of every screen it reaches (numbered, in the build folder's
# screenshots/measure_in_window) and prints their paths.
#
# The stand-in's job computes the calibration from the uploaded recordings and the sweep
# the wizard played (tests/support/align_calibration.py, NumPy: per loudspeaker a delay to
# the latest arrival and a gain to the quietest level). The run checks that the downloaded
# file holds the bytes the service sent, then runs the plug-in in jalv (JACK, dummy
# driver) in the same home, where it loads that calibration by itself, measures the
# plug-in's delay and gain per channel and prints per loudspeaker the room's arrival and
# level before and after that correction, the room's as its truth file says (written beside
# it by tools/window_room.py): every arrival within 1 sample and every level within 0.2 dB of
# the others, or the run fails.
#
#   tools/measure_in_window.sh [--build DIR] [--speed N] [--room ROOM] [--devices one|two [--drift refused] | --lose-device]
#
# --build DIR: take the programs from the build folder DIR (configured with
#   -DREZOVERIZO_WINDOW_DRIVER=ON) instead of building build/window.
# --speed N: the simulated room plays N times faster than real time (1 to 16; 4 unless told).
#   Ondrel counts frames, not seconds, so its captures are the same; only the wait for them
#   shrinks. At 1 the thirty listening positions alone take some twenty minutes.
# --room LEFT,RIGHT,LOUDER,SPACING: a generated room instead of the shipped one (whose direct
#   sounds are whole-sample taps): the Left loudspeaker's direct sound LEFT frames from the seat
#   and the Right one's RIGHT frames (fractions of a sample allowed, band-limited), the Right
#   LOUDER dB louder, the two SPACING frames apart (tools/window_room.py, which refuses arrivals
#   past 43,872 frames and spacings past 44,103: later, the response ends past what the capture
#   records after a sweep). Its screenshots go to
#   the variant's folder with _room_LEFT_RIGHT_LOUDER_SPACING after its name.
# --devices two: the loudspeakers hang on a device of their own ("Speaker Box", its own
#   clock, three outputs: the third a spare wired by a loopback cable to the interface's
#   second input), and the microphone stays on the interface: the road chooses "Two
#   devices", passes the clock check and switches the spare output off. It first lines the
#   clocks up by ear (the acoustic reference): the Left row measured and the other one after
#   it (no "Measure your Left speaker first" in a fresh session), the interface's cable
#   pulled out and put back (lines of the room's events file), the lost-device dialogue that
#   says the Left speaker is measured again, the pair restarted and checked on Sample Rate
#   Check, the Left reference measured again on Device Timing Measurement, first with the
#   microphone left in front of the other speaker (refused: the screen says where it goes)
#   and then in front of the Left one (or, where the nearfield screen holds with "Measure
#   your Left speaker first", the Left row); then it
#   discards the rows, takes the loopback cable as timing reference and measures Left first.
#   During the second listening position the Speaker Box, the pair's output, is unplugged
#   and plugged back in on another clock (350 ppm off its own, a line of the events file):
#   Sample Rate Check says the two devices are not open, with no rate of theirs and no Next,
#   until they are restarted there and their clocks pass again; Ondrel's log must show the
#   clock gate's pass on the old clocks' ratio before and on the new one's after.
#   Its screenshots go to screenshots/measure_in_window_two_devices.
# --drift refused (with --devices two): the interface's clock runs 1000 ppm fast and the Speaker
#   Box's 1000 ppm slow (the most a room file gives a device): the check's rate ratio is then
#   1.001 / 0.999, 2002 ppm off, past the 2000 it passes (the other way round, 0.999 / 1.001,
#   is 1998 ppm off, and passes): the road goes from the welcome screen to the pair's clock check, sees
#   its refusal on Select Output Device in the check's words, with no Next and Back as the way
#   on, and ends there, with no measurement (nor calibration, nor plug-in). Its screenshots go
#   to screenshots/measure_in_window_two_devices_drift_refused.
# --drift box:PPM | interface:PPM (with --devices two): that device's clock runs PPM fast
#   (negative: slow; at most 1000 either way) and the other's at the room's rate, instead of
#   the Speaker Box's 20 ppm: the same road and check, for the accuracy on other clocks. Its
#   screenshots go to screenshots/measure_in_window_two_devices_drift_DEVICE_PPM.
# --lose-device: during the second listening position the interface is unplugged (a line in
#   the room's events file, REZOVERIZO_SIMULATED_AUDIO_EVENTS), the road takes the page's
#   lost-device screens, plugs it back in and heals to the end. Its screenshots go to
#   screenshots/measure_in_window_lose_device.
#
# Everything goes to scratch folders removed at exit, never the user's own; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
speed=4
room_choice=shipped  # the shipped room, or a generated one's LEFT,RIGHT,LOUDER,SPACING
road=""  # the road's variant: "" (one device, as a person first takes it), lose_device or two_devices
drift=""  # with two devices: "refused" for clocks further apart than the clock check passes
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || { echo "measure_in_window: --build needs a folder" >&2; exit 2; }; build="$2"; shift ;;
    --speed) [ $# -ge 2 ] || { echo "measure_in_window: --speed needs a number" >&2; exit 2; }; speed="$2"; shift ;;
    --room) [ $# -ge 2 ] || { echo "measure_in_window: --room needs shipped or LEFT,RIGHT,LOUDER,SPACING" >&2; exit 2; }
      room_choice="$2"; shift ;;
    --lose-device) road=lose_device ;;
    --drift)
      [[ "${2:-}" =~ ^(refused|(box|interface):-?[0-9]+(\.[0-9]+)?)$ ]] \
        || { echo "measure_in_window: --drift is refused, box:PPM or interface:PPM" >&2; exit 2; }
      drift="$2"; shift ;;
    --devices)
      case "${2:-}" in
        one) road="" ;;
        two) road=two_devices ;;
        *) echo "measure_in_window: --devices is one or two" >&2; exit 2 ;;
      esac
      shift ;;
    *) echo "usage: tools/measure_in_window.sh [--build DIR] [--speed N] [--room ROOM] [--devices one|two [--drift refused] | --lose-device]" >&2; exit 2 ;;
  esac
  shift
done
[ "$room_choice" = shipped ] || [[ "$room_choice" =~ ^-?[0-9]+(\.[0-9]+)?(,-?[0-9]+(\.[0-9]+)?){3}$ ]] \
  || { echo "measure_in_window: --room is shipped or LEFT,RIGHT,LOUDER,SPACING (four numbers)" >&2; exit 2; }
if [ -n "$drift" ]; then
  [ "$road" = two_devices ] || { echo "measure_in_window: --drift needs --devices two" >&2; exit 2; }
  [ "$drift" = refused ] && road=two_devices_drift_refused
fi

# The road's variant: its own screenshots folder (so that variants may run side by side) and
# what its road script is told besides the common arguments.
road_variant_arguments() {
  case "$road" in
    lose_device) printf '%s\n' --events "$scratch/events" --lose-device studio-interface ;;
    two_devices) printf '%s\n' --events "$scratch/events" --devices two --clock-back "$(clock_back "$room")" ;;
    two_devices_drift_refused) printf '%s\n' --events "$scratch/events" --devices two --clocks refused ;;
  esac
}

# Two devices: the room's loudspeakers move to a device of their own, "Speaker Box", whose third
# output is wired to the interface's second input (the loopback cable, heard at full level
# from the next frame). Both run at 48 kHz, each on its own clock: the Speaker Box's runs
# 20 ppm fast, as two real devices' clocks differ, well inside what the clock check passes;
# with "refused" as the second argument the interface's runs 1000 ppm fast and the box's
# 1000 ppm slow, a rate ratio 2002 ppm off, past it.
two_device_room() {
  /usr/bin/python3 - "$1" "${2:-}" << 'PYTHON'
import json, sys
room = json.load(open(sys.argv[1]))
refused = sys.argv[2] == "refused"
device, _, ppm = sys.argv[2].partition(":")
if not ppm or abs(float(ppm)) > 1000:
    device, ppm = "box", "20"
interface = room["devices"][0]
if refused:
    interface["driftPpm"] = 1000
elif device == "interface":
    interface["driftPpm"] = float(ppm)
# It plays at 44.1 or 48 kHz, so that the pair opens at the room's 48 kHz.
box = dict(interface, name="Speaker Box", uid="speaker-box", modelUid="Speaker Box:sim", inputChannels=0,
           outputChannels=3, inputLatency=0, outputLatency=48, defaultInput=False, defaultOutput=False,
           rates=[[44100, 44100], [48000, 48000]],
           driftPpm=-1000 if refused else float(ppm) if device == "box" else 0)
room["devices"].append(box)
for paths in room["placements"].values():
    for path in paths:
        path["output"] = box["uid"]
room["paths"].append({"output": box["uid"], "outputChannel": 2, "input": interface["uid"], "inputChannel": 1,
                      "impulseResponse": [1.0], "delayFrames": 0, "gain": 1.0})
# The preamp is turned 6 dB down: a pair's level bands lie 6 dB under one device's, so that the
# sensitivity test's pink-noise peak sits mid its band (-28 dBFS) and a nearfield row's first
# sweep mid the row's (-18 dBFS).
for paths in room["placements"].values():
    for path in paths:
        path["gain"] *= 0.5
json.dump(room, open(sys.argv[1], "w"))
PYTHON
}

# The clock the Speaker Box of a two-device room comes back on once unplugged: 350 ppm off its
# own, the way that stays within the room file's range and keeps the pair within what the
# clock check passes.
clock_back() {
  /usr/bin/python3 - "$1" << 'PYTHON'
import json, sys
devices = {d["uid"]: d.get("driftPpm", 0) for d in json.load(open(sys.argv[1]))["devices"]}
box, interface = devices["speaker-box"], devices["studio-interface"]
for ppm in (box + 350, box - 350):
    if abs(ppm) <= 1000 and abs((1 + interface * 1e-6) / (1 + ppm * 1e-6) - 1) < 1500e-6:
        print("%g" % ppm)
        break
PYTHON
}

name=measure_in_window
. tools/window_run.sh
window_programs velko_pellisk_lv2 jack_signal_probe
probe="$build/src/plugin/lv2/jack_signal_probe"
bundles="$build/src/plugin/lv2/bundles/LV2"
# A drift of the caller's has a folder of its own, so that several may run side by side.
shots=measure_in_window${road:+_$road}
[ "$road" = two_devices ] && [ -n "$drift" ] && shots="${shots}_drift_${drift/:/_}"
[ "$room_choice" = shipped ] || shots="${shots}_room_${room_choice//,/_}"
window_scratch "$build/screenshots/$shots"

# The room: two loudspeakers of the room_measure room (different delays and gains, an early
# reflection each) or of a generated one, heard 7 dB louder (a microphone preamp set for the
# wizard's level checks), with a room noise the microphone's level meter shows (about
# -66 dBFS). Its microphone has three placements: the seat, where the room's paths are heard,
# and "nearfield-K" in front of loudspeaker K for the nearfield screen. Its truth (each
# loudspeaker's arrival and height at the seat) lies beside it.
room="$scratch/room.json"
truth="$scratch/room.truth.json"
placement="$scratch/placement"
window_measurement_room "$room" "$room_choice"
printf 'seat\n' > "$placement"
case "$road" in
  two_devices) two_device_room "$room" "$drift" ;;
  two_devices_drift_refused) two_device_room "$room" refused ;;
esac

calibration_id=3f0a6c2e-7d41-4b8e-9a15-c2d7e05b9a61
measurement=m-window-room
account=listener@example.com
start_standin --measurement "$measurement" --job-aligns "$calibration_id" \
    --email "$account" --sign-in --request-log "$scratch/requests.log"
echo "measure_in_window: stand-in service at $service; the scratch home is signed in as $account"
echo "measure_in_window: the simulated room plays at $speed times real time"

road_status=0
mapfile -t variant < <(road_variant_arguments)
# The one-device road's first submit is answered 200 without a job (the stand-in's input).
run_window tests/support/window_road.mjs --placement "$scratch/placement" --room-log "$scratch/ondrel.log" "${variant[@]}" \
    --standin-input "$scratch/standin.in" --standin-errors "$scratch/standin.err" --measurement-id "$measurement" \
  || road_status=$?
window_road_ended "$road_status"

stop_standin
if [ "$road" = two_devices_drift_refused ]; then
  # The road ends at the refused clock check: nothing was measured, uploaded or calibrated.
  if grep -q "^POST /api/measurements" "$scratch/requests.log"; then fail "a measurement was sent for a pair the clock check refused"; fi
  echo "measure_in_window: the screenshots: $screenshots"
  ls "$screenshots"/*.png
  exit 0
fi
# The Speaker Box back on another clock: the clock gate passed the pair on the ratio of the
# clocks it had before (the interface's rate over the box's) and, once the box came back, passed
# it again on the new ratio (each within 10 ppm; the two lie 350 ppm apart).
if [ "$road" = two_devices ]; then
  /usr/bin/python3 - "$room" "$scratch/ondrel.log" "$(clock_back "$room")" << 'EOF' || fail "the clock gate did not measure the pair again on the Speaker Box's new clock"
import json, re, sys
drift = {d["uid"]: d.get("driftPpm", 0) for d in json.load(open(sys.argv[1]))["devices"]}
log = open(sys.argv[2], errors="replace").read()
back = float(sys.argv[3])
ratio = lambda box: (1 + drift["studio-interface"] * 1e-6) / (1 + box * 1e-6)
before, after = ratio(drift["speaker-box"]), ratio(back)
changed = log.find('"speaker-box" runs its clock at %s ppm from its next stream start' % sys.argv[3])
if changed < 0:
    sys.exit("measure_in_window: Ondrel's log does not say that the Speaker Box came back on %s ppm" % sys.argv[3])
passes = [(m.start(), float(m.group(1))) for m in re.finditer(r"WebWizard: clock gate PASS \([^)]*\) window=\S+ s r=([\d.]+)", log)]
earlier = [r for at, r in passes if at < changed]
later = [r for at, r in passes if at > changed]
if not earlier or abs(earlier[-1] - before) > 10e-6:
    sys.exit("measure_in_window: before the Speaker Box was unplugged the clock gate passed %s, not the clocks' r=%.9f"
             % ("r=%.9f" % earlier[-1] if earlier else "nothing", before))
if not later or any(abs(r - after) > 10e-6 for r in later):
    sys.exit("measure_in_window: after the Speaker Box came back on %s ppm the clock gate passed %s, not the clocks' r=%.9f"
             % (sys.argv[3], ", ".join("r=%.9f" % r for r in later) or "nothing", after))
print("measure_in_window: the clock gate passed the pair at r=%.9f (the clocks' %.9f), and after the Speaker Box came back at %s ppm "
      "measured it again at r=%.9f (the clocks' %.9f)" % (earlier[-1], before, sys.argv[3], later[-1], after))
EOF
fi
# Each request once, in the order of its first coming, with how often it came when more than once.
echo "measure_in_window: the stand-in service answered: $(sed 1d "$scratch/standin.out" | awk '
  { if (!($0 in n)) order[++k] = $0; n[$0]++ }
  END { for (i = 1; i <= k; i++) printf "%s%s%s", (i > 1 ? ", " : ""), order[i], (n[order[i]] > 1 ? " (x" n[order[i]] ")" : "") }')"
if grep -q "^standin_account: not served: " "$scratch/standin.err"; then
  grep "^standin_account: not served: " "$scratch/standin.err" >&2
  fail "the window asked the service for what it does not serve"
fi
for request in "GET /api/health" "POST /api/measurements/" "PATCH /api/measurements/$measurement/meta" \
               "POST /api/measurements/$measurement/submit" "GET /api/jobs/job-1/calibration"; do
  grep -qxF "$request" "$scratch/requests.log" || fail "the service was never asked $request"
done
grep -q "^WS /.* authenticated" "$scratch/standin.out" || fail "the page did not follow the job over its socket"

# The downloaded calibration: the bytes the job wrote.
sed -n 's/^loudspeaker \([0-9]*\): arrival/measure_in_window: the job found loudspeaker \1 at arrival/p' "$scratch/standin.err"
sent=$(sed -n "s/^standin_account: the job's calibration: .* bytes, sha256 //p" "$scratch/standin.err")
saved=$(find "$home/Documents" -name "*.tessaly-recipe" -print -quit)
[ -n "$saved" ] || fail "no calibration was downloaded into $home/Documents"
[ -n "$sent" ] && [ "$(sha256sum < "$saved" | cut -d' ' -f1)" = "$sent" ] \
  || { cat "$scratch/standin.err" >&2; fail "the downloaded file is not the one the job wrote"; }
echo "measure_in_window: $(basename "$saved") holds the bytes the service sent"

# The plug-in in jalv, with the downloaded calibration in its calibrations folder, which it
# loads by itself.
[ -x "$probe" ] && [ -d "$bundles" ] || fail "the plug-in and its probe are not built in $build (velko_pellisk_lv2, jack_signal_probe)"
./tools/run_in_lv2_host.sh --bundles "$bundles" --probe "$probe" --signal noise --calibration "$saved" \
  | tee "$scratch/plugin.out"
/usr/bin/python3 - "$room" "$truth" "$scratch/plugin.out" "$(basename "$saved")" << 'EOF'
import json, re, sys
import numpy as np
room, truth = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
out = open(sys.argv[3]).read()
# Each loudspeaker's direct sound at the seat, as the room's truth file says (its impulse
# response's true arrival and height), through the path the room plays it on (the path's own
# delay and gain).
seat = {p["outputChannel"]: p for p in room["placements"]["seat"] if p["inputChannel"] == 0}
speakers = []
for true in truth["loudspeakers"]:
    path = seat[true["outputChannel"]]
    speakers.append((true["outputChannel"], true["arrival"] + path.get("delayFrames", 0),
                     20 * np.log10(true["height"] * path.get("gain", 1.0))))
# The plug-in's correction per channel, the JACK graph's own delay and the latency the
# plug-in reports (which jalv does not compensate: the budget in the calibration's filters)
# taken off.
graph = re.search(r"^run: probe loopback check: .*\bdelay_samples=(-?\d+)", out, re.M)
graph = int(graph.group(1)) if graph else 0
reported = re.search(r"^run: the plug-in reports a latency of (\d+) samples", out, re.M)
if not reported:
    sys.exit("measure_in_window: the plug-in's reported latency was not read:\n" + out)
graph += int(reported.group(1))
corrections = {int(c) - 1: (float(g), int(d) - graph) for c, g, d in re.findall(
    r"^channel (\d+): .*?gain (-?[\d.]+) dB, delay (-?\d+) samples", out, re.M)}
if len(corrections) < len(speakers):
    sys.exit("measure_in_window: the plug-in's correction was not measured per channel:\n" + out)
after = []
for k, arrival, level in speakers:
    gain, delay = corrections[k]
    after.append((arrival + delay, level + gain))
    print("measure_in_window: loudspeaker %d: arrival %.3f -> %.3f samples, level %.3f -> %.3f dB (the plug-in with %s: %d samples, %.2f dB)"
          % (k, arrival, arrival + delay, level, level + gain, sys.argv[4], delay, gain))
arrivals, levels = [a for a, _ in after], [l for _, l in after]
if max(arrivals) - min(arrivals) > 1 or max(levels) - min(levels) > 0.2:
    sys.exit("measure_in_window: after correction the loudspeakers differ by %.3f samples and %.3f dB"
             % (max(arrivals) - min(arrivals), max(levels) - min(levels)))
print("measure_in_window: after correction the loudspeakers differ by %.3f samples and %.3f dB: every arrival is within "
      "1 sample and every level within 0.2 dB of the others" % (max(arrivals) - min(arrivals), max(levels) - min(levels)))
EOF
echo "measure_in_window: the screenshots: $screenshots"
ls "$screenshots"/*.png
