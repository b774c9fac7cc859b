#!/usr/bin/python3
"""Writes measurement bundle folders the way another writer would, with the Python
standard library only, for the bundle readers' tests.

Usage: make_bundle_fixtures.py OUTPUT_FOLDER

Beside each bundle the script leaves nothing else in OUTPUT_FOLDER but "sources", the
recordings the members were made from. The bundles differ from what the wizard's own
writer produces where the format leaves room: LF line breaks and no indentation in the
manifest, the marker in upper case followed by a line break, members named freely.
"""

import gzip
import hashlib
import io
import json
import os
import shutil
import sys
import zlib


def gzip_member(data):
    """One gzip stream of the whole file: zlib's default level, 32 KiB window."""
    packer = zlib.compressobj(6, zlib.DEFLATED, 31, 8)
    return packer.compress(data) + packer.flush()


def recording(index):
    """A few kilobytes that compress a little, different for every index."""
    return bytes((i * (index + 3) + (i >> 7)) & 0xFF for i in range(4000 + 512 * index))


def write_bundle(folder, version=1, marker=True, metadata=None):
    os.makedirs(os.path.join(folder, "members"))
    names = ["000000.wav", "000001.wav", "geo/000000.wav"]
    files = []
    for index, name in enumerate(names):
        data = recording(index)
        member = gzip_member(data)
        relative = "members/take-%d.gz" % index
        with open(os.path.join(folder, relative), "wb") as out:
            out.write(member)
        files.append({
            "relativePath": relative,
            "serverBasename": name,
            "positionId": "p%d" % (index // 2),
            "channelName": "" if index == 1 else "L",
            "sha256": hashlib.sha256(member).hexdigest(),
            "sizeBytes": len(data),
            "storedBytes": len(member),
        })
    manifest = {
        "bundleFormatVersion": version,
        "createdAtIso": "2026-03-01T14:05:09.250+01:00",
        "wizardVersion": "0.9.0",
        "submitMetadata": metadata if metadata is not None else {"measurement_name": "From Python"},
        "files": files,
    }
    text = json.dumps(manifest, separators=(",", ":")).encode("utf-8")
    with open(os.path.join(folder, "manifest.json"), "wb") as out:
        out.write(text)
    if marker:
        with open(os.path.join(folder, "complete"), "wb") as out:
            out.write(hashlib.sha256(text).hexdigest().upper().encode("ascii") + b"\n")


def main():
    output = sys.argv[1]
    shutil.rmtree(output, ignore_errors=True)
    os.makedirs(os.path.join(output, "sources"))
    for index in range(3):
        with open(os.path.join(output, "sources", "take-%d.wav" % index), "wb") as out:
            out.write(recording(index))
    write_bundle(os.path.join(output, "python.velkobundle"))
    write_bundle(os.path.join(output, "newer.velkobundle"), version=2)
    write_bundle(os.path.join(output, "unfinished.velkobundle"), marker=False)
    # Sanity: the members are what gzip itself reads back.
    with gzip.open(os.path.join(output, "python.velkobundle", "members", "take-0.gz"), "rb") as member:
        assert member.read() == recording(0)


if __name__ == "__main__":
    main()
