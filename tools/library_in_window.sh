#!/usr/bin/env bash
# The stored side of Ondrel's account through its real window, taken as a person takes it:
# a measurement is first made and uploaded by room_measure (the wizard's own capture path,
# in the simulated two-loudspeaker room, without a window) to the stand-in for the maker's
# web service (tests/support/standin_account, on loopback), which calibrates it; then
# Ondrel (a build whose page carries the window test's input driver) opens its window with
# its real web view on an X server of its own (Xvfb, 1280x800), in the same scratch home,
# signed in, and tests/support/library_road.mjs goes, by clicks and typing on visible
# elements alone:
#
#   - with the storage reported full, from "Create a New Calibration" to "Your Calibrations",
#     which lists the stored measurement's calibration;
#   - to a new calibration of the stored measurement (picked on "Previous Measurements",
#     grouped, named), whose job the service keeps running until the user cancels it; then
#     "Process again" to its calibration;
#   - a new calibration whose download the service refuses: "Calibration Failed" with Retry,
#     and one press of Retry queues one job, whose calibration is downloaded;
#   - new calibrations the service answers with a 200 naming no job (an empty object, half
#     an object, an empty body): each "Calibration Failed" with "Could not queue calibration
#     job. ...", Retry and Back, each Retry one request, the last answered with a job;
#   - a new calibration whose job finishes while the service is gone from the network: its
#     download cannot reach it, and the screen says so in words with one Retry and Back; with
#     the service back, Retry downloads the kept calibration without queueing a job;
#   - with the service gone (its front drops every connection), a storage check that says
#     it failed and the welcome screen's notice, no button moving; then the service back;
#   - with the service gone again, "Previous Measurements" opened from the resume's choice,
#     which says the service cannot be reached with Retry and Back; with the service back,
#     Retry lists the stored measurement;
#   - a resume the service refuses with its lock answer, whose dialog says why;
#   - the stored measurement resumed: its interface ("Studio Interface" of the simulated room,
#     named in the metadata room_measure saved) found and opened again and its room layout
#     fetched, on to its loudspeakers, the second of which the service first refuses to remove
#     (its layout changed elsewhere: read again, and the speaker on again), then does not
#     answer about (the removal unconfirmed, settled with the service when the speaker is
#     switched on again), then removes from every recording of it; on with the groups of the
#     calibration made before, one more position, and the stored position's recording played;
#   - the stored measurement forked into a new copy, which lists the one loudspeaker left;
#   - the stored measurement deleted from its list, after the question;
#   - a new measurement walked to its measurement screen, which lists no position of the
#     measurement resumed before; its first position measured while the service holds its
#     upload, the upload screen (online: no "Save Bundle"), the held upload's notice while the
#     service is gone from the network (Retry beside Cancel) and gone with the service back,
#     and Ondrel killed (SIGKILL) mid-upload;
#   - in a second run of Ondrel, the welcome screen's "Finish saving your last measurement",
#     which saves it once, and the offer gone;
#   - in a third (offline capture stays on until it ends), a measurement made offline from
#     the welcome screen ("Measure Offline and Save a Bundle", one listening position) and
#     saved as a bundle into Documents through the real file dialog;
#   - in a fourth, the service killed while the welcome screen shows (the notice, no button
#     moving) and started again at its address for the signed-in home, on its store, whose
#     measurements made before the kill are listed again; then, with the service killed once
#     more, the bundle opened through the real open dialog, whose upload ends on its error
#     with Retry, and with the service started again Retry uploads and calibrates it.
#
# What the service does is changed by lines on the stand-in's standard input (storage-full,
# hold-jobs, hold-uploads, offline, answer). Each step prints what it checked ("road:
# checked: ..."); the screenshots are numbered in the build folder's
# screenshots/library_in_window (the later runs' in its folders finish, offline and import).
#
#   tools/library_in_window.sh [--build DIR]
#
# --build DIR: take the programs from the build folder DIR (configured with
#   -DREZOVERIZO_WINDOW_DRIVER=ON) instead of building build/window; it must hold ondrel,
#   standin_account and room_measure (cmake --build DIR --target ondrel standin_account
#   room_measure), and a missing one is named with that command.
#
# Everything goes to scratch folders removed at exit, never the user's own; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || { echo "library_in_window: --build needs a folder" >&2; exit 2; }; build="$2"; shift ;;
    *) echo "usage: tools/library_in_window.sh [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done

