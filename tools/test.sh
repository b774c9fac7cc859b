#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers on, and runs
# every test (unit, integration, the bounded fuzz runs and the whole measurement through
# Ondrel's window; REZOVERIZO_TEST_WINDOW=0 leaves that one out). Beside its builds and the
# tests it compiles, without linking or running, everything in the default configuration
# (build/default: sanitizers off), so that a warning only one configuration sees fails the
# run too.
# Exits non-zero on any failure; CTest's summary comes last but for the line of that compile.
#
# tools/test.sh --tsan [ctest arguments]: instead builds the test programs labelled
# tsan (the processor lifecycle suite: create, process and destroy processors with
# workers in flight; the master audio callback: its targets replaced while blocks run; the
# desktop host engine torn down with answers on their way; the knob helper Tilmet's engine,
# its link process Orskel and the knob client, with the programs they start)
# with ThreadSanitizer, the JUCE library included, in a build folder of its own
# (REZOVERIZO_TSAN_BUILD_DIR, default build/tsan), and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=0
if [[ "${1:-}" == "--tsan" ]]; then
  tsan=1
  shift
fi

./tools/bootstrap.sh --tests
# The page tests' tools (playwright-core, which drives Debian's chromium; ws, a socket
# server for the wizard page), as locked.
if [ ! -f tests/web/node_modules/playwright-core/package.json ] || [ ! -f tests/web/node_modules/ws/package.json ]; then
  npm ci --prefix tests/web --no-audit --no-fund
fi

if (( tsan )); then
  build="${REZOVERIZO_TSAN_BUILD_DIR:-build/tsan}"
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DREZOVERIZO_SANITIZE=OFF -DREZOVERIZO_TSAN=ON -DREZOVERIZO_BUILD_TESTS=ON
  cmake --build "$build" --target processor_lifecycle_tests wizard_master_callback_tests desktop_engine_tests \
    knob_agent_tests knob_client_on_tilmet_tests orskel_tests
  # The sanitizer's options are set on each test (tests/CMakeLists.txt).
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L '^tsan$' "$@"
  exit
fi

# The default configuration compiled, neither linked nor run (tools/compile_default.sh, into
# build/default), so that a warning only that configuration sees fails the run too. It runs
# beside the builds and the tests at idle priority (SCHED_IDLE: only on the cores they leave
# idle; nice 19 where that is refused), on half the cores at most (its compilers' memory
# beside the sanitizer build's links), in a process group of its own, and the run waits for
# it after the tests.
default_log="${REZOVERIZO_DEFAULT_BUILD_DIR:-build/default}.log"
idle=(chrt --idle 0)
"${idle[@]}" true 2> /dev/null || idle=(nice -n 19)
mkdir -p "$(dirname "$default_log")"
default_started=$SECONDS
"${idle[@]}" setsid ./tools/compile_default.sh -j "$(( ($(nproc) + 1) / 2 ))" > "$default_log" 2>&1 &
default_pid=$!
trap 'kill -TERM -- "-$default_pid" 2> /dev/null || true' EXIT

build="${REZOVERIZO_BUILD_DIR:-build/test}"
# Each of the couple of hundred test programs carries its own copy of JUCE and the
# sanitizers' runtime; with full debug information they fill some twenty gigabytes.
# Line tables are all a sanitizer's report needs for file and line, and the linker
# compresses them. LLVM's linker links them in about a quarter of the time GNU ld takes.
# JUCE's core header is precompiled in the targets of many sources under src
# (REZOVERIZO_PRECOMPILE_JUCE), whose code the release build below compiles without it; the
# tests' own sources compile as they are written.
debug_flags="-O2 -gline-tables-only -DNDEBUG"
link_flags="-fuse-ld=lld -Wl,--compress-debug-sections=zlib"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$debug_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$debug_flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$link_flags" "-DCMAKE_SHARED_LINKER_FLAGS=$link_flags" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$link_flags" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DREZOVERIZO_SANITIZE=ON -DREZOVERIZO_BUILD_TESTS=ON -DREZOVERIZO_WINDOW_DRIVER=ON \
  -DREZOVERIZO_PRECOMPILE_JUCE=ON -DREZOVERIZO_PRECOMPILE_JUCE_FOLDERS=src
cmake --build "$build"
# Ardour's session interpreter hangs in its start-up under the sanitizers' preloaded
# runtime: the Ardour tests load the release build's LV2 bundles, built as tools/run.sh
# builds them. The README's commands run on the release build too (its install takes the
# programs, run_in_lv2_host.sh the probe).
release="${REZOVERIZO_RELEASE_BUILD_DIR:-build/release}"
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DREZOVERIZO_BUILD_TESTS=OFF
cmake --build "$release" --target velko_pellisk_lv2 jack_signal_probe ondrel tessaly_desktop \
  rezoverizo_launchctl tilmet orskel

# The test build's wizard page carries the window test's input driver (the whole measurement
# through Ondrel's window, label "window"); no shipped build does. Its room plays at four times
# real time, some ten minutes under the sanitizers, begun first beside the rest of the suite;
# REZOVERIZO_TEST_WINDOW=0 tools/test.sh leaves it out.
window_tests=()
if [ "${REZOVERIZO_TEST_WINDOW:-1}" = 0 ]; then window_tests=(-LE '^window$'); fi
# The sanitizers' options are set on each test (tests/CMakeLists.txt).
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${window_tests[@]}" "$@" || status=$?
tests_ended=$SECONDS
# A failed test's own words scroll away among thousands of lines: the last of them again,
# after ctest's summary, for the first five that failed.
failed="$build/Testing/Temporary/LastTestsFailed.log"
if [ "$status" != 0 ] && [ -s "$failed" ]; then
  echo
  echo "What each failed test said of its failures, and its last lines:"
  head -n 5 "$failed" | while IFS=: read -r _ name; do
    echo "--- $name"
    awk -v header="Test: $name" '
      ! found && index($0, header) && substr($0, index($0, header)) == header { found = 1; next }
      found && ! inside && /^-+$/ { inside = 1; next }
      inside && /^<end of output>$/ { exit }
      inside { lines[++count] = $0 }
      END {
        # The failures the test program reported first (each with the lines that say what
        # was expected), then its last lines.
        shown = 0
        for (i = 1; i <= count && shown < 60; i++)
          if (lines[i] ~ /: Failure$/ || lines[i] ~ /^[^ ]+: (fail|FAIL)/)
            for (j = i; j <= count && j < i + 8 && shown < 60; j++) { print lines[j]; shown++ }
        if (shown > 0) print "..."
        for (i = (count > 15 ? count - 14 : 1); i <= count; i++) print lines[i]
      }' \
      "$build/Testing/Temporary/LastTest.log" || true
  done
fi
# The default configuration's compile, after the tests' summary.
default_status=0
wait "$default_pid" || default_status=$?
trap - EXIT
echo "test: the default configuration's compile ($(grep -m1 -o '[0-9]* objects' "$default_log" || echo "not begun")) took $((SECONDS - default_started)) s beside the builds and the tests; the run waited $((SECONDS - tests_ended)) s for it after the tests"
if [ "$default_status" != 0 ]; then
  echo "test: the default configuration does not compile warning-free ($default_log):"
  { grep -E -A 3 '(error|warning): |^CMake Error|^FAILED: ' "$default_log" | grep -v '^/usr/bin/' || tail -n 20 "$default_log"; } | head -n 60
  status=1
fi
exit "$status"
