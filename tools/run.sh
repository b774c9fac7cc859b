#!/usr/bin/env bash
# Installs what is missing, builds every deliverable in release form, and runs the plain
# build of the correction plug-in in an LV2 host (jalv on a JACK server with the dummy
# driver) on a generated test tone, printing what it did and what it measured.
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

./tools/run_in_lv2_host.sh --bundles "$build/src/plugin/lv2/bundles/LV2" \
  --probe "$build/src/plugin/lv2/jack_signal_probe" --loopback-check
