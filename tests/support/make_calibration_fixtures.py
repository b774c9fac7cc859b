#!/usr/bin/python3
"""Writes the calibration archives that the calibration tests and the fuzz seed
corpus read, with NumPy's own np.savez / np.savez_compressed.

Usage: make_calibration_fixtures.py OUTPUT_FOLDER

Run with /usr/bin/python3: Debian's python3-numpy is installed for that
interpreter only. The C++ tests hold the expected values, so any change to an
archive here needs the matching change there.
"""

import hashlib
import json
import os
import shutil
import struct
import sys
import zipfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools"))
import calibration_writer  # noqa: E402
from calibration_writer import f32, i32, packed, routes_archive  # noqa: E402


# An impulse response whose samples are easy to check: sample n is (n % 17 - 8) / 64.
IR_SAMPLES = 4096
IR = [((n % 17) - 8) / 64.0 for n in range(IR_SAMPLES)]


def structured_archive():
    """Every field of the configuration, in the structured layout."""
    route_params = (
        [48.0]                                   # route 0, delay in samples
        + [0.9, 0.1, 0.05, -0.2, 0.03, 99, 98]   # route 0, biquad with two surplus values
        + [7.0] + IR                             # route 1, ir: the first value is not a sample
        + [0.0, -60.0, -30.0, 0.0]               # route 2, transfer function
        + [0.75]                                 # route 2, unknown code 9 reads as gain
    )
    return {
        "meta_format_version": np.int64(3),
        "meta_created_at": np.int64(1709644500123),
        "meta_num_groups": np.int64(2),
        "meta_user_id": np.int64(4711),
        "meta_ref_loudness_db": np.float64(-83.5),
        "meta_loudness_group": packed("living-room"),
        "meta_measurement_id": packed("m-2024-0042"),
        "pdc_ms": np.float32(25.5),
        "fs": np.float32(48000.0),
        "input_count": np.int32(2),
        "input_channels": i32([0, 3]),
        "input_filter_counts": i32([1, 2]),
        "input_processor_types_encoded": i32([2, 1, 3]),
        "input_processor_formats_encoded": i32([0, 1, 0]),
        "input_processor_param_counts": i32([1, 1, 5]),
        "input_processor_params": f32([0.5, 2.25, 1.0, -1.5, 0.5625, -0.25, 0.125]),
        "route_count": np.int32(4),
        "route_inputs": i32([0, 0, 3, 3]),
        "route_outputs": i32([0, 1, 15, 0]),
        "route_processor_counts": i32([2, 1, 2, 0]),
        "processor_types_encoded": i32([1, 3, 4, 5, 9]),
        "processor_formats_encoded": i32([2, 0, 0, 0, 0]),
        "processor_param_counts": i32([1, 7, 1 + IR_SAMPLES, 4, 1]),
        "processor_params": f32(route_params),
        "input_names_packed": packed("L|R|C|LFE"),
        "output_names_packed": packed("Front L|Front R|Sub \\| Main|Back\\slash|"),
        "input_is_lfe": np.array([0, 0, 0, 1], dtype=np.int8),
        "output_is_sub": np.array([0, 0, 1, 0, 0], dtype=np.int64),
        "calibration_name_packed": packed("Wohnzimmer \u2013 S\u00fcd"),
        "bypass_gain_factors": f32([1.0, 0.5, 0.25]),
        "bypass_delays_ms": f32([0.0, 1.5, 3.0]),
        "bypass_polarity": f32([1.0, -1.0, 1.0]),
    }


def text_archive():
    """The older text layout: stage types and units as fixed-width byte strings."""
    return {
        "fs": np.float64(96000.0),
        "route_count": np.int32(3),
        "route_inputs": i32([0, 1, 1]),
        "route_outputs": i32([0, 1, 2]),
        "route_processor_counts": i32([2, 2, 1]),
        "processor_types": np.array(["delay", "biquad", "Gain", "ir", "transfer_function"], dtype="S32"),
        # shorter than the stage list: the stages past its end have no unit
        "processor_formats": np.array(["ms", "", "samples"], dtype="S16"),
        "processor_param_counts": i32([1, 5, 2, 3, 1]),
        "processor_params": f32([3.5, 1.0, 0.0, 0.0, 0.0, 0.0, 9.0, 9.0, 0.0, 0.25, -0.25, 1.0]),
        "input_names_packed": packed("L|R"),
    }


