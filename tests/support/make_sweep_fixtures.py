#!/usr/bin/python3
"""Writes the NumPy recomputations that the sweep tests compare against: the three
sweep profile tables with their synchronization products f1 * L and the profile sweeps
of the single-sweep and current multi-take tables.

Usage: make_sweep_fixtures.py OUTPUT_FOLDER

Run with /usr/bin/python3: Debian's python3-numpy is installed for that interpreter
only. Every sweep is computed here in float64 straight from its formula and written as
raw little-endian float32 (ndarray.tofile); manifest.json lists the files and the
parameters they were made with. The tables are typed in a second time on purpose: the
C++ test checks its own rows against these.
"""

import json
import math
import os
import sys

import numpy as np

PEAK = 0.3535533905932738

COLUMNS = ["rate", "f1", "f2", "sweepSamples", "startSilence", "endSilence", "totalSamples"]
TABLES = {
    "single": [
        [44100, 2.995762805234497, 22050, 524288, 44100, 134076, 702464],
        [48000, 3.260694209779045, 24000, 524288, 48000, 144512, 716800],
        [88200, 3.206141488794827, 44100, 1048576, 88200, 268152, 1404928],
        [96000, 2.6888596212477136, 48000, 1048576, 96000, 289024, 1433600],
        [176400, 2.6295451099688347, 88200, 2097152, 176400, 536304, 2809856],
        [192000, 2.862089915612337, 96000, 2097152, 192000, 578048, 2867200],
    ],
    "current": [
        [44100, 2.995762805234497, 22050, 262144, 44100, 44988, 351232],
        [48000, 3.260694209779045, 24000, 262144, 48000, 48256, 358400],
        [88200, 3.206141488794827, 44100, 524288, 88200, 89976, 702464],
        [96000, 3.489677810933145, 48000, 524288, 96000, 96512, 716800],
        [176400, 3.4178418303223137, 88200, 1048576, 176400, 179952, 1404928],
        [192000, 3.7200999513712256, 96000, 1048576, 192000, 193024, 1433600],
    ],
    "earlier": [
        [44100, 2.995762805234497, 22050, 262144, 22050, 89054, 373248],
        [48000, 3.260694209779045, 24000, 262144, 24000, 97856, 384000],
        [88200, 3.206141488794827, 44100, 524288, 44100, 178108, 746496],
        [96000, 3.489677810933145, 48000, 524288, 48000, 193162, 765450],
        [176400, 3.4178418303223137, 88200, 1048576, 88200, 356216, 1492992],
        [192000, 3.7200999513712256, 96000, 1048576, 96000, 386324, 1530900],
    ],
}

def profile_sweep(rate, f1, f2, n):
    """The profile sweep: double-precision samples rounded to float, then a fade-out
    over the last 0.1 % applied in single precision."""
    fs = float(rate)
    length = n / fs
    rate_constant = length / math.log(f2 / f1)
    k = 2.0 * math.pi * f1 * rate_constant
    i = np.arange(n, dtype=np.float64)
    x = (PEAK * np.sin(np.fmod(k * np.exp(i / fs / rate_constant), 2.0 * np.pi))).astype(np.float32)
    fade = int(n * 0.001)
    if fade >= 2:
        j = np.arange(fade, dtype=np.float64)
        x[n - fade:] *= ((np.cos(j * np.pi / (fade - 1)) + 1.0) * 0.5).astype(np.float32)
    return x


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    manifest = {"columns": COLUMNS, "tables": {}, "profileSweeps": []}

    for name, rows in TABLES.items():
        table = []
        for row in rows:
            rate, f1, f2, n = row[0], row[1], row[2], row[3]
            rate_constant = (n / rate) / np.log(f2 / f1)
            table.append({"row": row, "f1L": float(f1 * rate_constant)})
        manifest["tables"][name] = table

    for name in ("single", "current"):
        for index, row in enumerate(TABLES[name]):
            file_name = "profile_%s_%d.f32" % (name, row[0])
            profile_sweep(row[0], row[1], row[2], row[3]).astype("<f4").tofile(os.path.join(out, file_name))
            manifest["profileSweeps"].append({"table": name, "index": index, "file": file_name})

    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
