#!/usr/bin/env bash
# Measures one listening position of the simulated two-loudspeaker room through the wizard's
# own capture path (room_measure, without a window) in a scratch home signed in to an account
# of the stand-in for the maker's web service (tests/support/standin_account, on loopback,
# with tokens new on every run). The recordings stream to the stand-in as they are made; the
# run then starts the upload as the page does, the stand-in queues a calibration job, the run
# follows the job over its socket to its completion and the wizard downloads the calibration
# (a recipe written by NumPy, which the stand-in serves as the job's result) into the scratch
# home's calibrations folder. It prints what went up, the job and the file, checks that the
# file holds the bytes the service sent, and lists what the service was asked.
#
#   tools/room_calibration.sh [--killed-upload | --aligned] [--build DIR]
#
# --killed-upload: the stand-in stalls the upload (PUT) of the second recording; once the
#   first one is stored, the run is killed with SIGKILL. A second run in the same home then
#   arrives at the welcome page, is offered the interrupted upload, resumes it and saves the
#   measurement without a calibration.
# --aligned: the stand-in's job computes the calibration from the uploaded recordings and
#   the sweep the measurement's meta names (tests/support/align_calibration.py, NumPy: per
#   loudspeaker a delay to the latest arrival and a gain to the quietest level); the run
#   checks the downloaded file is the one the job wrote, and prints per loudspeaker the
#   room's arrival and level before and after that correction, which must agree within
#   1 sample and 0.2 dB.
# --build DIR: take the programs from the build folder DIR instead of building build/release.
#
# Everything goes to scratch folders removed at exit, never the user's own; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

killed=0
aligned=0
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --killed-upload) killed=1 ;;
    --aligned) aligned=1 ;;
    --build) [ $# -ge 2 ] || { echo "room_calibration: --build needs a folder" >&2; exit 2; }; build="$2"; shift ;;
    *) echo "usage: tools/room_calibration.sh [--killed-upload | --aligned] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done
[ "$killed$aligned" != 11 ] || { echo "room_calibration: --killed-upload and --aligned are two runs" >&2; exit 2; }

if [ -z "$build" ]; then
  ./tools/bootstrap.sh --tests
  build=build/release
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DREZOVERIZO_BUILD_TESTS=OFF
  cmake --build "$build" --target room_measure standin_account
fi
room_measure="$build/src/wizard/tools/room_measure"
standin="$build/tests/support/standin_account"
for program in "$room_measure" "$standin"; do
  [ -x "$program" ] || { echo "room_calibration: $program is not built" >&2; exit 2; }
done

