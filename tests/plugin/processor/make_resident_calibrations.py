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
import json
import os
import struct
import sys

import numpy as np


def i32(values):
    return np.array(values, dtype=np.int32)


def f32(values):
    return np.array(values, dtype=np.float32)


def archive_bytes(index, routes, ir_samples):
    rng = np.random.default_rng(1000 + index)
    params = []
    for _ in range(routes):
        ir = rng.uniform(-1e-6, 1e-6, ir_samples).astype(np.float32)
        ir[0] = 0.25 * (index + 1)
        params.append(np.concatenate([f32([0.0]), ir]))
    arrays = {
        "fs": np.float32(48000.0),
        "pdc_ms": np.float32(10.0),
        "input_count": np.int32(0),
        "input_channels": i32([]),
        "input_filter_counts": i32([]),
        "input_processor_types_encoded": i32([]),
        "input_processor_formats_encoded": i32([]),
        "input_processor_param_counts": i32([]),
        "input_processor_params": f32([]),
        "route_count": np.int32(routes),
        "route_inputs": i32(list(range(routes))),
        "route_outputs": i32(list(range(routes))),
        "route_processor_counts": i32([1] * routes),
        "processor_types_encoded": i32([4] * routes),
        "processor_formats_encoded": i32([0] * routes),
        "processor_param_counts": i32([1 + ir_samples] * routes),
        "processor_params": np.concatenate(params).astype(np.float32),
        "bypass_gain_factors": f32([1.0] * routes),
    }
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()


def recipe(archive, uuid):
    text = json.dumps({"uuid": uuid, "speaker_calibration_version": 3, "headphone_calibration_version": 1}).encode("utf-8")
    block = struct.pack("<I", len(text)) + text
    block += b"\0" * (4096 - len(block))
    return b"TSLY" + bytes([3]) + block + bytes(range(16)) + archive


def main():
    folder, count, routes, ir_samples = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(os.path.join(folder, "resident_%d.tessaly-recipe" % i), "wb") as f:
            f.write(recipe(archive_bytes(i, routes, ir_samples), "resident-cal-%d" % i))


if __name__ == "__main__":
    main()
