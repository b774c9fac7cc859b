#!/usr/bin/env bash
# The sample rate a device was left at, through Ondrel's real window (tests/support/rate_road.mjs
# says the road): a new measurement begun on two devices and given up leaves the interface at
# the pair's 96 kHz; begun again on the interface alone, Sample Rate Check shows 96 kHz, and the
# person sets 48 kHz through "Change the sample rate…" and the system's sound settings, then
# measures at 48 kHz. Ondrel (a release build whose page carries the window test's input
# driver) runs on an X server of its own (Xvfb, 1280x800), in a scratch home signed in to the
# stand-in for the maker's web service, in the simulated room of tools/measure_in_window.sh
# with the loudspeakers moved to a device of their own, "Speaker Box", which lists the
# interface's rates (44.1, 48 and 96 kHz) and 192 kHz, which another program sets it to while
# the pair is open (the interface cannot follow: the wizard's reopen fails, and Sample Rate
# Check says the rates differ, offering no Next until they agree and are checked again). The
# sound settings program
# (REZOVERIZO_SOUND_SETTINGS) is a stand-in that only writes down that it was started: what
# the person sets in it is a line of the room's events file (REZOVERIZO_SIMULATED_AUDIO_EVENTS,
# "rate UID HZ"), as when another program sets a device's rate. Screenshots of every screen go
# to the build folder's screenshots/rate_in_window.
#
#   tools/rate_in_window.sh [--build DIR] [--speed N]
#
# --build DIR: take the programs from the build folder DIR (configured with
#   -DREZOVERIZO_WINDOW_DRIVER=ON) instead of building build/window.
# --speed N: the simulated room plays N times faster than real time (1 to 16; 4 unless told).
#
# Everything goes to scratch folders removed at exit, never the user's own; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
speed=4
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || { echo "rate_in_window: --build needs a folder" >&2; exit 2; }; build="$2"; shift ;;
    --speed) [ $# -ge 2 ] || { echo "rate_in_window: --speed needs a number" >&2; exit 2; }; speed="$2"; shift ;;
    *) echo "usage: tools/rate_in_window.sh [--build DIR] [--speed N]" >&2; exit 2 ;;
  esac
  shift
done

name=rate_in_window
. tools/window_run.sh
window_programs
window_scratch "$build/screenshots/rate_in_window"

# The room of tools/measure_in_window.sh, its loudspeakers on "Speaker Box" (its own clock,
# two outputs, the interface's rates and 192 kHz), the microphone on the interface.
room="$scratch/room.json"
placement="$scratch/placement"
window_measurement_room "$room"
printf 'seat\n' > "$placement"
/usr/bin/python3 - "$room" << 'PYTHON'
import json, sys
room = json.load(open(sys.argv[1]))
interface = room["devices"][0]
box = dict(interface, name="Speaker Box", uid="speaker-box", modelUid="Speaker Box:sim", inputChannels=0,
           outputChannels=2, inputLatency=0, outputLatency=48, defaultInput=False, defaultOutput=False,
           rates=[[44100, 44100], [48000, 48000], [96000, 96000], [192000, 192000]])
room["devices"].append(box)
json.dump(room, open(sys.argv[1], "w"))
PYTHON

# The system's sound settings program, as far as the road needs one: it says it was started.
cat > "$scratch/sound_settings" << EOF
#!/bin/sh
echo started >> "$scratch/sound_settings.started"
EOF
chmod +x "$scratch/sound_settings"
export REZOVERIZO_SOUND_SETTINGS="$scratch/sound_settings"

start_standin --measurement m-rate-room --email listener@example.com --sign-in --request-log "$scratch/requests.log"
echo "rate_in_window: stand-in service at $service; the simulated room plays at $speed times real time"

road_status=0
run_window tests/support/rate_road.mjs --placement "$placement" --room-log "$scratch/ondrel.log" \
  --events "$scratch/events" --settings-started "$scratch/sound_settings.started" || road_status=$?
window_road_ended "$road_status"
stop_standin
echo "rate_in_window: the screenshots: $screenshots"
ls "$screenshots"/*.png