def minimal_structured(**changes):
    """A small valid structured archive; a change of None removes the key."""
    arrays = {
        "fs": np.float32(44100.0),
        "input_count": np.int32(1),
        "input_channels": i32([0]),
        "input_filter_counts": i32([1]),
        "input_processor_types_encoded": i32([2]),
        "input_processor_formats_encoded": i32([0]),
        "input_processor_param_counts": i32([1]),
        "input_processor_params": f32([0.5]),
        "route_count": np.int32(1),
        "route_inputs": i32([0]),
        "route_outputs": i32([1]),
        "route_processor_counts": i32([1]),
        "processor_types_encoded": i32([2]),
        "processor_formats_encoded": i32([0]),
        "processor_param_counts": i32([1]),
        "processor_params": f32([0.25]),
    }
    return apply_changes(arrays, changes)


def minimal_text(**changes):
    arrays = {
        "fs": np.float32(44100.0),
        "route_count": np.int32(1),
        "route_inputs": i32([0]),
        "route_outputs": i32([1]),
        "route_processor_counts": i32([1]),
        "processor_types": np.array(["gain"], dtype="S32"),
        "processor_param_counts": i32([1]),
        "processor_params": f32([0.25]),
    }
    return apply_changes(arrays, changes)


def apply_changes(arrays, changes):
    for key, value in changes.items():
        if value is None:
            arrays.pop(key, None)
        else:
            arrays[key] = value
    return arrays


# Archives that load; the tests check what each one yields.
LOADING = {
    "pdc_absent": minimal_structured(),
    "pdc_zero": minimal_structured(pdc_ms=np.float32(0.0)),
    "pdc_negative": minimal_structured(pdc_ms=np.float64(-5.0)),
    "pdc_too_large": minimal_structured(pdc_ms=np.float64(2000000.0)),
    "pdc_not_a_number": minimal_structured(pdc_ms=np.float64(np.nan)),
    "pdc_in_range": minimal_structured(pdc_ms=np.float64(25.5)),
    # the bounds hold for the 32-bit value the configuration keeps
    "pdc_narrowing_to_zero": minimal_structured(pdc_ms=np.float64(1e-50)),
    "pdc_narrowing_to_the_bound": minimal_structured(pdc_ms=np.float64(999999.99)),
    "ref_loudness_narrowing_to_the_bound": minimal_structured(meta_ref_loudness_db=np.float64(-999999.99)),
    "ref_loudness_out_of_range": minimal_structured(meta_ref_loudness_db=np.float64(1000000.0)),
    "ref_loudness_float32": minimal_structured(meta_ref_loudness_db=np.float32(-20.25)),
    "fs_float64": minimal_structured(fs=np.float64(48000.0)),
    # the element kind is not consulted: an 8-byte integer is read as a double's bits
    "fs_int64_bits": minimal_structured(fs=np.array([88200.0]).view(np.int64)),
    "no_inputs_no_routes": minimal_structured(
        input_count=np.int32(0), route_count=np.int32(0),
        input_channels=i32([]), input_filter_counts=i32([]), input_processor_types_encoded=i32([]),
        bypass_gain_factors=f32([0.5, 0.5]), bypass_delays_ms=f32([1.0, 2.0]), bypass_polarity=f32([-1.0, 1.0])),
    "repeated_route": minimal_structured(
        route_count=np.int32(5),
        route_inputs=i32([2, 4, 2, 4, 2]), route_outputs=i32([5, -1, 7, 3, 5]),
        route_processor_counts=i32([1, 0, 1, 0, 1]),
        processor_types_encoded=i32([2, 2, 2]), processor_formats_encoded=i32([0, 0, 0]),
        processor_param_counts=i32([1, 1, 1]), processor_params=f32([0.1, 0.2, 0.3])),
    "ir_single_value": minimal_structured(
        processor_types_encoded=i32([4]), processor_param_counts=i32([1]), processor_params=f32([5.0])),
    "zero_stage_route": minimal_structured(route_processor_counts=i32([0])),
    "lfe_from_names": minimal_structured(input_names_packed=packed("L|R| lfe 1")),
    "lfe_rebuilt_when_length_differs": minimal_structured(
        input_names_packed=packed("L|R| lfe 1"), input_is_lfe=np.array([1, 1], dtype=np.int32)),
    "lfe_without_names": minimal_structured(input_is_lfe=np.array([0, 1], dtype=np.bool_)),
    "lfe_two_dimensional": minimal_structured(
        input_names_packed=packed("A|B"), input_is_lfe=np.array([[1], [1]], dtype=np.int8)),
    "packed_names_escapes": minimal_structured(input_names_packed=packed("Left|Right|C\\|S")),
    "bypass_polarity_float64": minimal_structured(
        bypass_polarity=np.array([-1.0, 1.0]), bypass_gain_factors=f32([0.75])),
    # an archive holding both layouts whose structured part is defective is read in the text layout
    "both_layouts_structured_defective": apply_changes(
        minimal_structured(input_processor_params=None),
        {k: v for k, v in minimal_text(processor_params=f32([0.125])).items() if k.startswith("processor_")}),
}

