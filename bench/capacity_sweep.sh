#!/usr/bin/env bash
# How many routes of 64k taps the plug-in's 64x64 build holds in jalv, beside jconvolver given
# the same routes, impulse-response files and smallest partition: bench/host_compare.sh at each
# route count of the sweep, its routes laid out as a matrix (route r from input r % 64 to
# output (r % 64 + r / 64) % 64, each its own impulse response), jconvolver and the plug-in in
# turn within a step, the order swapped every round (A B, then B A), every process pinned to
# the same cores. Per round and step it prints each side's mean and peak DSP load and the
# server's xruns while measuring; at the end, per route count, each side's rounds and whether
# it held (no xrun in any round), and the ratio of the medians of the mean DSP load.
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
/usr/bin/python3 - "$rows" "$steps" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
steps = [int(s) for s in sys.argv[2].split()]
name = {"jconvolver": "jconvolver", "ir": "ours"}
print("%-7s %-11s %-40s %-28s %-16s %s" % ("routes", "side", "mean DSP load % (rounds)", "peak % (rounds)", "xruns (rounds)", "held"))
# A side holds a route count when no round at it or at any smaller step had an xrun.
held = {"jconvolver": 0, "ir": 0}
broken = {"jconvolver": False, "ir": False}
for step in steps:
    medians = {}
    for side in ("jconvolver", "ir"):
        mine = [r for r in rows if int(r[1]) == step and r[2] == side]
        if not mine:
            continue
        loads = [float(r[3]) for r in mine]
        medians[side] = statistics.median(loads)
        clean = all(r[5] == "0" for r in mine)
        broken[side] = broken[side] or not clean
        if not broken[side]:
            held[side] = step
        print("%-7d %-11s %-40s %-28s %-16s %s" % (step, name[side], "%.2f (%s)" % (medians[side], ", ".join(r[3] for r in mine)),
              ", ".join(r[4] for r in mine), ", ".join(r[5] for r in mine), "yes" if clean else "no"))
    if "jconvolver" in medians and "ir" in medians and medians["jconvolver"] > 0:
        print("%-7d %-11s mean DSP load, ours / jconvolver: %.2f" % (step, "ratio", medians["ir"] / medians["jconvolver"]))
for side in ("jconvolver", "ir"):
    print("%s: held %s" % (name[side], "%d routes (every step up to it with no xrun in any round)" % held[side]
                            if held[side] else "none of the steps"))
PY
