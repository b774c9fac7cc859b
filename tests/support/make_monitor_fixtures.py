#!/usr/bin/python3
"""Writes the NumPy recomputations that the input spectrum tests compare against: the Hann
windows of both transform sizes (numpy.hanning) and, per analysis rate, a test signal with
the 256 display bands NumPy's rfft gives for its newest frame.

Usage: make_monitor_fixtures.py OUTPUT_FOLDER

Run with /usr/bin/python3: Debian's python3-numpy is installed for that interpreter only.
Files are raw little-endian float32 (ndarray.tofile): hanning_<size>.f32, and for each
rate signal_<rate>.f32 (the samples to push, longer than one frame) and bands_<rate>.f32.
"""

import os
import sys

import numpy as np

BANDS = 256
MIN_HZ = 20.0
MIN_DB = -90.0
MAX_DB = 6.0
RATES = [44100, 48000, 96000]


def fft_size(rate):
    return 32768 if rate > 64000 else 16384


def band_edges(rate, size):
    """First bin and one-past-last bin of each display band."""
    bin_width = rate / size
    last = size // 2
    max_hz = rate / 2.0
    starts, ends = [], []
    for i in range(BANDS):
        low = MIN_HZ * (max_hz / MIN_HZ) ** (i / BANDS)
        high = MIN_HZ * (max_hz / MIN_HZ) ** ((i + 1) / BANDS)
        start = min(max(int(np.floor(low / bin_width)), 1), last)
        end = min(max(int(np.ceil(high / bin_width)), 1), last)
        starts.append(start)
        ends.append(min(end if end > start else start + 1, last + 1))
    return starts, ends


def test_signal(rate, size):
    """Noise under three tones, one of them near the top of the band, plus a frame's
    worth of earlier samples that the analysis must not see."""
    rng = np.random.default_rng(rate)
    n = np.arange(size + 3000)
    tones = (0.5 * np.sin(2 * np.pi * 1000.0 * n / rate)
             + 0.25 * np.sin(2 * np.pi * 97.0 * n / rate)
             + 0.1 * np.sin(2 * np.pi * (0.45 * rate) * n / rate))
    signal = (tones + 0.05 * rng.standard_normal(len(n))).astype(np.float32)
    signal[:3000] = 0.9  # older than the newest frame
    return signal


def bands(signal, rate, size):
    frame = signal[-size:].astype(np.float64)
    window = np.hanning(size)
    magnitude = np.abs(np.fft.rfft(frame * window)) * (2.0 / window.sum())
    starts, ends = band_edges(rate, size)
    levels = []
    for start, end in zip(starts, ends):
        m = magnitude[start:end].max()
        level = 20.0 * np.log10(m) if m > 1e-9 else MIN_DB
        levels.append(min(max(level, MIN_DB), MAX_DB))
    return np.array(levels, dtype=np.float32)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for size in (16384, 32768):
        np.hanning(size).astype(np.float32).tofile(os.path.join(out, "hanning_%d.f32" % size))
    for rate in RATES:
        size = fft_size(rate)
        signal = test_signal(rate, size)
        signal.tofile(os.path.join(out, "signal_%d.f32" % rate))
        bands(signal, rate, size).tofile(os.path.join(out, "bands_%d.f32" % rate))


if __name__ == "__main__":
    main()