LARGE_IR_TAPS = 4200000  # two of them hold more than the parser copies out on several threads


def ramp(count, start):
    """Exact float32 values that differ from tap to tap: ((start + n) % 251 - 125) / 256."""
    return (((np.arange(count, dtype=np.int64) + start) % 251) - 125).astype(np.float32) / np.float32(256)


def large_impulse_responses(last_count_extra=0):
    """Route 0 -> 0 an impulse response of LARGE_IR_TAPS taps, route 0 -> 1 a gain of 0.5 and
    another one, route 1 -> 1 one of 100 taps; with last_count_extra the last route's
    parameter count runs that far past the parameters."""
    params = np.concatenate([[0.0], ramp(LARGE_IR_TAPS, 0), [0.5, 0.0], ramp(LARGE_IR_TAPS, 7), [0.0], ramp(100, 3)])
    return minimal_structured(
        route_count=np.int32(3), route_inputs=i32([0, 0, 1]), route_outputs=i32([0, 1, 1]),
        route_processor_counts=i32([1, 2, 1]),
        processor_types_encoded=i32([4, 2, 4, 4]), processor_formats_encoded=i32([0, 0, 0, 0]),
        processor_param_counts=i32([1 + LARGE_IR_TAPS, 1, 1 + LARGE_IR_TAPS, 101 + last_count_extra]),
        processor_params=params.astype(np.float32))


LOADING["large_impulse_responses"] = large_impulse_responses()

# Archives that fail; the tests check the exact message of each.
FAILING = {
    "route_large_ir_params_exceed": large_impulse_responses(last_count_extra=1),
    "missing_fs": minimal_structured(fs=None),
    "fs_float16": minimal_structured(fs=np.float16(48000.0)),
    "fs_big_endian": minimal_structured(fs=np.array([48000.0], dtype=">f8")),
    "fs_datetime": minimal_structured(fs=np.array(["2024-03-05"], dtype="<M8[ns]")),
    "missing_input_count": minimal_structured(input_count=None),
    # at a host's usual rate, so that what it declares of its latency is known before the load
    "missing_input_count_48k": minimal_structured(input_count=None, fs=np.float32(48000.0)),
    "missing_input_stage_arrays": minimal_structured(input_processor_params=None),
    "input_count_exceeds": minimal_structured(input_count=np.int32(2)),
    "input_filter_count_exceeds_stages": minimal_structured(input_filter_counts=i32([2])),
    "input_params_exceed": minimal_structured(input_processor_param_counts=i32([2])),
    "input_negative_param_count": minimal_structured(input_processor_param_counts=i32([-1])),
    "input_gain_without_parameter": minimal_structured(input_processor_param_counts=i32([0])),
    "input_biquad_short": minimal_structured(
        input_processor_types_encoded=i32([3]), input_processor_param_counts=i32([4]),
        input_processor_params=f32([1, 0, 0, 0])),
    "missing_route_count": minimal_structured(route_count=None),
    "missing_route_stage_arrays": minimal_structured(processor_formats_encoded=None),
    "route_count_exceeds": minimal_structured(route_count=np.int32(2)),
    "route_stage_count_exceeds_stages": minimal_structured(route_processor_counts=i32([2])),
    "route_params_exceed": minimal_structured(processor_param_counts=i32([3])),
    "route_delay_without_parameter": minimal_structured(
        processor_types_encoded=i32([1]), processor_param_counts=i32([0]), processor_params=f32([0])),
    "route_biquad_short": minimal_structured(
        processor_types_encoded=i32([3]), processor_param_counts=i32([1])),
    "text_missing_routing_structure": minimal_text(route_outputs=None),
    "text_missing_processor_keys": minimal_text(processor_types=None),
    "text_route_count_exceeds": minimal_text(route_count=np.int32(2)),
    "text_stage_count_exceeds_stages": minimal_text(route_processor_counts=i32([2])),
    "text_types_width_17": minimal_text(processor_types=np.array(["gain"], dtype="S17")),
    "text_formats_width_5": minimal_text(processor_formats=np.array(["ms"], dtype="S5")),
    "text_params_exceed": minimal_text(processor_param_counts=i32([2])),
    "text_gain_without_parameter": minimal_text(processor_param_counts=i32([0])),
    "text_biquad_short": minimal_text(processor_types=np.array(["biquad"], dtype="S32"),
                                      processor_param_counts=i32([1])),
}

