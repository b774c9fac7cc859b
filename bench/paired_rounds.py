"""The real-host benches' rounds, judged as pairs: bench/desktop_host_compare.sh, bench/host_compare.sh
and bench/capacity_table.py run their cases interleaved round by round (A B A B), so that the two
sides of a round saw the same machine; a round's ratio ours / peer is taken within the round, and
the figure is the median of the rounds' ratios with its range and a distribution-free 95 % interval
of the median (the same order statistics as bench/paced_convolver_bench.cpp's medianInterval). A
target is passed when the whole interval lies on its side; an interval across it decides nothing.

usage:
  paired_rounds.py ratio FILE PEER CASE [--name NAME] [--at-most X] [--digits N]
      the ratio CASE / PEER per round, of the rounds where both have a figure
  paired_rounds.py figure FILE CASE [--name NAME] [--unit UNIT] [--at-most X] [--digits N]
      CASE's own figure per round (a latency in ms, say)
FILE holds "CASE ROUND VALUE" lines, one per case and round; a value that is not a number (a
figure that was not measured) leaves its round out.
"""
import argparse
import math
import sys


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return math.nan
    return ordered[n // 2] if n % 2 else 0.5 * (ordered[n // 2 - 1] + ordered[n // 2])


def median_interval(values):
    """(low, high, coverage): the k-th smallest and k-th largest of the values, k the largest for
    which the chance that fewer than k of n values lie below the median is at most 2.5 %, and the
    interval's coverage. With too few values for 95 % (n < 6) the whole range, whose coverage is
    then below 95 %."""
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return math.nan, math.nan, 0.0
    k = 0  # values below the interval
    tail = 0.5 ** n  # P(at most k of n below the median), starting at k = 0
    term = tail
    for j in range(1, n):
        term *= (n - j + 1) / j
        if tail + term > 0.025:
            break
        tail += term
        k = j
    if tail > 0.025:
        return ordered[0], ordered[-1], 1.0 - 2.0 * tail
    return ordered[k], ordered[n - 1 - k], 1.0 - 2.0 * tail


def verdict(low, high, coverage, at_most):
    if coverage < 0.95:
        return "not decided (too few rounds for a 95 % interval)"
    if high <= at_most:
        return "passed (the interval lies below)"
    if low > at_most:
        return "not passed (the interval lies above)"
    return "not decided (the interval spans it)"


def read_rounds(path):
    """{case: {round: value}} of the file's lines; a later line of the same case and round wins."""
    rounds = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 3:
                continue
            try:
                value = float(fields[2])
            except ValueError:
                continue
            if math.isnan(value):
                continue
            rounds.setdefault(fields[0], {})[fields[1]] = value
    return rounds


def by_round(keys):
    return sorted(keys, key=lambda r: (0, int(r)) if r.isdigit() else (1, r))


def paired_ratios(rounds, peer, case):
    """[(round, ratio)] of CASE / PEER, round by round, where both were measured and PEER's is
    above zero."""
    ours, theirs = rounds.get(case, {}), rounds.get(peer, {})
    return [(r, ours[r] / theirs[r]) for r in by_round(ours) if r in theirs and theirs[r] > 0]


def summary(label, values, digits, unit="", at_most=None):
    """The two lines of a figure: every round's value, then the median, range, interval and the
    target's verdict."""
    if not values:
        return ["%s: no round measured" % label]
    fmt = "%%.%df" % digits
    low, high, coverage = median_interval(values)
    lines = ["%s per round: %s%s (%d rounds)" % (label, " ".join(fmt % v for v in values), unit, len(values))]
    line = "%s: median %s%s, range %s to %s%s, 95 %% interval %s to %s%s (coverage %.1f %%)" % (
        label, fmt % median(values), unit, fmt % min(values), fmt % max(values), unit, fmt % low, fmt % high, unit,
        100.0 * coverage)
    if at_most is not None:
        line += "; at most %s%s: %s" % (fmt % at_most, unit, verdict(low, high, coverage, at_most))
    lines.append(line)
    return lines


def main(argv):
    parser = argparse.ArgumentParser(description="Paired rounds of the real-host benches.")
    parser.add_argument("mode", choices=["ratio", "figure"])
    parser.add_argument("file")
    parser.add_argument("cases", nargs="+")
    parser.add_argument("--name", default="")
    parser.add_argument("--unit", default="")
    parser.add_argument("--at-most", type=float)
    parser.add_argument("--digits", type=int, default=2)
    args = parser.parse_args(argv)
    rounds = read_rounds(args.file)
    if args.mode == "ratio":
        if len(args.cases) != 2:
            parser.error("ratio takes PEER and CASE")
        peer, case = args.cases
        label = "%s / %s%s" % (case, peer, " " + args.name if args.name else "")
        values = [v for _, v in paired_ratios(rounds, peer, case)]
        unit = ""
    else:
        if len(args.cases) != 1:
            parser.error("figure takes CASE")
        case = args.cases[0]
        label = "%s%s" % (case, " " + args.name if args.name else "")
        values = [rounds.get(case, {})[r] for r in by_round(rounds.get(case, {}))]
        unit = " " + args.unit if args.unit else ""
    print("\n".join(summary(label, values, args.digits, unit, args.at_most)))


if __name__ == "__main__":
    main(sys.argv[1:])
