#!/usr/bin/env bash
# Installs what is missing, builds every deliverable in release form, and runs the plain
# build of the correction plug-in in an LV2 host (jalv on a JACK server with the dummy
# driver) with a sample calibration written by NumPy (-6 dB and a delay of 24 samples on
# both channels, and the 10 ms latency budget the service's calibrations carry) in the
# calibrations folder of a scratch home, which the plug-in loads by itself when it starts.
# It plays white noise through the plug-in and prints the latency the plug-in reports and
# the correction it measured: the gain and the delay of the output against the input, with
# the reported latency (which jalv does not compensate) taken off. The
# host is jalv.gtk3 on an X server of its own (Xvfb), so the plug-in's editor opens too.
#
# The scratch home is signed in to an account of the stand-in for the maker's web
# service (tests/support/standin_account, on loopback, with tokens new on every run),
# which holds the sample calibration and a newer one that only the service has: the
# editor's page asks for the account's calibrations, and the plug-in downloads the
# missing one into its calibrations folder by itself. The run prints that file, and
# once the page shows the plug-in's state, with the live spectrum of the noise behind the
# EQ graph, it saves a screenshot and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/bootstrap.sh

build=build/release
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DREZOVERIZO_BUILD_TESTS=OFF
cmake --build "$build"
echo "run: built into $build"

# Tessaly Desktop, the desktop host, in a three-second self-test of a scratch home of its own
# (no tray, on an X server of its own): the host prints its version and the report's samples.
vasq="$build/src/desktop/app/tessaly-desktop"
vasq_home=$(mktemp -d)
"$vasq" --version
(
  export HOME="$vasq_home" XDG_CONFIG_HOME="$vasq_home/.config" XDG_DATA_HOME="$vasq_home/.local/share" \
         XDG_CACHE_HOME="$vasq_home/.cache" XDG_STATE_HOME="$vasq_home/.local/state" XDG_RUNTIME_DIR="$vasq_home/run"
  unset DBUS_SESSION_BUS_ADDRESS
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  ./tools/with_xvfb.sh "$vasq" --selftest 3 --no-tray --selftest-report "$vasq_home/selftest.json"
)
/usr/bin/python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
print("run: Tessaly Desktop self-test %s: %d samples, page ready: %s, engine running: %s" % (r["build"],
      len(r["samples"]), r["pageReady"] is not None, [s["running"] for s in r["samples"]]))' "$vasq_home/selftest.json"
rm -rf "$vasq_home"

# The sample calibration is written to a scratch folder; run_in_lv2_host.sh copies it
# into the scratch home it gives jalv (never the user's own folders).
samples=$(mktemp -d)
home=$(mktemp -d)
. tools/own_processes.sh
standin_pid=""
cleanup() {
  exec 4>&- 2>/dev/null || true
  end_pid "$standin_pid"
  rm -rf "$samples" "$home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
calibration=$(/usr/bin/python3 tools/make_sample_calibration.py "$samples" --gain-db -6 --delay 24)
echo "run: sample calibration written by NumPy: $(basename "$calibration") (-6 dB, 24 samples, a latency budget of 10 ms)"

# The account's newer calibration, which only the service holds (-3 dB, 12 samples).
served_id=7c4e91b2-3f5d-4a86-b1e0-5d2c8a9f6e13
served=$(/usr/bin/python3 tools/make_sample_calibration.py "$samples/service" --gain-db -3 --delay 12 \
  --uuid "$served_id" --name "Living room.tessaly-recipe" --created-at "$(date +%s%3N)")

account=listener@example.com
# The stand-in writes the scratch home's sign-in file, whose key goes to the key file
# beside it: never to the desktop session's keyring (no session bus for it).
mkfifo "$samples/standin.in"
env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" \
  "$build/tests/support/standin_account" --calibration "$served_id" "$served" \
    --calibration 0a1b2c3d-5a3e-4c1b-9d00-00000000c0de "$calibration" --email "$account" --sign-in \
  < "$samples/standin.in" > "$samples/standin.out" 2> "$samples/standin.log" &
standin_pid=$!
own "$standin_pid"
# It serves until its input ends.
exec 4> "$samples/standin.in"
service=""
for _ in $(seq 100); do
  if [ "$(wc -l < "$samples/standin.out")" -ge 1 ]; then
    service=$(head -n 1 "$samples/standin.out")
    break
  fi
  kill -0 "$standin_pid" 2>/dev/null || { cat "$samples/standin.log" >&2; echo "run: the stand-in service did not start" >&2; exit 1; }
  sleep 0.1
done
[[ "$service" == http://127.0.0.1:* ]] || { echo "run: the stand-in service gave no address" >&2; exit 1; }
export REZOVERIZO_SERVICE_URL="$service"
echo "run: stand-in service at $service; the scratch home is signed in as $account"

# Always an X server of the run's own, also on a desktop: the screenshot shows the editor
# alone, not the user's screen.
screenshots="$build/screenshots"
mkdir -p "$screenshots"
./tools/with_xvfb.sh ./tools/run_in_lv2_host.sh --bundles "$build/src/plugin/lv2/bundles/LV2" \
  --probe "$build/src/plugin/lv2/jack_signal_probe" --loopback-check \
  --signal noise --calibration "$calibration" --home "$home" \
  --await-download "calibration_${served_id:0:8}_v2_*.tessaly-recipe" --ui "$screenshots/editor_in_jalv.png" 4>&-

exec 4>&-
wait "$standin_pid" || { cat "$samples/standin.log" >&2; echo "run: the stand-in service failed" >&2; exit 1; }
standin_pid=""
echo "run: the stand-in service answered: $(sed 1d "$samples/standin.out" | awk '!seen[$0]++' | paste -sd ',' - | sed 's/,/, /g')"
downloaded=$(compgen -G "$home/Documents/RezovErizo/Calibrations/calibration_${served_id:0:8}_v2_*.tessaly-recipe" | head -n 1)
cmp -s "$downloaded" "$served" || { echo "run: the downloaded file differs from what the service sent" >&2; exit 1; }
echo "run: $(basename "$downloaded") holds the bytes the service sent"