MAX_ROUTES = 1 << 18
MAX_STAGES = 1 << 20
MAX_NAMES = 1 << 16


def many_routes(count):
    """count routes without stages, all from input 0 to output 0."""
    return minimal_structured(
        route_count=np.int32(count), route_inputs=np.zeros(count, np.int32),
        route_outputs=np.zeros(count, np.int32), route_processor_counts=np.zeros(count, np.int32))


def many_stages(count):
    """One route of count impulse-response stages without samples."""
    return minimal_structured(
        route_processor_counts=i32([count]), processor_types_encoded=np.full(count, 4, np.int32),
        processor_formats_encoded=np.zeros(count, np.int32), processor_param_counts=np.zeros(count, np.int32))


def many_input_entries(count):
    return minimal_structured(
        input_count=np.int32(count), input_channels=np.zeros(count, np.int32),
        input_filter_counts=np.zeros(count, np.int32))


# Archives at and past the limits on routes, stages and names (compressed: they are mostly zeros).
LIMITS_LOADING = {
    "routes_at_limit": many_routes(MAX_ROUTES),
    "names_at_limit": minimal_structured(input_names_packed=packed("|" * (MAX_NAMES - 1))),
}
LIMITS_FAILING = {
    "too_many_routes": many_routes(MAX_ROUTES + 1),
    "too_many_stages": many_stages(MAX_STAGES + 1),
    "too_many_input_entries": many_input_entries(MAX_ROUTES + 1),
    "too_many_names": minimal_structured(output_names_packed=packed("|" * MAX_NAMES)),
}

RECIPE_METADATA = {"uuid": " AB12-CD ", "speaker_calibration_version": 3, "headphone_calibration_version": 1}


def recipe(version, archive, metadata=RECIPE_METADATA):
    """A .tessaly-recipe wrapper around archive bytes."""
    return calibration_writer.recipe(version, archive, metadata)


def listing_archive(**changes):
    """A calibration with every metadata entry the listing reads, and an impulse
    response (which the listing never decodes) that makes it larger than the
    smallest listed file."""
    arrays = minimal_structured(
        meta_format_version=np.int64(2),
        meta_created_at=np.int64(1709644500123),
        meta_num_groups=np.int64(3),
        meta_user_id=np.int64(42),
        meta_ref_loudness_db=np.float64(-80.0),
        meta_loudness_group=packed("den"),
        meta_measurement_id=packed("m-7"),
        calibration_name_packed=packed("Living room"),
        processor_types_encoded=i32([4]),
        processor_param_counts=i32([1 + 2048]),
        processor_params=f32([0.0] + IR[:2048]),
    )
    return apply_changes(arrays, changes)


LISTING_RECIPES = {
    # name: (wrapper version, header metadata)
    "meta_v3": (3, {"uuid": " Cafe-01 ", "speaker_calibration_version": 5, "headphone_calibration_version": 2}),
    "meta_v2_no_uuid": (2, {"speaker_calibration_version": 1}),
    "meta_v1": (1, None),
    "meta_v4": (4, {"uuid": "from-the-future", "speaker_calibration_version": 9}),
    "meta_negative_versions": (3, {"uuid": "neg", "speaker_calibration_version": -3, "headphone_calibration_version": -1}),
}


def patch_member(data, name, patch):
    """Calls patch(bytes, local header offset, data offset) for the named member of
    an archive whose local headers carry their sizes (as np.savez writes them)."""
    data = bytearray(data)
    offset = 0
    while data[offset:offset + 4] == b"PK\x03\x04":
        compressed, = struct.unpack_from("<I", data, offset + 18)
        name_length, extra_length = struct.unpack_from("<HH", data, offset + 26)
        member = data[offset + 30:offset + 30 + name_length].decode("utf-8")
        start = offset + 30 + name_length + extra_length
        if member == name:
            patch(data, offset, start)
            return bytes(data)
        offset = start + compressed
    raise KeyError(name)


def bad_npy_header_length(data, header, start):
    struct.pack_into("<H", data, start + 8, 0xFFFF)


def stored_sizes_disagree(data, header, start):
    compressed, = struct.unpack_from("<I", data, header + 18)
    struct.pack_into("<I", data, header + 18, compressed + 100000)


def capacity_archive():
    """Inputs 0 to 3 routed to outputs up to 20, without channel names."""
    return minimal_structured(
        route_count=np.int32(4), route_inputs=i32([0, 1, 2, 3]), route_outputs=i32([20, 1, 2, 3]),
        route_processor_counts=i32([1, 1, 1, 1]), processor_types_encoded=i32([2, 2, 2, 2]),
        processor_formats_encoded=i32([0, 0, 0, 0]), processor_param_counts=i32([1, 1, 1, 1]),
        processor_params=f32([0.5, 0.5, 0.5, 0.5]))


