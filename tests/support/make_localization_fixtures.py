#!/usr/bin/python3
"""Writes the NumPy and SciPy references that the wizard's localization tests compare with.

Usage: make_localization_fixtures.py OUTPUT_FOLDER

Run with /usr/bin/python3: Debian's python3-numpy and python3-scipy are installed
for that interpreter only. One function per reference; each writes its own files,
named after it, and the C++ tests read them by those names.

Formats: probe codes are raw little-endian float64 (ndarray.tofile), one period after
another; scalars are text lines "name 0x<IEEE-754 bits>" so that no digits are lost;
solver cases are whitespace-separated text with doubles written by repr (which
round-trips exactly).
"""

import math
import os
import struct
import sys

import numpy as np
import scipy.optimize

RATE = 48000.0
PERIOD = 16384
BAND_LOW_HZ = 500.0
BAND_HIGH_HZ = 8000.0
ZC_ROOTS = 64
SPEED_OF_SOUND = 343.0


def bits(value):
    return "0x%016x" % struct.unpack("<Q", struct.pack("<d", value))[0]


def largest_prime_at_most(n):
    for candidate in range(n, 1, -1):
        if all(candidate % d for d in range(2, math.isqrt(candidate) + 1)):
            return candidate
    return 0


def band_bins():
    """The default band's bins: no DC, no Nyquist bin."""
    bin_hz = RATE / PERIOD
    low_bin = max(1, math.ceil(BAND_LOW_HZ / bin_hz))
    high_bin = min(math.floor(BAND_HIGH_HZ / bin_hz), PERIOD // 2 - 1)
    return low_bin, high_bin


def band_code(low_bin, high_bin, length, root):
    """real(ifft) of a unit spectrum with the quadratic phase on low_bin..high_bin,
    mirrored for a real signal, scaled to peak 1."""
    spectrum = np.zeros(PERIOD, dtype=np.complex128)
    i = np.arange(high_bin - low_bin + 1)
    bins = np.exp(1j * (-np.pi * root * i.astype(np.float64) ** 2 / length))
    spectrum[low_bin + i] = bins
    spectrum[PERIOD - low_bin - i] = np.conj(bins)
    code = np.real(np.fft.ifft(spectrum))
    return code / np.max(np.abs(code))


def band_power(code, low_bin, high_bin):
    return float(np.mean(np.abs(np.fft.fft(code)[low_bin:high_bin + 1]) ** 2))


def write_probe_code_references(out):
    """The Zadoff-Chu codes of roots 1..64 on the largest prime number of band bins, the
    cyclic code (root 1) on all of them, and each code's mean band power."""
    low_bin, high_bin = band_bins()
    assert (low_bin, high_bin) == (171, 2730)
    prime = largest_prime_at_most(high_bin - low_bin + 1)
    assert prime == 2557
    powers = []
    zc = []
    for root in range(1, ZC_ROOTS + 1):
        code = band_code(low_bin, low_bin + prime - 1, prime, root)
        zc.append(code)
        powers.append("zc_%d %s" % (root, bits(band_power(code, low_bin, low_bin + prime - 1))))
    np.concatenate(zc).astype("<f8").tofile(os.path.join(out, "zc_codes.bin"))
    cyclic = band_code(low_bin, high_bin, high_bin - low_bin + 1, 1)
    cyclic.astype("<f8").tofile(os.path.join(out, "cyclic_code.bin"))
    powers.append("cyclic %s" % bits(band_power(cyclic, low_bin, high_bin)))
    with open(os.path.join(out, "code_band_power.txt"), "w") as f:
        f.write("\n".join(powers) + "\n")


# Rooms for the solver: loudspeakers, a microphone, per-slot weights, and the dimensions
# solved (coordinates beyond them keep the start point's value).
SOLVER_CASES = [
    ("four_coplanar", 2,
     [(-2.0, 3.0, 1.2), (2.0, 3.0, 1.2), (-2.5, -1.0, 1.2), (2.5, -1.5, 1.2)],
     (0.4, 0.8, 1.2), [20.0, 18.0, 25.0, 22.0]),
    ("six_two_heights", 3,
     [(-2.0, 3.0, 1.0), (2.0, 3.0, 1.0), (-2.5, -1.0, 1.0), (2.5, -1.5, 1.0), (-1.5, 1.0, 2.4), (1.5, 1.2, 2.4)],
     (0.3, 0.6, 1.1), [20.0, 18.0, 25.0, 22.0, 15.0, 16.0]),
]


def write_solver_references(out):
    """scipy.optimize.least_squares of the weighted arrival-time differences against the
    slot of largest weight, from the speakers' centroid, with exact arrivals (times of
    flight plus a common unknown emission offset)."""
    lines = []
    for name, dims, speakers, mic, weights in SOLVER_CASES:
        s = np.array(speakers)
        w = np.array(weights)
        arrivals = np.linalg.norm(s - np.array(mic), axis=1) / SPEED_OF_SOUND + 0.0123
        ref = int(np.argmax(w))
        start = s.mean(axis=0)
        others = [i for i in range(len(s)) if i != ref]

        def residuals(q):
            p = start.copy()
            p[:dims] = q
            r = np.linalg.norm(s - p, axis=1)
            e = (r[others] - r[ref]) / SPEED_OF_SOUND - (arrivals[others] - arrivals[ref])
            return np.sqrt(w[others]) * e

        fit = scipy.optimize.least_squares(residuals, start[:dims], xtol=1e-15, ftol=1e-15, gtol=1e-15)
        solved = start.copy()
        solved[:dims] = fit.x
        lines.append("case %s %d %d" % (name, dims, len(s)))
        for (x, y, z), t, weight in zip(speakers, arrivals, weights):
            lines.append("%r %r %r %r %r" % (x, y, z, float(t), weight))
        lines.append("truth %r %r %r" % mic)
        lines.append("scipy %r %r %r" % tuple(float(v) for v in solved))
    with open(os.path.join(out, "solver_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def ramp_taps(window, rate, latency_hops):
    """The hop cells of an analysis window of window samples delayed by latency_hops."""
    hop = round(0.04 * rate)
    c = window / hop
    first = math.floor(latency_hops)
    count = math.ceil(c + latency_hops) - first
    taps = []
    for i in range(count):
        g = latency_hops - (first + i) - 1
        taps.append(max(min(0.0, g + 1) - max(-c, g), 0.0) / c)
    return first, taps


GAIN_MARGIN_CASES = [
    # name, first lag, taps, pole
    ("unit_no_delay", 0, [1.0], 0.99),
    ("unit_three_hops", 3, [1.0], 0.99),
    ("window_at_once", *ramp_taps(16384, 48000.0, 0.0), 0.99),
    ("window_late", *ramp_taps(16384, 48000.0, 2.5), 0.99),
    ("window_late_moved_pole", *ramp_taps(16384, 48000.0, 2.5), 0.99 * (1 - 0.35 * 0.5)),
    ("long_window_far", *ramp_taps(65536, 48000.0, 12.25), 0.99),
    ("other_rate", *ramp_taps(32768, 44100.0, 7.3), 0.7),
]


def write_gain_margin_references(out):
    """The smallest loop gain k at which a root of z - pole + k H(z) leaves the unit circle,
    found with numpy.roots: k grows by 2 % until the largest root's magnitude reaches 1,
    then bisection. The roots are checked on both sides of the answer."""
    lines = []
    for name, first, taps, pole in GAIN_MARGIN_CASES:
        def largest_root(k):
            poly = np.zeros(first + len(taps) + 1)
            poly[0] = 1.0
            poly[1] = -pole
            for i, tap in enumerate(taps):
                poly[first + i + 1] += k * tap
            return np.max(np.abs(np.roots(poly)))

        hi = 1e-4
        while largest_root(hi) < 1.0:
            hi *= 1.02
        lo = hi / 1.02
        for _ in range(100):
            mid = 0.5 * (lo + hi)
            if largest_root(mid) < 1.0:
                lo = mid
            else:
                hi = mid
        margin = 0.5 * (lo + hi)
        assert largest_root(margin * 0.999) < 1.0 < largest_root(margin * 1.001), name
        lines.append("case %s %d %r %r %d %s" % (name, first, pole, margin, len(taps), " ".join(repr(t) for t in taps)))
    with open(os.path.join(out, "gain_margin_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_probe_code_references(out)
    write_solver_references(out)
    write_gain_margin_references(out)


if __name__ == "__main__":
    main()
