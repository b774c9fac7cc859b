"""bench/paired_rounds.py: the order statistics of its interval of the median, against the exact
binomial sums, and the pairing of the rounds of two cases."""
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import paired_rounds  # noqa: E402


def below(n, k):
    """P(at most k of n values lie below the median), exactly."""
    return sum(math.comb(n, j) for j in range(k + 1)) / 2 ** n


class MedianInterval(unittest.TestCase):
    def test_order_statistics_for_small_and_usual_round_counts(self):
        # n, the 1-based rank of the interval's low end (None: too few values for 95 %).
        for n, rank in [(1, None), (2, None), (5, None), (6, 1), (8, 1), (9, 2), (11, 2), (12, 3),
                        (16, 4), (17, 5), (20, 6), (30, 10), (40, 14)]:
            with self.subTest(n=n):
                values = [float(10 * v) for v in range(n, 0, -1)]  # given out of order
                low, high, coverage = paired_rounds.median_interval(values)
                ordered = sorted(values)
                if rank is None:
                    self.assertEqual((low, high), (ordered[0], ordered[-1]))
                    self.assertLess(coverage, 0.95)
                    continue
                self.assertEqual((low, high), (ordered[rank - 1], ordered[n - rank]))
                # The widest k whose tail is at most 2.5 %, and one more is above it.
                self.assertLessEqual(below(n, rank - 1), 0.025)
                self.assertGreater(below(n, rank), 0.025)
                self.assertAlmostEqual(coverage, 1 - 2 * below(n, rank - 1), places=12)

    def test_verdicts(self):
        for low, high, coverage, expected in [(1.2, 1.4, 0.96, "passed"), (1.6, 1.9, 0.96, "not passed"),
                                              (1.4, 1.6, 0.96, "not decided (the interval spans"),
                                              (1.0, 1.1, 0.9375, "not decided (too few")]:
            with self.subTest(low=low, high=high):
                self.assertTrue(paired_rounds.verdict(low, high, coverage, 1.5).startswith(expected))


class Pairing(unittest.TestCase):
    def test_ratios_are_taken_within_a_round(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "rounds")
            with open(path, "w") as f:
                # Rounds out of order, one round missing a side, one not measured, a zero peer.
                f.write("ours 10 30\npeer 10 10\npeer 2 4\nours 2 8\nours 3 5\nours 1 nan\npeer 1 2\n"
                        "ours 4 1\npeer 4 0\nours 9 18\npeer 9 6\n")
            rounds = paired_rounds.read_rounds(path)
            self.assertEqual(paired_rounds.paired_ratios(rounds, "peer", "ours"),
                             [("2", 2.0), ("9", 3.0), ("10", 3.0)])


if __name__ == "__main__":
    unittest.main()
