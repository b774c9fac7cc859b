#!/usr/bin/python3
"""Writes a sample calibration for the run command and the real-host tests: a recipe file
around an archive written with NumPy's np.savez_compressed, named as downloaded
calibrations are, so that the plug-in's auto-load picks it up from the calibrations
folder. Every route k -> k of its channels applies the gain and then the delay.

Usage: make_sample_calibration.py FOLDER [--channels N] [--gain-db DB] [--delay SAMPLES]
                                  [--rate HZ] [--uuid UUID] [--name FILE_NAME]

Prints the path of the file it wrote. Run with /usr/bin/python3: Debian's python3-numpy
is installed for that interpreter only.
"""

import argparse
import io
import json
import os
import struct

import numpy as np

DEFAULT_NAME = "calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe"
DEFAULT_UUID = "0a1b2c3d-5a3e-4c1b-9d00-00000000c0de"
RECIPE_VERSION = 3
HEADER_BLOCK = 4096
GAIN_STAGE = 2
DELAY_STAGE = 1
FORMAT_NONE = 0
FORMAT_SAMPLES = 2


def packed(text):
    return np.frombuffer(text.encode("utf-8"), dtype=np.uint8)


def archive(channels, gain, delay, rate):
    names = "|".join("Ch %d" % (k + 1) for k in range(channels))
    params = []
    for _ in range(channels):
        params += [gain, float(delay)]
    arrays = {
        "fs": np.float32(rate),
        "pdc_ms": np.float32(0.0),
        "input_count": np.int32(0),
        "input_channels": np.array([], np.int32),
        "input_filter_counts": np.array([], np.int32),
        "input_processor_types_encoded": np.array([], np.int32),
        "input_processor_formats_encoded": np.array([], np.int32),
        "input_processor_param_counts": np.array([], np.int32),
        "input_processor_params": np.array([], np.float32),
        "route_count": np.int32(channels),
        "route_inputs": np.arange(channels, dtype=np.int32),
        "route_outputs": np.arange(channels, dtype=np.int32),
        "route_processor_counts": np.full(channels, 2, np.int32),
        "processor_types_encoded": np.array([GAIN_STAGE, DELAY_STAGE] * channels, np.int32),
        "processor_formats_encoded": np.array([FORMAT_NONE, FORMAT_SAMPLES] * channels, np.int32),
        "processor_param_counts": np.ones(2 * channels, np.int32),
        "processor_params": np.array(params, np.float32),
        "input_names_packed": packed(names),
        "output_names_packed": packed(names),
        "bypass_gain_factors": np.ones(channels, np.float32),
        "calibration_name_packed": packed("Sample: %.1f dB, %d samples" % (20.0 * np.log10(gain), delay)),
    }
    buffer = io.BytesIO()
    np.savez_compressed(buffer, **arrays)
    return buffer.getvalue()


def recipe(archive_bytes, uuid):
    text = json.dumps({"uuid": uuid, "speaker_calibration_version": 2}).encode("utf-8")
    block = struct.pack("<I", len(text)) + text
    block += b"\0" * (HEADER_BLOCK - len(block))
    return b"TSLY" + bytes([RECIPE_VERSION]) + block + bytes(16) + archive_bytes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--channels", type=int, default=2)
    parser.add_argument("--gain-db", type=float, default=-6.0)
    parser.add_argument("--delay", type=int, default=24)
    parser.add_argument("--rate", type=float, default=48000.0)
    parser.add_argument("--uuid", default=DEFAULT_UUID)
    parser.add_argument("--name", default=DEFAULT_NAME)
    options = parser.parse_args()
    if options.channels < 1 or options.delay < 0 or os.path.basename(options.name) != options.name:
        parser.error("channels must be positive, the delay not negative, the name a plain file name")

    os.makedirs(options.folder, exist_ok=True)
    path = os.path.join(options.folder, options.name)
    gain = 10.0 ** (options.gain_db / 20.0)
    with open(path, "wb") as f:
        f.write(recipe(archive(options.channels, gain, options.delay, options.rate), options.uuid))
    print(path)


if __name__ == "__main__":
    main()
