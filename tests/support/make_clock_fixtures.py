#!/usr/bin/python3
"""Writes the clock series that the pair clock fit tests read, with the line each side
should get from numpy.polyfit, into one archive written with np.savez.

Usage: make_clock_fixtures.py OUTPUT_FOLDER

Run with /usr/bin/python3: Debian's python3-numpy is installed for that interpreter
only. Every series is 5 s of stamps 256 frames apart: the input side runs at
48000 * (1 + 50e-6) Hz, the output side at 48000 Hz and starts 1 ms later, and every
host time carries Gaussian jitter of 50 us. Beside them, the loopback engine's marker at
three rates, built by SciPy.
"""

import os
import sys

import numpy as np
from scipy import signal

NOMINAL_RATE = 48000.0
INPUT_RATE = NOMINAL_RATE * (1.0 + 50e-6)
FRAMES_PER_STAMP = 256
STAMPS = int(5.0 * NOMINAL_RATE / FRAMES_PER_STAMP)
JITTER_SECONDS = 50e-6
LATE_SECONDS = 3e-3
START_SECONDS = 1000.0
OUTPUT_LAG_SECONDS = 1e-3
SEEDS = 100


def side(rng, rate, start_seconds):
    """Positions and jittered host times (ns) of one side."""
    positions = np.arange(STAMPS, dtype=np.int64) * FRAMES_PER_STAMP
    seconds = start_seconds + positions / rate + rng.normal(0.0, JITTER_SECONDS, STAMPS)
    return positions, np.rint(seconds * 1e9).astype(np.int64)


def polyfit_slope(positions, host_ns, keep=None):
    """numpy.polyfit's slope (frames per second) of the stamps kept."""
    if keep is None:
        keep = np.ones(len(positions), dtype=bool)
    t = (host_ns[keep] - host_ns[0]) * 1e-9
    f = (positions[keep] - positions[0]).astype(np.float64)
    return np.float64(np.polyfit(t, f, 1)[0])


def make_late(rng, host_ns):
    """1 % of the stamps (never the first or last) arrive 3 ms late; returns the kept mask."""
    late = rng.choice(np.arange(1, STAMPS - 1), size=STAMPS // 100, replace=False)
    host_ns[late] += int(LATE_SECONDS * 1e9)
    keep = np.ones(STAMPS, dtype=bool)
    keep[late] = False
    return keep


def loopback_marker(rate):
    """The loopback marker at a rate: scipy's linear chirp from 200 Hz to 0.4 * rate over
    rint(0.04 * rate) samples, as a sine (phi -90), with raised-cosine tapers over
    rint(0.15 * N) samples at both ends."""
    count = int(np.rint(0.04 * rate))
    t = np.arange(count) / rate
    marker = signal.chirp(t, 200.0, count / rate, 0.4 * rate, method="linear", phi=-90)
    taper = int(np.rint(0.15 * count))
    w = (1.0 - np.cos(np.pi * np.arange(taper) / taper)) * 0.5
    marker[:taper] *= w
    marker[count - taper:] *= w[::-1]
    return marker


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    arrays = {}

    rng = np.random.default_rng(4711)
    for name, late in (("jitter", False), ("late", True)):
        for prefix, rate, start in (("in", INPUT_RATE, START_SECONDS),
                                    ("out", NOMINAL_RATE, START_SECONDS + OUTPUT_LAG_SECONDS)):
            positions, host_ns = side(rng, rate, start)
            keep = make_late(rng, host_ns) if late else None
            arrays[f"{name}_{prefix}_pos"] = positions
            arrays[f"{name}_{prefix}_ns"] = host_ns
            arrays[f"{name}_{prefix}_slope"] = polyfit_slope(positions, host_ns, keep)

    for prefix, rate, start in (("in", INPUT_RATE, START_SECONDS),
                                ("out", NOMINAL_RATE, START_SECONDS + OUTPUT_LAG_SECONDS)):
        rows = [side(np.random.default_rng(1000 + seed * 2 + (prefix == "out")), rate, start) for seed in range(SEEDS)]
        arrays[f"seeds_{prefix}_pos"] = np.stack([r[0] for r in rows])
        arrays[f"seeds_{prefix}_ns"] = np.stack([r[1] for r in rows])

    for rate in (44100, 48000, 96000):
        arrays[f"marker_{rate}"] = loopback_marker(rate)

    np.savez(os.path.join(out, "clock_series.npz"), **arrays)


if __name__ == "__main__":
    main()
