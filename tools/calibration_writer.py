"""What every NumPy-written calibration of this repository shares: the arrays of an
archive whose routes run stages and that has no input stages, and the recipe wrapper
around archive bytes. Used by the sample calibration of the run command and by the
test fixture writers. Run with /usr/bin/python3 (Debian's python3-numpy).
"""

import json
import struct

import numpy as np

RECIPE_HEADER_BLOCK = 4096
# The latency budget the service's calibrations carry, in milliseconds: the archive's pdc_ms,
# which the plug-in reports to its host as its latency, a delay of that length in every
# route's filters, so that the sound is as late as the host is told, and bypass delays of
# that length on every output, so that the bypassed sound is as late too.
LATENCY_BUDGET_MS = 10.0
DELAY_STAGE = 1
FORMAT_MS = 1


def packed(text):
    """A packed text key: the UTF-8 bytes as a one-dimensional uint8 array."""
    return np.frombuffer(text.encode("utf-8"), dtype=np.uint8)


def i32(values):
    return np.array(values, dtype=np.int32)


def f32(values):
    return np.array(values, dtype=np.float32)


def with_latency_budget(stage_counts, types, formats, param_counts, params, budget_ms):
    """The route stages of routes_archive with a last stage on every route that delays by
    budget_ms milliseconds (unit "ms": the same time at every host rate)."""
    counts, out_types, out_formats, out_param_counts, out_params = [], [], [], [], []
    stage = parameter = 0
    for count in stage_counts:
        taken = sum(param_counts[stage:stage + count])
        out_types += list(types[stage:stage + count]) + [DELAY_STAGE]
        out_formats += list(formats[stage:stage + count]) + [FORMAT_MS]
        out_param_counts += list(param_counts[stage:stage + count]) + [1]
        out_params += list(params[parameter:parameter + taken]) + [float(budget_ms)]
        counts.append(count + 1)
        stage += count
        parameter += taken
    return counts, out_types, out_formats, out_param_counts, out_params


def routes_archive(routes, stage_counts, types, formats, param_counts, params, rate=48000.0, pdc_ms=10.0,
                   budget_ms=None, **extra):
    """The arrays of a structured archive: route r goes from routes[r][0] to routes[r][1]
    and runs stage_counts[r] of the stages, whose type and format codes, parameter counts
    and parameters follow route by route. With budget_ms the archive carries its latency
    budget as the service's do: pdc_ms is budget_ms, every route ends in a delay of that
    many milliseconds and bypass_delays_ms holds it for every output (unless the extra
    arrays give their own). Without it, pdc_ms is declared as given and no route holds it
    (a test fixture whose filters do not carry the latency the plug-in reports). The extra
    arrays come after these."""
    if budget_ms is not None:
        stage_counts, types, formats, param_counts, params = with_latency_budget(
            stage_counts, types, formats, param_counts, params, budget_ms)
        pdc_ms = budget_ms
        if "bypass_delays_ms" not in extra:
            outputs = 1 + max((target for _, target in routes), default=-1)
            extra = dict(extra, bypass_delays_ms=f32([budget_ms] * outputs))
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