name=library_in_window
# Ondrel and room_measure both find the simulated room's interface (the room is written
# below), four times faster than real time.
speed=4
. tools/window_run.sh
window_programs room_measure
room_measure="$build/src/wizard/tools/room_measure"
[ -x "$room_measure" ] || { echo "library_in_window: $room_measure is not built (cmake --build $build --target room_measure)" >&2; exit 2; }
window_scratch "$build/screenshots/library_in_window"

# The calibration the stand-in hands out as each job's result.
calibration_id=8c2f41d7-3e5a-4b90-a1c6-7d0e9f2b5a34
calibration=$(/usr/bin/python3 tools/make_sample_calibration.py "$scratch" --gain-db -3 --delay 8 \
  --uuid "$calibration_id" --name "Stored room.tessaly-recipe" --created-at "$(date +%s%3N)")
account=listener@example.com
start_standin --measurement m-stored --job-calibration "$calibration_id" "$calibration" \
    --email "$account" --sign-in --request-log "$scratch/requests.log" --store "$scratch/store"
echo "library_in_window: stand-in service at $service; the scratch home is signed in as $account"
# The stand-in program itself (start_standin runs it in a subshell, which may or may not
# have exec'd it): the process the road kills as the service going down.
standin_process=$(cat "/proc/$standin_pid/task/$standin_pid/children" 2>/dev/null | cut -d' ' -f1)
printf '%s\n' "${standin_process:-$standin_pid}" > "$scratch/standin.pid"
# The service started again once it was killed, as a person starts it: at the same address,
# for the home signed in to it, on the same store (what it held before is listed again); its
# jobs' calibration is another, so that its download is told apart.
calibration_again_id=5d1e0c3a-7b2f-4e68-9a41-c3f0d8e2b716
calibration_again=$(/usr/bin/python3 tools/make_sample_calibration.py "$scratch" --gain-db -4 --delay 6 \
  --uuid "$calibration_again_id" --name "Room again.tessaly-recipe" --created-at "$(date +%s%3N)")
{
  printf '#!/usr/bin/env bash\nexec env'
  mapfile -t environment < <(home_environment)
  printf ' %q' "${environment[@]}" "$standin" --measurement m-stored --job-calibration "$calibration_again_id" \
    "$calibration_again" --email "$account" --keep-sign-in --request-log "$scratch/requests.log" --port "${service##*:}" \
    --store "$scratch/store"
  printf '\n'
} > "$scratch/standin_again.sh"
chmod +x "$scratch/standin_again.sh"

# One room for the stored measurement and Ondrel, as a person measures in: the simulated
# room's interface and loudspeakers, with the microphone's placements a measurement through
# the window needs, at the seat.
room="$scratch/room.json"
placement="$scratch/placement"
window_measurement_room "$room"
printf 'seat\n' > "$placement"

# The stored measurement: one listening position of that room at the seat, uploaded and
# calibrated by the wizard's own capture path, at the speaker screen's headroom (-30 dB, the
# level the room's microphone is set for), which a resumed measurement keeps.
REZOVERIZO_SERVICE_URL="$service" in_home "$room_measure" position --upload --headroom -30 4>&- > "$scratch/room_measure.out" 2>&1 \
  || { tail -n 30 "$scratch/room_measure.out" >&2; fail "room_measure did not store the measurement"; }
grep -q "^room_measure: calibration saved: " "$scratch/room_measure.out" \
  || { tail -n 30 "$scratch/room_measure.out" >&2; fail "room_measure saved no calibration"; }
grep -qxF "POST /api/measurements/m-stored/submit" "$scratch/requests.log" || fail "the measurement was never submitted"
echo "library_in_window: checked: room_measure stored the measurement m-stored and its calibration $calibration_id"

