#!/usr/bin/python3
"""The benches' impulse responses: decaying noise, one per route, written as mono 32-bit float
WAV files (ir/ir_K.wav for route K, for jconvolver and filter-chain) and as the same responses in
one calibration (for the plug-in and the desktop host). Without ROUTES the routes are the
diagonal, channel k -> k; with ROUTES they are the capacity sweep's matrix (matrix_layout), each
route its own response, and the calibration's archive is stored rather than compressed (a
deflated member may declare at most 256 MiB, which 1024 routes of 65536 taps pass). KIND
"identity" writes a single tap of 1.0 instead, whatever TAPS says: a path through it is the
path's own latency, where the noise's cross-correlation peaks at its strongest tap. VARIANT
(default 0) draws other noise into a calibration of another id and uuid (a file name of its own),
for a bench that replaces one calibration with another of the same shape.

usage: bench/bench_responses.py WORK CHANNELS TAPS RATE PDC_MS [noise|identity] [ROUTES] [VARIANT]
"""
import io
import os
import struct
import sys

import numpy as np

# The calibration writer lives in tools/, beside the other scripts that write calibrations.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tools"))
from calibration_writer import packed, recipe, routes_archive  # noqa: E402


def matrix_layout(routes, channels):
    """Route r from input r % channels to output (r % channels + r / channels) % channels: the
    first `channels` routes are the diagonal, each later lap shifts the outputs by one."""
    return [(r % channels, (r % channels + r // channels) % channels) for r in range(routes)]


def calibration_file_name(variant=0):
    """The calibration's file name: the id and the date are the variant's own."""
    return "calibration_%08x_v2_20261221_12%04d.tessaly-recipe" % (0x0a1b2c3d + variant, variant)


def responses(channels, taps, kind="noise", routes=None, variant=0):
    """The layout (input, output) per route and the routes' responses, one row each."""
    generator = np.random.default_rng(11 + variant)
    if kind == "identity":
        taps = 1
    layout = [(k, k) for k in range(channels)] if routes is None else matrix_layout(routes, channels)
    envelope = 0.1 * np.exp(-4.0 * np.arange(taps) / taps)
    irs = np.zeros((len(layout), taps), np.float32)
    for r in range(len(layout)):
        irs[r] = 1.0 if kind == "identity" else (generator.uniform(-1.0, 1.0, taps) * envelope).astype(np.float32)
    return layout, irs


def write(work, channels, taps, rate, pdc_ms, kind="noise", routes=None, variant=0):
    layout, irs = responses(channels, taps, kind, routes, variant)
    count, taps = irs.shape
    # Each route's block: a leading value that is not a sample, then the taps.
    params = np.zeros((count, 1 + taps), np.float32)
    os.makedirs(os.path.join(work, "ir"), exist_ok=True)
    for r in range(count):
        ir = irs[r]
        params[r, 1:] = ir
        data = ir.tobytes()
        header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " \
            + struct.pack("<IHHIIHH", 16, 3, 1, int(rate), int(rate) * 4, 4, 32) + b"data" + struct.pack("<I", len(data))
        with open(os.path.join(work, "ir", "ir_%d.wav" % (r + 1)), "wb") as f:
            f.write(header + data)
    names = "|".join("Ch %d" % (k + 1) for k in range(channels))
    arrays = routes_archive(layout, [1] * count, [4] * count, [0] * count, [1 + taps] * count, params.reshape(-1),
                            rate=rate, pdc_ms=pdc_ms,
                            input_names_packed=packed(names), output_names_packed=packed(names),
                            bypass_gain_factors=np.ones(channels, np.float32),
                            meta_format_version=np.int64(2), meta_created_at=np.int64(1797854400000),
                            calibration_name_packed=packed("Bench: %d routes x %d taps%s"
                                                           % (count, taps, " (%d)" % variant if variant else "")))
    buffer = io.BytesIO()
    (np.savez_compressed if routes is None else np.savez)(buffer, **arrays)
    with open(os.path.join(work, calibration_file_name(variant)), "wb") as f:
        f.write(recipe(3, buffer.getvalue(), {"uuid": "0a1b2c3d-5a3e-4c1b-9d00-%012x" % (0xb3c4 + variant),
                                              "speaker_calibration_version": 2}, bytes(16)))


if __name__ == "__main__":
    kind = sys.argv[6] if len(sys.argv) > 6 else "noise"
    if kind not in ("noise", "identity"):
        sys.exit("bench_responses: KIND is noise or identity")
    routes = int(sys.argv[7]) if len(sys.argv) > 7 and sys.argv[7] else None
    variant = int(sys.argv[8]) if len(sys.argv) > 8 else 0
    write(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), kind, routes, variant)
