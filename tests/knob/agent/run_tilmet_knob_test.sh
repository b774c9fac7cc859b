#!/usr/bin/env bash
# The README's run of Tilmet with its knob on a build folder: the simulated Wi-Fi knob is
# paired by the code typed on the plug-in's page and turned six times (four single turns, a burst
# and a flood of turns sent together), and each turn moves
# the plug-in's output as the volume curve predicts (the run itself fails on a level more
# than 0.1 dB off): with HOST jalv (the default) the plug-in in jalv.gtk3, measured on
# JACK; with desktop the plug-in's engine in Tessaly Desktop on a PulseAudio daemon of the
# run's own, measured on its output's monitor. Skipped (77) where the machine allows no
# network namespace of the run's own.
#
#   run_tilmet_knob_test.sh REPO BUILD HOST_PRELOAD [HOST]
set -euo pipefail
repo=$1
build=$2
preload=$3
host=${4:-jalv}
if [ "$(id -u)" = 0 ]; then namespace=(unshare -n true); else namespace=(unshare -rn true); fi
"${namespace[@]}" 2> /dev/null || { echo "this machine allows no network namespace of the run's own (${namespace[*]})"; exit 77; }
fail() { echo "run_tilmet_knob_test: $*" >&2; exit 1; }
out=$("$repo/tools/run_tilmet.sh" --build "$build" --seconds 1 --knob-host "$host" --host-preload "$preload") \
  || { printf '%s\n' "$out"; fail "the run failed"; }
printf '%s\n' "$out"
grep -q '^run_tilmet: typed the knob.s code [0-9]\{4\} into the Wi-Fi Pair Code box' <<< "$out" || fail "no code was typed on the page"
grep -q '^run_tilmet: the knob ran the code exchange through Orskel and proved its key: paired$' <<< "$out" || fail "the knob was not paired"
[ "$(grep -c '^run_tilmet: turn [0-9]: ' <<< "$out")" = 6 ] || fail "the run did not print six turns (four single ones, a burst and a flood)"
grep -q '^run_tilmet: every turn moved the plug-in.s output as the volume curve predicts' <<< "$out" || fail "a turn missed the prediction"
if [ "$host" = desktop ]; then
  grep -q '^run_tilmet: the host.s page shows the tone on its meters$' <<< "$out" || fail "the desktop host's page did not run"
fi