def write_listing_fixtures(folder):
    os.makedirs(folder)
    write(folder, "meta.npz", listing_archive(), compressed=False)
    write(folder, "meta_compressed.npz", listing_archive(), compressed=True)
    write(folder, "meta_without_created_at.npz", listing_archive(meta_created_at=None), compressed=False)

    with open(os.path.join(folder, "meta.npz"), "rb") as f:
        plain = f.read()
    with open(os.path.join(folder, "meta_compressed.npz"), "rb") as f:
        archive = f.read()
    for name, (version, metadata) in LISTING_RECIPES.items():
        with open(os.path.join(folder, name + ".tessaly-recipe"), "wb") as f:
            f.write(recipe(version, archive, metadata) if metadata is not None else recipe(version, archive))

    with open(os.path.join(folder, "corrupt_measurement_id.npz"), "wb") as f:
        f.write(patch_member(plain, "meta_measurement_id.npy", bad_npy_header_length))
    with open(os.path.join(folder, "inconsistent_ir_sizes.npz"), "wb") as f:
        f.write(patch_member(plain, "processor_params.npy", stored_sizes_disagree))


def far_output_archive(output):
    """Input 0 routed to one far output channel."""
    return minimal_structured(
        route_count=np.int32(1), route_inputs=i32([0]), route_outputs=i32([output]),
        route_processor_counts=i32([1]), processor_types_encoded=i32([2]),
        processor_formats_encoded=i32([0]), processor_param_counts=i32([1]), processor_params=f32([0.5]))


def with_corrupt_member(data, name):
    """The archive with the CRC-32 of the named member's local header spoiled, so that
    inflating that member fails."""
    def spoil(data, header, start):
        data[header + 14:header + 18] = bytes(4)
    return patch_member(data, name + ".npy", spoil)


def write_manager_fixtures(folder):
    os.makedirs(folder)
    write(folder, "capacity_io_4_21.npz", capacity_archive(), compressed=False)
    for output in (1000000, 2147483647):
        write(folder, "far_output_%d.npz" % output, far_output_archive(output), compressed=False)

    # A metadata member far larger than metadata can be, and one that declares
    # more parameters than the stages use.
    write(folder, "oversized_metadata.npz", listing_archive(meta_user_id=np.zeros(100000, np.int64)), compressed=True)
    write(folder, "oversized_params.npz",
          minimal_structured(processor_params=np.zeros(1 << 20, np.float32)), compressed=True)
    # What np.savez writes from plain Python numbers and lists: float64 and int64 arrays,
    # where the routing counts are read as int32 only.
    np.savez(os.path.join(folder, "numpy_defaults.npz"), fs=48000.0, route_count=1, route_inputs=[0], route_outputs=[1],
             route_processor_counts=[1], processor_types=np.array(["gain"], dtype="S32"), processor_param_counts=[1],
             processor_params=[0.5])
    # A member the layout does not use, damaged: a load that inflated it would fail.
    path = write(folder, "corrupt_unused_member.npz",
                 minimal_structured(unused_blob=np.arange(4096, dtype=np.float32)), compressed=True)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(with_corrupt_member(data, "unused_blob"))


# The engine's end-to-end calibration: route 0->0 halves and delays by 12 samples, route
# 1->1 convolves with ENGINE_IR; the C++ test holds the same numbers.
ENGINE_IR = [((n % 5) - 2) / 8.0 for n in range(64)]


def engine_archive():
    return routes_archive([(0, 0), (1, 1)], [2, 1], [2, 1, 4], [0, 2, 0], [1, 1, 1 + len(ENGINE_IR)],
                          [0.5, 12.0, 0.0] + ENGINE_IR, calibration_name_packed=packed("Engine end to end"))


def write_engine_fixtures(folder):
    os.makedirs(folder)
    write(folder, "calibration_0a1b2c3d.npz", engine_archive(), compressed=True)


# The processor's calibrations. gain_delay: route k -> k (k = 0..15) multiplies by
# PROCESSOR_GAINS[k] and delays by PROCESSOR_DELAYS[k] samples; input 3 is the LFE; the
# bypass path keeps every output at gain 1. unknown_stage: a stage type the engine cannot
# build. The C++ tests hold the same numbers.
PROCESSOR_CHANNELS = 16
PROCESSOR_GAINS = [0.5 + k / 32.0 for k in range(PROCESSOR_CHANNELS)]
PROCESSOR_DELAYS = [k + 1 for k in range(PROCESSOR_CHANNELS)]


