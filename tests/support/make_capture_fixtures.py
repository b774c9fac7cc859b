#!/usr/bin/python3
"""Writes the SciPy references of the capture engine's tests: the slope decision's
high-pass over deterministic noise (also the recording band high-pass of capture
processing).

Usage: make_capture_fixtures.py OUTPUT_FOLDER

Run with /usr/bin/python3 (Debian's python3-numpy and python3-scipy). Each reference is
raw little-endian float32 (ndarray.tofile); manifest.json lists the files and the
parameters they were made with.
"""

import json
import os
import sys

import numpy as np
from scipy import signal

# rate, cutoff: a listening rate with a geometry band start, a low rate with a high
# cutoff, a high rate with a cutoff far below the first bin, and a geometry high band's
# start at 48 kHz (the recording band high-pass of the sweep dispatcher).
HIGH_PASS_CASES = [(48000, 500.0), (44100, 5000.0), (96000, 20.0), (48000, 5000.0)]
HIGH_PASS_SAMPLES = 20000


def fourth_order_high_pass(out, manifest):
    """sosfilt of the fourth-order Butterworth high-pass, from rest, in float64."""
    manifest["decisionHighPass"] = []
    for index, (rate, cutoff) in enumerate(HIGH_PASS_CASES):
        rng = np.random.default_rng(1000 + index)
        x = (0.25 * rng.standard_normal(HIGH_PASS_SAMPLES)).astype(np.float32)
        sos = signal.butter(4, cutoff, "highpass", fs=rate, output="sos")
        y = signal.sosfilt(sos, x.astype(np.float64)).astype(np.float32)
        name = "fourth_order_high_pass_%d" % index
        x.tofile(os.path.join(out, name + "_in.f32"))
        y.tofile(os.path.join(out, name + "_out.f32"))
        manifest["decisionHighPass"].append(
            {"rate": rate, "cutoff": cutoff, "input": name + "_in.f32", "output": name + "_out.f32"})


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    manifest = {}
    fourth_order_high_pass(out, manifest)
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
