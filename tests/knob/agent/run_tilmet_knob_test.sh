#!/usr/bin/env bash
# The README's run of Tilmet with its knob on a build folder: a simulated knob is paired as
# a person pairs it on the plug-in's page and turned, and each turn moves the plug-in's
# output as the volume curve predicts (the run itself fails on a level more than 0.1 dB
# off): with HOST jalv (the default) the plug-in in jalv.gtk3, measured on JACK; with
# desktop the plug-in's engine in Tessaly Desktop on a PulseAudio daemon of the run's own,
# measured on its output's monitor. CARRIER wifi (the default): the Wi-Fi knob, paired by
# the code typed on the page and turned six times (four single turns, a burst and a flood
# of turns sent together); in jalv the code is typed a minute late, after a wrong one, and
# a seventh turn follows Tilmet killed, left down by the plug-in's tries to reach it while
# no panel asks, and started again by the knob panel shown again;
# usb: the USB knob on a hidraw node of the run's own, paired by its cable, and bluetooth:
# the Bluetooth LE knob behind BlueZ's stand-in, paired by Enter in the empty code box,
# each turned five times (the flood is the Wi-Fi knob's). Skipped
# (77) where the machine allows no network namespace of the run's own (and for USB, no
# mount namespace).
#
#   run_tilmet_knob_test.sh REPO BUILD HOST_PRELOAD [HOST [CARRIER]]
set -euo pipefail
repo=$1
build=$2
preload=$3
host=${4:-jalv}
carrier=${5:-wifi}
flags=n
[ "$carrier" != usb ] || flags=nm
if [ "$(id -u)" = 0 ]; then namespace=(unshare -$flags true); else namespace=(unshare -r$flags true); fi
"${namespace[@]}" 2> /dev/null || { echo "this machine allows no namespaces of the run's own (${namespace[*]})"; exit 77; }
fail() { echo "run_tilmet_knob_test: $*" >&2; exit 1; }
late=()
[ "$host/$carrier" != jalv/wifi ] || late=(--knob-code-after 60)
out=$("$repo/tools/run_tilmet.sh" --build "$build" --seconds 1 --knob-host "$host" --knob-carrier "$carrier" "${late[@]}" \
        --host-preload "$preload") \
  || { printf '%s\n' "$out"; fail "the run failed"; }
printf '%s\n' "$out"
turns=5
case "$carrier" in
  wifi)
    turns=6
    if [ "$host" = jalv ]; then
      # jalv's run types the code a minute late, after a wrong one, and brings a killed helper
      # back once it has seen nothing start it while no panel asked.
      turns=7
      grep -q '^run_tilmet: the wrong code [0-9]\{4\} failed the exchange' <<< "$out" || fail "no wrong code was tried first"
      grep -q '^run_tilmet: the right code typed \(6[0-9]\|[7-9][0-9]\|[0-9]\{3,\}\) s after the knob was dialled' <<< "$out" \
        || fail "the code was not typed a minute late"
      grep -q '^run_tilmet: killed Tilmet [0-9]* (SIGKILL)' <<< "$out" || fail "the helper was not killed"
      grep -q '^run_tilmet: the plug-in tried \([3-9]\|[0-9]\{2,\}\) times to reach the killed helper, and nothing started it' \
        <<< "$out" || fail "the killed helper was not seen left down while no panel asked"
      grep -q '^run_tilmet: the panel started Tilmet again (pid [0-9]*); the paired knob drives the plug-in' <<< "$out" \
        || fail "the panel did not bring the helper back"
    fi
    grep -q '^run_tilmet: typed the knob.s code [0-9]\{4\} into the Wi-Fi Pair Code box' <<< "$out" || fail "no code was typed on the page"
    grep -q '^run_tilmet: the knob ran the code exchange through Orskel and proved its key: paired$' <<< "$out" || fail "the knob was not paired" ;;
  usb) grep -q '^run_tilmet: the knob was opened on USB, gave its key through Orskel and proved it: paired$' <<< "$out" || fail "the knob was not paired" ;;
  bluetooth)
    grep -q '^run_tilmet: pressed Enter in the empty Pair Code box' <<< "$out" || fail "the page was not asked to look for the knob"
    grep -q '^run_tilmet: the knob was found over Bluetooth, gave its key through Orskel and proved it: paired$' <<< "$out" || fail "the knob was not paired" ;;
esac
[ "$(grep -c '^run_tilmet: turn [0-9]: ' <<< "$out")" = "$turns" ] || fail "the run did not print $turns turns"
grep -q '^run_tilmet: every turn moved the plug-in.s output as the volume curve predicts' <<< "$out" || fail "a turn missed the prediction"
if [ "$host" = desktop ]; then
  grep -q '^run_tilmet: the host.s page shows the tone on its meters$' <<< "$out" || fail "the desktop host's page did not run"
fi
