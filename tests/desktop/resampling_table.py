"""Writes the off-clock reader's interpolation filter as SciPy computes it: 257 phases of 48
Kaiser-windowed (beta 11) sinc taps at 0.97 of Nyquist, each phase normalised to sum 1, as
little-endian float64 rows. Usage: /usr/bin/python3 resampling_table.py OUT"""
import sys

import numpy as np
from scipy import special

TAPS, PHASES, BETA, CUTOFF = 48, 256, 11.0, 0.97

p = np.arange(PHASES + 1)[:, None] / PHASES
k = np.arange(TAPS)[None, :]
x = (TAPS // 2 - 1 - k) + p
u = x / (TAPS // 2)
window = np.where(np.abs(u) <= 1.0, special.i0(BETA * np.sqrt(np.maximum(0.0, 1.0 - u * u))) / special.i0(BETA), 0.0)
raw = window * CUTOFF * np.sinc(CUTOFF * x)
rows = raw / raw.sum(axis=1, keepdims=True)
rows.astype("<f8").tofile(sys.argv[1])
