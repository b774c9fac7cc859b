"""What every NumPy-written calibration of this repository shares: the arrays of an
archive whose routes run stages and that has no input stages, and the recipe wrapper
around archive bytes. Used by the sample calibration of the run command and by the
test fixture writers. Run with /usr/bin/python3 (Debian's python3-numpy).
"""

import json
import struct

import numpy as np

RECIPE_HEADER_BLOCK = 4096


def packed(text):
    """A packed text key: the UTF-8 bytes as a one-dimensional uint8 array."""
    return np.frombuffer(text.encode("utf-8"), dtype=np.uint8)


def i32(values):
    return np.array(values, dtype=np.int32)


def f32(values):
    return np.array(values, dtype=np.float32)


def routes_archive(routes, stage_counts, types, formats, param_counts, params, rate=48000.0, pdc_ms=10.0, **extra):
    """The arrays of a structured archive: route r goes from routes[r][0] to routes[r][1]
    and runs stage_counts[r] of the stages, whose type and format codes, parameter counts
    and parameters follow route by route. The extra arrays come after these."""
    arrays = {
        "fs": np.float32(rate),
        "pdc_ms": np.float32(pdc_ms),
        "input_count": np.int32(0),
        "input_channels": i32([]),
        "input_filter_counts": i32([]),
        "input_processor_types_encoded": i32([]),
        "input_processor_formats_encoded": i32([]),
        "input_processor_param_counts": i32([]),
        "input_processor_params": f32([]),
        "route_count": np.int32(len(routes)),
        "route_inputs": i32([source for source, _ in routes]),
        "route_outputs": i32([target for _, target in routes]),
        "route_processor_counts": i32(stage_counts),
        "processor_types_encoded": i32(types),
        "processor_formats_encoded": i32(formats),
        "processor_param_counts": i32(param_counts),
        "processor_params": f32(params),
    }
    arrays.update(extra)
    return arrays


def recipe(version, archive_bytes, metadata, trailer=bytes(range(16))):
    """A .tessaly-recipe file: the magic, the version, for versions above 1 a header block
    holding the metadata as JSON, 16 bytes and the archive."""
    if version == 1:
        return b"TSLY" + bytes([1]) + trailer + archive_bytes
    text = json.dumps(metadata).encode("utf-8")
    block = struct.pack("<I", len(text)) + text
    block += b"\0" * (RECIPE_HEADER_BLOCK - len(block))
    return b"TSLY" + bytes([version]) + block + trailer + archive_bytes
