"""The capacity sweep's table (bench/capacity_sweep.sh): per route count, each side's rounds of
mean DSP load, peak DSP load and xruns, whether it held the step (no xrun in every round, or
in at least half of them, so that a lone round's xruns under a burst of the machine's load do
not decide it), the ratio of the medians of the mean load, and the route count each side held:
the largest step that it, and every smaller step, held in at least half of the rounds; and by
the strict count, in every round. Beside the ratio of the medians, the ratio round by round (each
round's two sides ran one after the other) as the median of the rounds' ratios with its range
and a 95 % interval of the median (bench/paired_rounds.py).

usage: capacity_table.py ROWS "STEPS"
ROWS holds capacity_sweep.sh's per-round rows: round, routes, case, mean load, peak load,
xruns ("N+" where the server dropped messages), client CPU, load average.
"""
import statistics
import sys

import paired_rounds

NAME = {"jconvolver": "jconvolver", "ir": "ours"}


def xruns(text):
    return int(text.rstrip("+"))


def table(rows, steps):
    print("%-7s %-11s %-36s %-26s %-16s %-14s %s" % ("routes", "side", "mean DSP load % (rounds)", "peak % (rounds)",
                                                     "xruns (rounds)", "CPU % median", "held"))
    held = {side: 0 for side in NAME}
    strict = {side: 0 for side in NAME}
    broken = {side: False for side in NAME}
    broken_strict = {side: False for side in NAME}
    for step in steps:
        medians = {}
        for side in NAME:
            mine = [r for r in rows if int(r[1]) == step and r[2] == side]
            if not mine:
                continue
            medians[side] = statistics.median(float(r[3]) for r in mine)
            counts = [xruns(r[5]) for r in mine]
            clean_rounds = sum(1 for c in counts if c == 0)
            clean = 2 * clean_rounds >= len(counts)
            broken[side] = broken[side] or not clean
            broken_strict[side] = broken_strict[side] or any(counts)
            if not broken[side]:
                held[side] = step
            if not broken_strict[side]:
                strict[side] = step
            print("%-7d %-11s %-36s %-26s %-16s %-14s %s" % (
                step, NAME[side], "%.2f (%s)" % (medians[side], ", ".join(r[3] for r in mine)),
                ", ".join(r[4] for r in mine), ", ".join(r[5] for r in mine),
                "%.1f" % statistics.median(float(r[6]) for r in mine), "every round" if clean_rounds == len(counts) else "%d of %d rounds" % (clean_rounds, len(counts))
                if clean else "no"))
        if "jconvolver" in medians and "ir" in medians and medians["jconvolver"] > 0:
            print("%-7d %-11s mean DSP load, ours / jconvolver: %.2f" % (step, "ratio", medians["ir"] / medians["jconvolver"]))
            # The same ratio round by round: each round's pair ran one after the other.
            loads = {}
            for r in rows:
                if int(r[1]) == step:
                    loads.setdefault(r[2], {})[r[0]] = float(r[3])
            ratios = [v for _, v in paired_rounds.paired_ratios(loads, "jconvolver", "ir")]
            for line in paired_rounds.summary("%-7d %-11s mean DSP load, ours / jconvolver" % (step, "paired"), ratios, 2):
                print(line)
    for side in NAME:
        print("%s held %s (no xrun in at least half of the rounds); with no xrun in any round, %s" % (
            NAME[side], "%d routes" % held[side] if held[side] else "none of the steps",
            "%d routes" % strict[side] if strict[side] else "none of the steps"))


if __name__ == "__main__":
    table([line.split() for line in open(sys.argv[1]) if line.strip()], [int(s) for s in sys.argv[2].split()])
