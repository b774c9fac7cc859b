#!/usr/bin/python3
"""Writes into FOLDER the sample calibration (tools/make_sample_calibration.py, stereo, -6 dB)
with one change: its stage parameters' array declares 2^40 floats and holds 16 bytes. A
calibration the correction must refuse without trying to make room for it.

Usage: huge_array_calibration.py TOOLS_FOLDER FOLDER   (prints the path it wrote)
Run with /usr/bin/python3 (Debian's python3-numpy).
"""
import io
import os
import sys
import zipfile

import numpy as np

sys.path.insert(0, sys.argv[1])
import make_sample_calibration as sample  # noqa: E402
from calibration_writer import recipe  # noqa: E402

folder = sys.argv[2]
raw = sample.archive(2, 0.5, 0, 48000.0, sample.DEFAULT_CREATED_AT_MS)
source = zipfile.ZipFile(io.BytesIO(raw))
archive = io.BytesIO()
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
    for name in source.namelist():
        if name == "processor_params.npy":
            header = io.BytesIO()
            np.lib.format.write_array_header_1_0(header, {"descr": "<f4", "fortran_order": False, "shape": (1 << 40,)})
            out.writestr(name, header.getvalue() + bytes(16))
        else:
            out.writestr(name, source.read(name))
os.makedirs(folder, exist_ok=True)
path = os.path.join(folder, sample.DEFAULT_NAME)
with open(path, "wb") as f:
    f.write(recipe(sample.RECIPE_VERSION, archive.getvalue(), {"uuid": sample.DEFAULT_UUID, "speaker_calibration_version": 2}, bytes(16)))
print(path)