def processor_gain_delay_archive():
    params = []
    for k in range(PROCESSOR_CHANNELS):
        params += [PROCESSOR_GAINS[k], float(PROCESSOR_DELAYS[k])]
    lfe = [0] * PROCESSOR_CHANNELS
    lfe[3] = 1
    return routes_archive(
        [(k, k) for k in range(PROCESSOR_CHANNELS)], [2] * PROCESSOR_CHANNELS, [2, 1] * PROCESSOR_CHANNELS,
        [0, 2] * PROCESSOR_CHANNELS, [1, 1] * PROCESSOR_CHANNELS, params,
        input_names_packed=packed("|".join("In %d" % (k + 1) for k in range(PROCESSOR_CHANNELS))),
        input_is_lfe=np.array(lfe, dtype=np.int8),
        bypass_gain_factors=f32([1.0] * PROCESSOR_CHANNELS),
        calibration_name_packed=packed("Processor gain and delay"))


def processor_unknown_stage_archive():
    return {
        "fs": np.float32(48000.0),
        "route_count": np.int32(1),
        "route_inputs": i32([0]),
        "route_outputs": i32([0]),
        "route_processor_counts": i32([2]),
        "processor_types": np.array(["gain", "warp"], dtype="S32"),
        "processor_param_counts": i32([1, 1]),
        "processor_params": f32([0.5, 1.0]),
    }


def processor_ir_at_other_rate_archive():
    """Route 0->0 convolves with ENGINE_IR recorded at 44.1 kHz, with a latency budget of
    0.01 ms (no whole sample): at another host rate its impulse response is converted with
    the low-latency phase."""
    return routes_archive([(0, 0)], [1], [4], [0], [1 + len(ENGINE_IR)], [0.0] + ENGINE_IR, rate=44100.0, pdc_ms=0.01,
                          calibration_name_packed=packed("Impulse response at 44.1 kHz"))


# The processor's long impulse responses: routes 0->0 and 1->1 convolve with decaying noise
# of LONG_IR_TAPS taps at 48 kHz, long enough that the convolver's tail runs on its worker.
LONG_IR_TAPS = 12000


def processor_long_ir_archive():
    rng = np.random.default_rng(5)
    params = []
    for _ in range(2):
        taps = rng.standard_normal(LONG_IR_TAPS) * np.exp(-np.arange(LONG_IR_TAPS) / 3000.0) * 0.05
        params += [0.0] + [float(t) for t in taps]
    return routes_archive([(0, 0), (1, 1)], [1, 1], [4, 4], [0, 0], [1 + LONG_IR_TAPS] * 2, params,
                          budget_ms=calibration_writer.LATENCY_BUDGET_MS,
                          calibration_name_packed=packed("Long impulse responses"))


def write_processor_fixtures(folder):
    os.makedirs(folder)
    write(folder, "calibration_5e1f0a01.npz", processor_gain_delay_archive(), compressed=True)
    write(folder, "calibration_5e1f0a02.npz", processor_unknown_stage_archive(), compressed=False)
    write(folder, "calibration_5e1f0a04.npz", processor_ir_at_other_rate_archive(), compressed=True)
    write(folder, "calibration_5e1f0a05.npz", processor_long_ir_archive(), compressed=True)


# The load flow's calibrations, named as downloads are: two recipes of one calibration id
# around the processor's gain_delay archive (the newer by its name's time stamp carries
# LOADFLOW_UUIDS[0], the older LOADFLOW_UUIDS[1]) and a recipe whose header has no uuid.
LOADFLOW_UUIDS = ["0a1b2c3d-0000-4000-8000-000000000001", "0a1b2c3d-0000-4000-8000-000000000002"]
LOADFLOW_NEWEST = "calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe"
LOADFLOW_OLDER = "calibration_0a1b2c3d_20261220_090000.tessaly-recipe"
LOADFLOW_WITHOUT_UUID = "calibration_5e1f0a03_20261219_080000.tessaly-recipe"


def write_loadflow_fixtures(folder):
    os.makedirs(folder)
    archive_path = write(folder, "gain_delay.npz", processor_gain_delay_archive(), compressed=True)
    with open(archive_path, "rb") as f:
        archive = f.read()
    os.remove(archive_path)
    for name, metadata in ((LOADFLOW_NEWEST, {"uuid": LOADFLOW_UUIDS[0], "speaker_calibration_version": 2}),
                           (LOADFLOW_OLDER, {"uuid": LOADFLOW_UUIDS[1], "speaker_calibration_version": 1}),
                           (LOADFLOW_WITHOUT_UUID, {"speaker_calibration_version": 1})):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(recipe(3, archive, metadata))


