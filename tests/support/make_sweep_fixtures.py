#!/usr/bin/python3
"""Writes the NumPy recomputations that the sweep tests compare against: the three
sweep profile tables with their synchronization products f1 * L, the profile sweeps of
the single-sweep and current multi-take tables, and custom synchronized sweeps.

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

# Custom sweeps: name, rate, samples, f1, f2, fade-in s, fade-out s, pre s, post s.
CUSTOM_SWEEPS = [
    ("synchronized_profile", 44100, 524288, 2.995762805234497, 22050.0, 0.0, 0.0, 0.0, 0.0),
    ("geo_band_with_fades", 48000, 65536, 500.0, 20000.0, 0.01, 0.005, 0.1, 0.25),
    ("sub_band_short", 96000, 20000, 10.0, 250.0, 0.05, 0.05, 0.0, 0.5),
    ("fades_longer_than_sweep", 48000, 1000, 1000.0, 20000.0, 0.5, 0.5, 0.0, 0.0),
    ("fades_of_one_sample", 44100, 4096, 200.0, 20000.0, 1.0 / 44100, 1.5 / 44100, 0.0, 0.0),
    ("negative_silences", 48000, 8192, 40.0, 24000.0, 0.0, 0.01, -1.0, -0.5),
    ("pre_silence_one_second", 48000, 48000, 20.0, 20000.0, 0.0, 0.0, 1.0, 0.0),
]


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


def custom_sweep(rate, n, f1, f2, fade_in, fade_out, pre, post):
    """The custom synchronized sweep: f1 refined by 37 Newton steps until f1 * L is the
    whole number nearest to the first f1 * L, then half-cosine fades and silences."""
    length = n / rate
    target = np.rint(f1 * length / math.log(f2 / f1))
    r = f1
    for _ in range(37):
        t = math.log(f2 / r)
        g = r * length / t - target
        slope = (length / t) * (1.0 / t + 1.0)
        r = r - g / slope
    rate_constant = length / math.log(f2 / r)
    u = 2.0 * math.pi * r * rate_constant
    i = np.arange(n, dtype=np.float64)
    x = (PEAK * np.sin(np.fmod(np.exp(i / rate / rate_constant) * u, 2.0 * np.pi))).astype(np.float32)
    if fade_out > 0:
        m = int(fade_out * rate)
        if 1 < m <= n:
            j = np.arange(m, dtype=np.float64)
            x[n - m:] *= ((1.0 + np.cos(np.pi * j / (m - 1))) / 2.0).astype(np.float32)
    if fade_in > 0:
        m = int(fade_in * rate)
        if 1 < m <= n:
            j = np.arange(m, dtype=np.float64)
            x[:m] *= ((1.0 - np.cos(np.pi * j / (m - 1))) / 2.0).astype(np.float32)
    before = max(0, int(pre * rate))
    after = max(0, int(post * rate))
    return np.concatenate([np.zeros(before, np.float32), x, np.zeros(after, np.float32)])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    manifest = {"columns": COLUMNS, "tables": {}, "profileSweeps": [], "customSweeps": []}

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

    for case in CUSTOM_SWEEPS:
        name, rate, n, f1, f2, fade_in, fade_out, pre, post = case
        samples = custom_sweep(rate, n, f1, f2, fade_in, fade_out, pre, post)
        file_name = "custom_%s.f32" % name
        samples.astype("<f4").tofile(os.path.join(out, file_name))
        manifest["customSweeps"].append({
            "name": name, "rate": rate, "sweepSamples": n, "f1": f1, "f2": f2,
            "fadeInSeconds": fade_in, "fadeOutSeconds": fade_out,
            "preSilenceSeconds": pre, "postSilenceSeconds": post,
            "file": file_name,
        })

    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