road_status=0
road_arguments=(--standin-input "$scratch/standin.in" --standin-errors "$scratch/standin.err"
  --requests "$scratch/requests.log" --measurement "Simulated room" --placement "$placement"
  --room-log "$scratch/ondrel.log" --ondrel-pid "$scratch/ondrel.pid" --standin-pid "$scratch/standin.pid"
  --standin-again "$scratch/standin_again.sh")
run_window tests/support/library_road.mjs "${road_arguments[@]}" || road_status=$?
window_road_ended "$road_status"
[ -f "$scratch/ondrel.killed" ] || fail "the road did not kill Ondrel mid-upload"
killed=$(sed -n 's|^standin_account: holding upload PUT /api/measurements/\([^/]*\)/files/.*|\1|p' "$scratch/standin.err" | tail -n 1)
pending=$(find "$home" -name pending-upload.json -print -quit)
[ -n "$killed" ] && [ -n "$pending" ] || fail "Ondrel killed mid-upload left no pending upload"
grep -q "\"$killed\"" "$pending" || fail "the pending upload $pending names not the measurement $killed"
echo "library_in_window: checked: Ondrel killed mid-upload left $pending, naming the measurement $killed"

# Each further part in a run of Ondrel of its own (screenshots in a folder of its own): the
# killed run's upload finished; a measurement made offline (offline capture stays on until
# Ondrel ends) and saved as a bundle; the bundle imported and uploaded.
stored_screenshots="$screenshots"
part_run() {
  screenshots="$stored_screenshots/$1"
  mkdir -p "$screenshots"
  run_window tests/support/library_road.mjs --part "$1" "${road_arguments[@]}" || road_status=$?
  window_road_ended "$road_status"
}

part_run finish
submits=$(grep -cxF "POST /api/measurements/$killed/submit" "$scratch/requests.log" || true)
[ "$submits" = 1 ] || fail "the killed run's measurement $killed was submitted $submits times, not once"
[ -z "$(find "$home" -name pending-upload.json -print -quit)" ] || fail "the pending upload stays after it was finished"
echo "library_in_window: checked: the killed run's measurement $killed was submitted once, and no pending upload stays"

part_run offline
bundle="$home/Documents/Offline room.velkobundle"
[ -d "$bundle" ] || fail "no bundle was saved at $bundle"
[ -f "$bundle/complete" ] || fail "the bundle $bundle has no completion marker"
echo "library_in_window: checked: the offline measurement's bundle $bundle holds $(find "$bundle" -type f | wc -l) files"

# The import run kills the service first and starts it again (standin_again.sh, its own
# child, which it ends), then imports the bundle there.
part_run import
exec 4>&-
wait "$standin_pid" 2>/dev/null && fail "the stand-in service was not killed" || true
standin_pid=""
again=$(find "$home/Documents" -name "calibration_${calibration_again_id:0:8}_*.tessaly-recipe" -print -quit)
[ -n "$again" ] || fail "the bundle's calibration from the service started again was not downloaded into $home/Documents"
# The service names each calibration it makes in its recipe header (the magic, the version and
# a header block of 4096 bytes); what follows is the calibration the service sent.
head -c 4101 "$again" | grep -aq "\"uuid\": *\"$calibration_again_id" \
  || fail "the downloaded $again does not name a calibration of the service started again"
cmp -s <(tail -c +4102 "$again") <(tail -c +4102 "$calibration_again") || fail "the downloaded $again is not the calibration the service sent"
echo "library_in_window: checked: the bundle's calibration, from the service started again, was downloaded: $again"
screenshots="$stored_screenshots"

if grep -q "^standin_account: not served: " "$scratch/standin.err"; then
  grep "^standin_account: not served: " "$scratch/standin.err" >&2
  fail "the window asked the service for what it does not serve"
fi
echo "library_in_window: the screenshots: $screenshots"
ls "$screenshots"/*.png "$screenshots"/*/*.png
