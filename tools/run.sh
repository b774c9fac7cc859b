#!/usr/bin/env bash
# Installs what is missing, builds every deliverable in release form, and runs the plain
# build of the correction plug-in in an LV2 host (jalv on a JACK server with the dummy
# driver) with a sample calibration written by NumPy (-6 dB and a delay of 24 samples on
# both channels) in the calibrations folder of a scratch home, which the plug-in loads by
# itself when it starts. It plays white noise through the plug-in and prints the
# correction it measured: the gain and the delay of the output against the input. The
# host is jalv.gtk3 on an X server of its own (Xvfb), so the plug-in's editor opens too:
# once its page shows the plug-in's state, a screenshot of it is saved and its path printed.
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

# The sample calibration is written to a scratch folder; run_in_lv2_host.sh copies it
# into the scratch home it gives jalv (never the user's own folders).
samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT
calibration=$(/usr/bin/python3 tools/make_sample_calibration.py "$samples" --gain-db -6 --delay 24)
echo "run: sample calibration written by NumPy: $(basename "$calibration") (-6 dB, 24 samples)"

# Always an X server of the run's own, also on a desktop: the screenshot shows the editor
# alone, not the user's screen.
screenshots="$build/screenshots"
mkdir -p "$screenshots"
./tools/with_xvfb.sh ./tools/run_in_lv2_host.sh --bundles "$build/src/plugin/lv2/bundles/LV2" \
  --probe "$build/src/plugin/lv2/jack_signal_probe" --loopback-check \
  --signal noise --calibration "$calibration" --ui "$screenshots/editor_in_jalv.png"
