#!/usr/bin/python3
"""Writes a sample calibration for the run command and the real-host tests: a recipe file
around an archive written with NumPy's np.savez_compressed, named as downloaded
calibrations are, so that the plug-in's auto-load picks it up from the calibrations
folder. Every route k -> k of its channels applies the gain, then the delay, then the
calibration's latency budget.

Usage: make_sample_calibration.py FOLDER [--channels N] [--gain-db DB] [--delay SAMPLES]
                                  [--rate HZ] [--uuid UUID] [--name FILE_NAME]
                                  [--created-at MS] [--dry-channel K ...] [--without-bypass-delays]

The latency budget is what the service's calibrations carry: the archive's pdc_ms (10 ms)
and, on every route, a delay stage of that many milliseconds (unit "ms", so that it holds
at every host rate). The plug-in reports the budget to its host as its latency, so a host
that compensates latency lines the corrected sound up with the dry one but for the
correction's own delay (--delay); a host that does not (jalv) hears the budget plus that
delay.

--without-bypass-delays leaves the archive's bypass delays out, as a calibration of another
writer may: its bypassed sound is then not delayed at all.

--created-at is the time the calibration was made, in milliseconds since 1970 (by
default the time of the default name, 2026-12-21 12:00 UTC): the plug-in takes a file
named as a download whose archive carries no such time for an empty leftover, and
deletes it.

--dry-channel K (1 for the first channel; may be given more than once) leaves that channel's
route without a correction of its own (0 dB, no delay; the latency budget as every route):
in a run that cannot measure its graph's own delay apart from the correction, such a channel
carries the graph's delay and the budget alone beside the corrected ones.

Prints the path of the file it wrote. Run with /usr/bin/python3: Debian's python3-numpy
is installed for that interpreter only.
"""

import argparse
import io
import os

import numpy as np

from calibration_writer import LATENCY_BUDGET_MS, packed, recipe, routes_archive

DEFAULT_NAME = "calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe"
DEFAULT_UUID = "0a1b2c3d-5a3e-4c1b-9d00-00000000c0de"
RECIPE_VERSION = 3
# The archive format the service delivers now; downloaded files carry it in their names
# ("_v2_"), as the default name does.
FORMAT_VERSION = 2
DEFAULT_CREATED_AT_MS = 1797854400000
GAIN_STAGE = 2
DELAY_STAGE = 1
FORMAT_NONE = 0
FORMAT_SAMPLES = 2


def archive(channels, gain, delay, rate, created_at_ms, padding=0, name=None, bypass_delays=True):
    """Routes k -> k of the channels, each a gain, a delay in samples (one gain and delay
    for all, or a list of one per channel) and the latency budget: a delay of
    LATENCY_BUDGET_MS milliseconds, which pdc_ms declares. Without bypass_delays the archive
    has no bypass_delays_ms, as another writer's may not: its bypass is not delayed."""
    gains = list(gain) if np.ndim(gain) else [gain] * channels
    delays = list(delay) if np.ndim(delay) else [delay] * channels
    names = "|".join("Ch %d" % (k + 1) for k in range(channels))
    params = []
    for k in range(channels):
        params += [float(gains[k]), float(delays[k])]
    arrays = routes_archive(
        [(k, k) for k in range(channels)], [2] * channels, [GAIN_STAGE, DELAY_STAGE] * channels,
        [FORMAT_NONE, FORMAT_SAMPLES] * channels, [1] * (2 * channels), params, rate=rate, budget_ms=LATENCY_BUDGET_MS,
        input_names_packed=packed(names),
        output_names_packed=packed(names),
        bypass_gain_factors=np.ones(channels, np.float32),
        meta_format_version=np.int64(FORMAT_VERSION),
        meta_created_at=np.int64(created_at_ms),
        calibration_name_packed=packed(name if name is not None else "Sample: %.1f dB, %d samples" % (20.0 * np.log10(min(gains)), max(delays))))
    if not bypass_delays:
        del arrays["bypass_delays_ms"]
    if padding > 0:
        # A member no reader uses, of bytes that do not compress: a large file that still loads.
        arrays["padding"] = np.random.default_rng(7).integers(0, 256, padding, dtype=np.uint8)
    buffer = io.BytesIO()
    np.savez_compressed(buffer, **arrays)
    return buffer.getvalue()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--channels", type=int, default=2)
    parser.add_argument("--gain-db", type=float, default=-6.0)
    parser.add_argument("--delay", type=int, default=24)
    parser.add_argument("--rate", type=float, default=48000.0)
    parser.add_argument("--uuid", default=DEFAULT_UUID)
    parser.add_argument("--name", default=DEFAULT_NAME)
    parser.add_argument("--created-at", type=int, default=DEFAULT_CREATED_AT_MS)
    parser.add_argument("--padding", type=int, default=0, help="bytes of an extra member no reader uses")
    parser.add_argument("--dry-channel", type=int, action="append", default=[], metavar="K")
    parser.add_argument("--without-bypass-delays", action="store_true", help="leave bypass_delays_ms out of the archive")
    options = parser.parse_args()
    if options.channels < 1 or options.delay < 0 or os.path.basename(options.name) != options.name:
        parser.error("channels must be positive, the delay not negative, the name a plain file name")
    if any(k < 1 or k > options.channels for k in options.dry_channel):
        parser.error("a dry channel is one of the channels, counted from 1")

    os.makedirs(options.folder, exist_ok=True)
    path = os.path.join(options.folder, options.name)
    gain = 10.0 ** (options.gain_db / 20.0)
    delay = options.delay
    if options.dry_channel:
        gain = [1.0 if k + 1 in options.dry_channel else gain for k in range(options.channels)]
        delay = [0 if k + 1 in options.dry_channel else delay for k in range(options.channels)]
    with open(path, "wb") as f:
        metadata = {"uuid": options.uuid, "speaker_calibration_version": 2}
        f.write(recipe(RECIPE_VERSION, archive(options.channels, gain, delay, options.rate, options.created_at, options.padding,
                                                   bypass_delays=not options.without_bypass_delays), metadata, bytes(16)))
    print(path)


if __name__ == "__main__":
    main()
