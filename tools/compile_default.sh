#!/usr/bin/env bash
# Configures the default configuration (clang, tests on, sanitizers off, warnings as errors:
# the top-level defaults) in build/default (REZOVERIZO_DEFAULT_BUILD_DIR) and compiles every
# object of the project's own code there, without linking or running anything: code that one
# configuration alone compiles (the sanitizers' heap hooks, the checks NDEBUG leaves out of
# the sanitizer build) shows its warnings here too. JUCE's own objects are left out (they are
# compiled without warnings). JUCE's core header is precompiled in each target
# (REZOVERIZO_PRECOMPILE_JUCE), which leaves the warnings as they are. Exits non-zero when an
# object does not compile; ninja goes on with the others, so every failing one is named.
#
#   tools/compile_default.sh [ninja arguments, such as -j 4]
set -euo pipefail
cd "$(dirname "$0")/.."

build="${REZOVERIZO_DEFAULT_BUILD_DIR:-build/default}"
# JUCE's core header precompiled once per target: parsing it is most of each source's compile
# here (the build itself gives ccache the settings a precompiled header needs).
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DREZOVERIZO_PRECOMPILE_JUCE=ON
objects=()
mapfile -t objects < <(ninja -C "$build" -t targets all |
  awk -F': ' '$1 ~ /\.o$/ && $1 !~ /(^|\/)CMakeFiles\/(rezoverizo_juce|juce_linux_subprocess_helper)\.dir\// { print $1 }')
[ "${#objects[@]}" -gt 0 ] || { echo "compile_default: no objects in $build" >&2; exit 1; }
echo "compile_default: compiling the default configuration's ${#objects[@]} objects in $build"
ninja -C "$build" -k 0 "$@" "${objects[@]}"
