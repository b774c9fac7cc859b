#!/usr/bin/python3
"""Writes calibrations for the resident-engine tests: recipe files around archives
written with NumPy's np.savez, each with its own uuid.

Usage: make_resident_calibrations.py OUTPUT_FOLDER COUNT ROUTES IR_SAMPLES

Calibration i (0-based) is "resident_<i>.tessaly-recipe" with uuid "resident-cal-<i>":
route k -> k (k < ROUTES) convolves with an impulse response whose first sample is
gain(i) = 0.25 * (i + 1) and whose other samples are quiet noise below 1e-6 (so
that no sample is zero but the output is gain(i) times the input, to 1e-3). The C++
tests hold the same numbers. Run with /usr/bin/python3 (Debian's python3-numpy).
"""

import io
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir, "tools"))
from calibration_writer import f32, recipe, routes_archive  # noqa: E402

IR_STAGE = 4


def archive_bytes(index, routes, ir_samples):
    rng = np.random.default_rng(1000 + index)
    params = []
    for _ in range(routes):
        ir = rng.uniform(-1e-6, 1e-6, ir_samples).astype(np.float32)
        ir[0] = 0.25 * (index + 1)
        params.append(np.concatenate([f32([0.0]), ir]))
    arrays = routes_archive([(k, k) for k in range(routes)], [1] * routes, [IR_STAGE] * routes, [0] * routes,
                            [1 + ir_samples] * routes, np.concatenate(params),
                            bypass_gain_factors=f32([1.0] * routes))
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()


def main():
    folder, count, routes, ir_samples = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(os.path.join(folder, "resident_%d.tessaly-recipe" % i), "wb") as f:
            metadata = {"uuid": "resident-cal-%d" % i, "speaker_calibration_version": 3, "headphone_calibration_version": 1}
            f.write(recipe(3, archive_bytes(i, routes, ir_samples), metadata))


if __name__ == "__main__":
    main()
