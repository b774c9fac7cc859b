#!/usr/bin/env bash
# Installs what is missing and builds every deliverable in release form.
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