# The cloud tests' files, in one folder:
# - downloads and local copies: the processor's gain_delay archive in format versions
#   1 to 4 (meta_format_version), each behind a recipe header whose uuid is
#   "cloud-format-" + the version;
# - the local calibration library's files: byte strings of sizes around the
#   fingerprint's 65536-byte spans, with their fingerprints (MD5 over the size as 64-bit
#   little endian, the first 65536 bytes and, for larger files, the last 65536) in
#   fingerprints.txt; and a version-1 recipe around the processor's gain_delay archive.
FINGERPRINT_SIZES = [0, 5, 65536, 65537, 131072, 140000]
FINGERPRINT_SPAN = 65536


def write_cloud_fixtures(folder):
    os.makedirs(folder)
    for version in (1, 2, 3, 4):
        arrays = processor_gain_delay_archive()
        arrays["meta_format_version"] = np.int64(version)
        archive_path = write(folder, "format%d.npz" % version, arrays, compressed=True)
        with open(archive_path, "rb") as f:
            archive = f.read()
        os.remove(archive_path)
        with open(os.path.join(folder, "format%d.tessaly-recipe" % version), "wb") as f:
            f.write(recipe(3, archive, {"uuid": "cloud-format-%d" % version, "speaker_calibration_version": 1}))

    lines = []
    for size in FINGERPRINT_SIZES:
        data = bytes((i * 7 + 3) % 251 for i in range(size))
        name = "fp_%d.bin" % size
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        message = struct.pack("<Q", size) + data[:FINGERPRINT_SPAN]
        if size > FINGERPRINT_SPAN:
            message += data[size - FINGERPRINT_SPAN:]
        lines.append("%s %s\n" % (name, hashlib.md5(message).hexdigest()))
    with open(os.path.join(folder, "fingerprints.txt"), "w") as f:
        f.writelines(lines)

    archive_path = write(folder, "gain_delay.npz", processor_gain_delay_archive(), compressed=True)
    with open(archive_path, "rb") as f:
        archive = f.read()
    os.remove(archive_path)
    with open(os.path.join(folder, "room_v1.tessaly-recipe"), "wb") as f:
        f.write(recipe(1, archive))
    with open(os.path.join(folder, "room_v2_short_uuid.tessaly-recipe"), "wb") as f:
        f.write(recipe(2, archive, {"uuid": "ab/c"}))


# The headphone tests' files: two profiles around the processor's gain_delay archive
# whose recipe headers carry their uuid (the first in upper case, as the service may
# write it) and headphone_calibration_version HEADPHONE_VERSION, named by their
# uuids; the catalogue that lists them in the recipe container (catalog.tsly, and the
# same JSON in a version-1 container, catalog_v1.tsly) with their sizes, the second as
# a numeric text, one item whose file is not a profile name and one without size and
# version; and a catalogue none of whose items names a profile (catalog_no_profiles.tsly).
HEADPHONE_VERSION = 7
HEADPHONE_STEMS = ["0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"]
HEADPHONE_WITHOUT_SIZE = "00000000000000000000000000000000"


def write_headphone_fixtures(folder):
    os.makedirs(folder)
    archive_path = write(folder, "gain_delay.npz", processor_gain_delay_archive(), compressed=True)
    with open(archive_path, "rb") as f:
        archive = f.read()
    os.remove(archive_path)
    sizes = []
    for index, stem in enumerate(HEADPHONE_STEMS):
        uuid = stem.upper() if index == 0 else stem
        data = recipe(3, archive, {"uuid": uuid, "headphone_calibration_version": HEADPHONE_VERSION})
        with open(os.path.join(folder, stem + ".tessaly-recipe"), "wb") as f:
            f.write(data)
        sizes.append(len(data))
    catalog = {
        "headphone_calibration_version": HEADPHONE_VERSION,
        "items": [
            {"name": "Acme HD 600", "form": "open", "file": HEADPHONE_STEMS[0] + ".tessaly-recipe",
             "bytes": sizes[0], "version": HEADPHONE_VERSION},
            {"name": "Brio \u00d81", "form": "closed", "file": HEADPHONE_STEMS[1] + ".tessaly-recipe",
             "bytes": str(sizes[1]), "version": HEADPHONE_VERSION},
            {"name": "Not a profile", "form": "open", "file": HEADPHONE_STEMS[0].upper() + ".tessaly-recipe",
             "bytes": 1, "version": 1},
            {"file": HEADPHONE_WITHOUT_SIZE + ".tessaly-recipe"},
        ],
    }
    text = json.dumps(catalog).encode("utf-8")
    with open(os.path.join(folder, "catalog.tsly"), "wb") as f:
        f.write(recipe(3, text, {}))
    with open(os.path.join(folder, "catalog_v1.tsly"), "wb") as f:
        f.write(recipe(1, text))
    none = {"headphone_calibration_version": 1, "items": [{"name": "x", "file": "x.tessaly-recipe"}, 5]}
    with open(os.path.join(folder, "catalog_no_profiles.tsly"), "wb") as f:
        f.write(recipe(3, json.dumps(none).encode("utf-8"), {}))


