#!/usr/bin/env bash
# How many routes of 64k taps the plug-in's 64x64 build holds in jalv, beside jconvolver given
# the same routes, impulse-response files and smallest partition: bench/host_compare.sh at each
# route count of the sweep, its routes laid out as a matrix (route r from input r % 64 to
# output (r % 64 + r / 64) % 64, each its own impulse response), jconvolver and the plug-in in
# turn within a step, the order swapped every round (A B, then B A), every process pinned to
# the same cores. Per round and step it prints each side's mean and peak DSP load and the
# server's xruns while measuring; at the end, capacity_table.py's table: per route count each
# side's rounds, the ratio of the medians of the mean DSP load, and the route count each side
# held (no xrun in the median round at that step and every smaller one; and with no xrun in
# any round).
#
#   bench/capacity_sweep.sh --bundles DIR --probe PATH [--steps "256 384 512 768 1024"]
#                           [--rounds 1] [--seconds 20] [--taps 65536] [--cpus 11-14]
#
# DIR and PATH are host_compare.sh's (a release build's LV2 bundles and jack_signal_probe).
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
bundles=""
probe=""
steps="256 384 512 768 1024"
rounds=1
seconds=20
taps=65536
cpus=11-14
while [ $# -gt 0 ]; do
  case "$1" in
    --bundles) bundles="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --steps) steps="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --taps) taps="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    *) echo "capacity_sweep: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$bundles" ] && [ -n "$probe" ] || {
  echo "usage: capacity_sweep.sh --bundles DIR --probe PATH [--steps \"256 384 512 768 1024\"] [--rounds N]" \
       "[--seconds S] [--taps N] [--cpus LIST]" >&2
  exit 2
}
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT

echo "capacity_sweep: steps $steps, $taps taps, $seconds s per side and step, $rounds rounds, CPUs $cpus;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-6s %-7s %-11s %12s %10s %8s %14s %12s\n" round routes case "DSP load %" "peak %" xruns "client CPU %" "load avg"
for round in $(seq "$rounds"); do
  order="jconvolver ir"
  [ $((round % 2)) = 1 ] || order="ir jconvolver"
  for step in $steps; do
    # A step whose run fails (a server that did not start, a client that ended) is run once more.
    for attempt in 1 2; do
      out=$("$bench/host_compare.sh" --bundles "$bundles" --probe "$probe" --channels 64 --routes "$step" --taps "$taps" \
              --seconds "$seconds" --rounds 1 --cpus "$cpus" --cases "$order" 2> >(grep -v -e '^lilv_' -e 'manifest.ttl' >&2)) \
        && break
      [ "$attempt" = 1 ] || { echo "capacity_sweep: host_compare.sh failed twice at $step routes, round $round" >&2; exit 1; }
      echo "capacity_sweep: host_compare.sh failed at $step routes, round $round; running the step again" >&2
    done
    avg=$(cut -d' ' -f1 /proc/loadavg)
    # host_compare's per-round rows: round, case, mean load, peak load, xruns, client CPU.
    awk -v round="$round" -v step="$step" -v avg="$avg" '$1 == "1" && ($2 == "jconvolver" || $2 == "ir") && NF == 6 {
          printf "%-6s %-7s %-11s %12s %10s %8s %14s %12s\n", round, step, $2, $3, $4, $5, $6, avg }' <<< "$out" \
      | tee -a "$rows"
  done
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo
/usr/bin/python3 "$bench/capacity_table.py" "$rows" "$steps"
