#!/usr/bin/python3
"""The longest a calibration can delay its sound: over every route, the sum of its input's
stages and its own (a delay stage's delay, and an impulse response's or transfer function's
length less one, the furthest it can move a sound), in samples at the host's rate. A caller
that measures a correction's delay searches that far (tools/run_in_lv2_host.sh).

    calibration_delay.py [--rate HZ] FILE [FILE ...]

FILE is a calibration archive (.npz) or its wrapped form (.tessaly-recipe). Prints one whole
number: the largest over the files (rounded up). Exits 2, saying why, for a file it cannot read.
Run with /usr/bin/python3 (Debian's python3-numpy).
"""

import argparse
import io
import math
import struct
import sys
import zipfile

import numpy as np

DELAY, IMPULSE_RESPONSE, TRANSFER_FUNCTION = 1, 4, 5
MILLISECONDS, SAMPLES = 1, 2
RECIPE_MAGIC = b"TSLY"
RECIPE_HEADER_BLOCK = 4096
RECIPE_TRAILER = 16


def archive_bytes(data):
    """The archive inside a recipe file (the magic, a version byte, for versions above 1 a
    header block, 16 bytes), or the file itself when it is an archive."""
    if not data.startswith(RECIPE_MAGIC):
        return data
    version = data[len(RECIPE_MAGIC)]
    start = len(RECIPE_MAGIC) + 1 + (RECIPE_HEADER_BLOCK if version > 1 else 0) + RECIPE_TRAILER
    return data[start:]


def stage_delays(types, formats, counts, params, rate):
    """Each stage's longest delay in samples, in the stages' order."""
    delays, at = [], 0
    for kind, unit, count in zip(types, formats, counts):
        delay = 0.0
        if kind == DELAY and count >= 1:
            value = float(params[at])
            delay = value * rate / 1000.0 if unit == MILLISECONDS else value if unit == SAMPLES else 0.0
        elif kind in (IMPULSE_RESPONSE, TRANSFER_FUNCTION) and count > 1:
            delay = count - 2  # the block's first value is no tap
        delays.append(max(0.0, delay))
        at += int(count)
    return delays


def longest_delay(path, rate):
    with open(path, "rb") as f:
        arrays = np.load(io.BytesIO(archive_bytes(f.read())), allow_pickle=False)
        get = lambda name: np.atleast_1d(arrays[name]) if name in arrays.files else np.zeros(0)
        inputs = {}
        stages = stage_delays(get("input_processor_types_encoded"), get("input_processor_formats_encoded"),
                              get("input_processor_param_counts"), get("input_processor_params"), rate)
        at = 0
        for channel, count in zip(get("input_channels"), get("input_filter_counts")):
            inputs[int(channel)] = sum(stages[at:at + int(count)])
            at += int(count)
        stages = stage_delays(get("processor_types_encoded"), get("processor_formats_encoded"),
                              get("processor_param_counts"), get("processor_params"), rate)
        longest, at = 0.0, 0
        for source, count in zip(get("route_inputs"), get("route_processor_counts")):
            longest = max(longest, inputs.get(int(source), 0.0) + sum(stages[at:at + int(count)]))
            at += int(count)
        return longest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=48000.0)
    parser.add_argument("files", nargs="+")
    options = parser.parse_args()
    longest = 0.0
    for path in options.files:
        try:
            longest = max(longest, longest_delay(path, options.rate))
        except (OSError, ValueError, KeyError, IndexError, zipfile.BadZipFile, struct.error) as error:
            print("calibration_delay: cannot read %s: %s" % (path, error), file=sys.stderr)
            sys.exit(2)
    print(int(math.ceil(longest)))


if __name__ == "__main__":
    main()
