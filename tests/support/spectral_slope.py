#!/usr/bin/python3
"""Prints the spectral slope, in dB per decade, of a raw little-endian float32 signal:
a least-squares line through 10*log10 of scipy.signal.welch's power density against
log10 of frequency, between 20 Hz and a fifth of the sample rate.

Usage: spectral_slope.py SAMPLES_FILE SAMPLE_RATE

Run with /usr/bin/python3 (Debian's python3-scipy is installed for it only).
"""

import sys

import numpy as np
from scipy import signal


def main():
    samples = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64)
    rate = float(sys.argv[2])
    frequencies, density = signal.welch(samples, fs=rate, nperseg=16384)
    band = (frequencies >= 20.0) & (frequencies <= rate / 5.0)
    slope, _ = np.polyfit(np.log10(frequencies[band]), 10.0 * np.log10(density[band]), 1)
    print("%.6f" % slope)


if __name__ == "__main__":
    main()
