#!/usr/bin/python3
"""Reads a WAV file with scipy.io.wavfile and reports what it found, for the export tests.

read_wav_with_scipy.py WAV OUT: writes OUT as one line of JSON (rate, dtype, shape, the
file's chunk identifiers in order) followed by the samples as little-endian float32.
"""
import json
import struct
import sys

import numpy as np
from scipy.io import wavfile


def chunk_ids(path):
    with open(path, "rb") as f:
        data = f.read()
    ids = [data[0:4].decode("latin-1")]
    pos = 12
    while pos + 8 <= len(data):
        name = data[pos:pos + 4].decode("latin-1")
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        ids.append(name)
        pos += 8 + size + (size & 1)
    return ids


def main():
    wav, out = sys.argv[1], sys.argv[2]
    rate, samples = wavfile.read(wav)
    header = {"rate": int(rate), "dtype": str(samples.dtype), "shape": list(samples.shape), "chunks": chunk_ids(wav)}
    with open(out, "wb") as f:
        f.write((json.dumps(header) + "\n").encode())
        f.write(np.asarray(samples, dtype="<f4").tobytes())


if __name__ == "__main__":
    main()