def write(folder, name, arrays, compressed):
    path = os.path.join(folder, name)
    (np.savez_compressed if compressed else np.savez)(path, **arrays)
    return path


def write_zip64(path, arrays):
    """The same members as np.savez writes, each with a zip64 extra record
    (its sizes stay in the 32-bit fields, as Python writes them for small members)."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for key, value in arrays.items():
            with archive.open(key + ".npy", "w", force_zip64=True) as member:
                np.lib.format.write_array(member, np.asanyarray(value), allow_pickle=False)


class Unseekable:
    """A write-only stream that cannot seek, so zipfile puts the sizes in data descriptors."""

    def __init__(self, f):
        self.f = f

    def write(self, data):
        return self.f.write(data)

    def read(self, size=-1):
        raise OSError("write-only")

    def flush(self):
        self.f.flush()

    def tell(self):
        raise OSError("not seekable")

    def seekable(self):
        return False


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_calibration_fixtures.py OUTPUT_FOLDER")
    out = sys.argv[1]
    if os.path.isdir(out):
        shutil.rmtree(out)
    for sub in ("loading", "failing", "fuzz_seeds"):
        os.makedirs(os.path.join(out, sub))

    for compressed, suffix in ((False, ""), (True, "_compressed")):
        write(out, "structured" + suffix + ".npz", structured_archive(), compressed)
        write(out, "text" + suffix + ".npz", text_archive(), compressed)
    write_zip64(os.path.join(out, "structured_zip64_extra.npz"), structured_archive())

    with open(os.path.join(out, "structured_compressed.npz"), "rb") as f:
        archive = f.read()
    for version in (1, 2, 3, 4, 7):
        with open(os.path.join(out, "recipe_v%d.tessaly-recipe" % version), "wb") as f:
            f.write(recipe(version, archive))

    for name, arrays in LOADING.items():
        write(os.path.join(out, "loading"), name + ".npz", arrays, compressed=False)
    for name, arrays in FAILING.items():
        write(os.path.join(out, "failing"), name + ".npz", arrays, compressed=False)
    for name, arrays in LIMITS_LOADING.items():
        write(os.path.join(out, "loading"), name + ".npz", arrays, compressed=True)
    for name, arrays in LIMITS_FAILING.items():
        write(os.path.join(out, "failing"), name + ".npz", arrays, compressed=True)

    with open(os.path.join(out, "failing", "data_descriptors.npz"), "wb") as f:
        np.savez(Unseekable(f), **minimal_structured())

    write_listing_fixtures(os.path.join(out, "listing"))
    write_manager_fixtures(os.path.join(out, "manager"))
    write_engine_fixtures(os.path.join(out, "engine"))
    write_processor_fixtures(os.path.join(out, "processor"))
    write_loadflow_fixtures(os.path.join(out, "loadflow"))
    write_cloud_fixtures(os.path.join(out, "cloud"))
    write_headphone_fixtures(os.path.join(out, "headphones"))

    # Small valid inputs of every form for the fuzzer to start from.
    seeds = os.path.join(out, "fuzz_seeds")
    small = structured_archive()
    small["processor_param_counts"] = i32([1, 7, 9, 4, 1])
    small["processor_params"] = f32([48.0, 0.9, 0.1, 0.05, -0.2, 0.03, 99, 98, 7.0] + IR[:8] + [0, -60, -30, 0, 0.75])
    write(seeds, "structured.npz", small, compressed=False)
    write(seeds, "structured_compressed.npz", small, compressed=True)
    write(seeds, "text.npz", text_archive(), compressed=False)
    write(seeds, "text_compressed.npz", text_archive(), compressed=True)
    write_zip64(os.path.join(seeds, "zip64_extra.npz"), minimal_structured())
    with open(os.path.join(seeds, "structured_compressed.npz"), "rb") as f:
        small_archive = f.read()
    for version in (1, 3):
        with open(os.path.join(seeds, "recipe_v%d.tessaly-recipe" % version), "wb") as f:
            f.write(recipe(version, small_archive))


if __name__ == "__main__":
    main()
