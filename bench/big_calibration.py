#!/usr/bin/python3
"""A big calibration for calibration_load_bench: ROUTES routes of TAPS-tap decaying noise, each
its own impulse response, laid out as the capacity sweep's matrix (route r from input r % 64
to output (r % 64 + r / 64) % 64), written with NumPy's np.savez (stored members) or, with
"compressed", np.savez_compressed as the service writes its calibrations.

usage: bench/big_calibration.py PATH ROUTES TAPS [stored|compressed]
"""
import os
import sys

import numpy as np

# The calibration writer lives in tools/, beside the other scripts that write calibrations.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tools"))

from bench_responses import matrix_layout  # noqa: E402
from calibration_writer import routes_archive  # noqa: E402

CHANNELS = 64


def write(path, routes, taps, compressed):
    generator = np.random.default_rng(11)
    envelope = (0.1 * np.exp(-4.0 * np.arange(taps) / taps)).astype(np.float32)
    # Each route's block: a leading value that is not a sample, then the taps.
    params = np.zeros((routes, 1 + taps), np.float32)
    for r in range(routes):
        params[r, 1:] = generator.uniform(-1.0, 1.0, taps).astype(np.float32) * envelope
    layout = matrix_layout(routes, CHANNELS)
    arrays = routes_archive(layout, [1] * routes, [4] * routes, [0] * routes, [1 + taps] * routes,
                            params.reshape(-1), rate=48000.0, pdc_ms=10.0)
    with open(path, "wb") as f:
        (np.savez_compressed if compressed else np.savez)(f, **arrays)


if __name__ == "__main__":
    kind = sys.argv[4] if len(sys.argv) > 4 else "stored"
    if kind not in ("stored", "compressed"):
        sys.exit("big_calibration: the form is stored or compressed")
    write(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), kind == "compressed")
