#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers on, and runs
# every test (unit, integration and the bounded fuzz runs). Exits non-zero on
# any failure; the last line is CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/bootstrap.sh

build="${REZOVERIZO_BUILD_DIR:-build/test}"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DREZOVERIZO_SANITIZE=ON -DREZOVERIZO_BUILD_TESTS=ON
cmake --build "$build"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
