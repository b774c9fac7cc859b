"""The benches' impulse responses: decaying noise, one per channel, written as mono 32-bit float
WAV files (ir/ir_K.wav, for jconvolver and filter-chain) and as the same responses in one
calibration of route k -> k (for the plug-in and the desktop host). KIND "identity" writes a
single tap of 1.0 instead, whatever TAPS says: a path through it is the path's own latency,
where the noise's cross-correlation peaks at its strongest tap.

usage: bench_responses.py WORK CHANNELS TAPS RATE PDC_MS [noise|identity]
"""
import io
import os
import struct
import sys

import numpy as np

from calibration_writer import packed, recipe, routes_archive


def write(work, channels, taps, rate, pdc_ms, kind="noise"):
    generator = np.random.default_rng(11)
    if kind == "identity":
        taps = 1
    params = []
    os.makedirs(os.path.join(work, "ir"), exist_ok=True)
    for k in range(channels):
        if kind == "identity":
            ir = np.ones(1, np.float32)
        else:
            ir = (generator.uniform(-1.0, 1.0, taps) * 0.1 * np.exp(-4.0 * np.arange(taps) / taps)).astype(np.float32)
        params += [0.0] + ir.tolist()
        data = ir.tobytes()
        header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " \
            + struct.pack("<IHHIIHH", 16, 3, 1, int(rate), int(rate) * 4, 4, 32) + b"data" + struct.pack("<I", len(data))
        with open(os.path.join(work, "ir", "ir_%d.wav" % (k + 1)), "wb") as f:
            f.write(header + data)
    names = "|".join("Ch %d" % (k + 1) for k in range(channels))
    arrays = routes_archive([(k, k) for k in range(channels)], [1] * channels, [4] * channels, [0] * channels,
                            [1 + taps] * channels, params, rate=rate, pdc_ms=pdc_ms,
                            input_names_packed=packed(names), output_names_packed=packed(names),
                            bypass_gain_factors=np.ones(channels, np.float32),
                            meta_format_version=np.int64(2), meta_created_at=np.int64(1797854400000),
                            calibration_name_packed=packed("Bench: %d x %d taps" % (channels, taps)))
    buffer = io.BytesIO()
    np.savez_compressed(buffer, **arrays)
    with open(os.path.join(work, "calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe"), "wb") as f:
        f.write(recipe(3, buffer.getvalue(), {"uuid": "0a1b2c3d-5a3e-4c1b-9d00-00000000b3c4",
                                              "speaker_calibration_version": 2}, bytes(16)))


if __name__ == "__main__":
    kind = sys.argv[6] if len(sys.argv) > 6 else "noise"
    if kind not in ("noise", "identity"):
        sys.exit("bench_responses: KIND is noise or identity")
    write(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), kind)
