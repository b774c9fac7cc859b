#!/usr/bin/env bash
# The README's run of Tilmet with its knob on a build folder: the simulated Wi-Fi knob is
# paired by the code typed on the plug-in's page in jalv.gtk3 and turned four times, and
# each turn moves the plug-in's output, measured on JACK, as the volume curve predicts
# (the run itself fails on a level more than 0.1 dB off). Skipped (77) where the machine
# allows no network namespace of the run's own.
#
#   run_tilmet_knob_test.sh REPO BUILD HOST_PRELOAD
set -euo pipefail
repo=$1
build=$2
preload=$3
if [ "$(id -u)" = 0 ]; then namespace=(unshare -n true); else namespace=(unshare -rn true); fi
"${namespace[@]}" 2> /dev/null || { echo "this machine allows no network namespace of the run's own (${namespace[*]})"; exit 77; }
fail() { echo "run_tilmet_knob_test: $*" >&2; exit 1; }
out=$("$repo/tools/run_tilmet.sh" --build "$build" --seconds 1 --host-preload "$preload") || { printf '%s\n' "$out"; fail "the run failed"; }
printf '%s\n' "$out"
grep -q '^run_tilmet: typed the knob.s code [0-9]\{4\} into the Wi-Fi Pair Code box' <<< "$out" || fail "no code was typed on the page"
grep -q '^run_tilmet: the knob ran the code exchange through Orskel and proved its key: paired$' <<< "$out" || fail "the knob was not paired"
[ "$(grep -c '^run_tilmet: turn [0-9]: ' <<< "$out")" = 4 ] || fail "the run did not print four turns"
grep -q '^run_tilmet: every turn moved the plug-in.s output as the volume curve predicts' <<< "$out" || fail "a turn missed the prediction"