scratch=$(mktemp -d)
home="$scratch/home"
mkdir -p "$home/Documents"
. tools/own_processes.sh
standin_pid=""
run_pid=""
cleanup() {
  exec 4>&- 2>/dev/null || true
  kill_pid "$run_pid"
  end_pid "$standin_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Every program of the run lives in the scratch home; the sign-in file's key goes to the key
# file beside it, never to the desktop session's keyring (no session bus for it).
in_home() {
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
      XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" \
      REZOVERIZO_SIMULATED_AUDIO=src/wizard/tools/two_loudspeaker_room.json "$@"
}

# The calibration the stand-in hands out as the job's result (-4 dB, 16 samples).
calibration_id=5e1d7a30-9c2b-4f6e-8a41-3b7c0d9e2f58
calibration=$(/usr/bin/python3 tools/make_sample_calibration.py "$scratch/service" --gain-db -4 --delay 16 \
  --uuid "$calibration_id" --name "Simulated room.tessaly-recipe" --created-at "$(date +%s%3N)")
echo "room_calibration: the service's calibration for the job, written by NumPy: $(basename "$calibration") (-4 dB, 16 samples)"

measurement=m-simulated-room
stalled=000001.wav
stall=()
if [ "$killed" = 1 ]; then stall=(--stall-put "$stalled" 2500); fi
account=listener@example.com
mkfifo "$scratch/standin.in"
job=(--job-calibration "$calibration_id" "$calibration")
if [ "$aligned" = 1 ]; then job=(--job-aligns "$calibration_id"); fi
in_home "$standin" --measurement "$measurement" "${job[@]}" "${stall[@]}" \
    --email "$account" --sign-in --request-log "$scratch/requests.log" \
  < "$scratch/standin.in" > "$scratch/standin.out" 2> "$scratch/standin.err" &
standin_pid=$!
own "$standin_pid"
# It serves until its input ends.
exec 4> "$scratch/standin.in"
service=""
for _ in $(seq 100); do
  if [ "$(wc -l < "$scratch/standin.out")" -ge 1 ]; then
    service=$(head -n 1 "$scratch/standin.out")
    break
  fi
  kill -0 "$standin_pid" 2>/dev/null || { cat "$scratch/standin.err" >&2; echo "room_calibration: the stand-in service did not start" >&2; exit 1; }
  sleep 0.1
done
[[ "$service" == http://127.0.0.1:* ]] || { echo "room_calibration: the stand-in service gave no address" >&2; exit 1; }
export REZOVERIZO_SERVICE_URL="$service"
echo "room_calibration: stand-in service at $service; the scratch home is signed in as $account"

stop_standin() {
  exec 4>&-
  wait "$standin_pid" || { cat "$scratch/standin.err" >&2; echo "room_calibration: the stand-in service failed" >&2; exit 1; }
  standin_pid=""
  # Each request once, in the order of its first coming, with how often it came when more than once.
  echo "room_calibration: the stand-in service answered: $(sed 1d "$scratch/standin.out" | awk '
    { if (!($0 in n)) order[++k] = $0; n[$0]++ }
    END { for (i = 1; i <= k; i++) printf "%s%s%s", (i > 1 ? ", " : ""), order[i], (n[order[i]] > 1 ? " (x" n[order[i]] ")" : "") }')"
}

if [ "$killed" = 0 ]; then
  in_home "$room_measure" position --upload 4>&- | tee "$scratch/run.out"
  stop_standin
  saved=$(sed -n 's/^room_measure: calibration saved: //p' "$scratch/run.out")
  [ -n "$saved" ] || { echo "room_calibration: no calibration was saved" >&2; exit 1; }
  if [ "$aligned" = 1 ]; then
    sed -n 's/^loudspeaker \([0-9]*\): arrival/room_calibration: the job found loudspeaker \1 at arrival/p' "$scratch/standin.err"
    sent=$(sed -n "s/^standin_account: the job's calibration: .* bytes, sha256 //p" "$scratch/standin.err")
    [ -n "$sent" ] && [ "$(sha256sum < "$saved" | cut -d' ' -f1)" = "$sent" ] \
      || { cat "$scratch/standin.err" >&2; echo "room_calibration: the downloaded file is not the one the job wrote" >&2; exit 1; }
    echo "room_calibration: $(basename "$saved") holds the bytes the service sent"
    # The room's own delays and gains, as room_measure reports them, through the calibration's routes.
    /usr/bin/python3 - "$saved" "$scratch/run.out" << 'EOF'
import io, re, sys
import numpy as np
data = open(sys.argv[1], "rb").read()
arrays = np.load(io.BytesIO(data[5 + 4096 + 16:]))
# Per route: gain (factor), delay (samples), and the latency budget (ms) every route holds alike.
params = arrays["processor_params"].reshape(-1, 3)
room = [(int(k), float(d), float(g)) for k, d, g in re.findall(
    r"^loudspeaker (\d+): delay known (\d+), .*?gain known (-?[\d.]+) dB", open(sys.argv[2]).read(), re.M)]
if len(room) != len(params) or len(room) < 2:
    sys.exit("room_calibration: %d loudspeakers measured, %d routes in the calibration" % (len(room), len(params)))
after = []
for k, delay, gain_db in room:
    corrected = (delay + params[k][1], gain_db + 20.0 * np.log10(params[k][0]))
    after.append(corrected)
    print("room_calibration: loudspeaker %d: arrival %d -> %.0f samples, level %.2f -> %.2f dB"
          % (k, delay, corrected[0], gain_db, corrected[1]))
arrivals, levels = [a for a, _ in after], [l for _, l in after]
if max(arrivals) - min(arrivals) > 1.0 or max(levels) - min(levels) > 0.2:
    sys.exit("room_calibration: after correction the loudspeakers differ by %.1f samples and %.2f dB"
             % (max(arrivals) - min(arrivals), max(levels) - min(levels)))
print("room_calibration: after correction every arrival is within 1 sample and every level within 0.2 dB of the others")
EOF
    exit 0
  fi
  cmp -s "$saved" "$calibration" || { echo "room_calibration: the downloaded file differs from what the service sent" >&2; exit 1; }
  echo "room_calibration: $(basename "$saved") holds the bytes the service sent"
  exit 0
fi

# The first run: killed once the service holds the first recording and the measurement's
# details, while it stalls the second recording's upload.
in_home "$room_measure" position --upload > "$scratch/first.out" 2>&1 4>&- &
run_pid=$!
own "$run_pid"
manifest_row_uploaded() {
  local manifest
  manifest=$(find "$home" -name pending-upload.json -print -quit)
  [ -n "$manifest" ] && /usr/bin/python3 -c '
import json, sys
rows = json.load(open(sys.argv[1])).get("files", [])
sys.exit(0 if any(r.get("serverBasename") == "000000.wav" and r.get("uploaded") is True for r in rows) else 1)' "$manifest" 2>/dev/null
}
ready=0
for _ in $(seq 3600); do
  if grep -q "^PUT /api/measurements/$measurement/files/$stalled (body cut" "$scratch/requests.log" 2>/dev/null \
     && grep -q "^PATCH /api/measurements/$measurement/meta" "$scratch/requests.log" && manifest_row_uploaded; then
    ready=1
    break
  fi
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.5
done
if [ "$ready" != 1 ]; then
  cat "$scratch/first.out" >&2
  echo "room_calibration: the first run did not reach the stalled upload" >&2
  exit 1
fi
sed -n '/^room_measure: one position/p; /^loudspeaker/p' "$scratch/first.out"
is_own "$run_pid" || { cat "$scratch/first.out" >&2; echo "room_calibration: the first run ended before it was killed" >&2; exit 1; }
kill_pid "$run_pid"
run_pid=""
echo "room_calibration: killed room_measure (SIGKILL) while the service stalled the upload of $stalled; $(basename "$(find "$home" -name pending-upload.json -print -quit)") stays behind"

# The second run: the welcome page's offer, and its resume.
in_home "$room_measure" --resume 4>&- | tee "$scratch/resume.out"
stop_standin
if [ -n "$(find "$home" -name pending-upload.json -print -quit)" ]; then
  echo "room_calibration: pending-upload.json is still there" >&2
  exit 1
fi
echo "room_calibration: the service holds the measurement; pending-upload.json is gone"
