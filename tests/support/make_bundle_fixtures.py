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


def write_hostile(folder, name, index=0, member=None, stored=None, size=None, after=None):
    """A bundle of the three recordings whose member `index` is replaced: member (the
    bytes stored, described truthfully by the manifest unless stored/size say otherwise),
    then after(path) runs on the finished folder."""
    os.makedirs(os.path.join(folder, "files"))
    files = []
    for i in range(3):
        data = recording(i)
        stored_bytes = gzip_member(data) if i != index or member is None else member
        relative = "files/%06d.gz" % i
        with open(os.path.join(folder, relative), "wb") as out:
            out.write(stored_bytes)
        files.append({
            "relativePath": relative,
            "serverBasename": ["000000.wav", "000001.wav", "geo/000000.wav"][i],
            "positionId": "p%d" % (i // 2),
            "channelName": "L",
            "sha256": hashlib.sha256(stored_bytes).hexdigest(),
            "sizeBytes": size if (i == index and size is not None) else len(data),
            "storedBytes": stored if (i == index and stored is not None) else len(stored_bytes),
        })
    manifest = {
        "bundleFormatVersion": 1,
        "createdAtIso": "2026-03-01T14:05:09.250+01:00",
        "wizardVersion": "1.0.0",
        "submitMetadata": {"measurement_name": "Hostile " + name, "calibration_name": "Cal"},
        "files": files,
    }
    text = json.dumps(manifest, indent=2).replace("\n", "\r\n").encode("utf-8")
    with open(os.path.join(folder, "manifest.json"), "wb") as out:
        out.write(text)
    with open(os.path.join(folder, "complete"), "wb") as out:
        out.write(hashlib.sha256(text).hexdigest().encode("ascii"))
    if after is not None:
        after(folder)


def zeros_bomb(total):
    """One gzip stream of `total` zero bytes, made piece by piece."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31, 9)
    block = bytes(1 << 20)
    out = io.BytesIO()
    left = total
    while left > 0:
        piece = block if left >= len(block) else block[:left]
        out.write(packer.compress(piece))
        left -= len(piece)
    out.write(packer.flush())
    return out.getvalue()


def append_byte(path):
    with open(path, "ab") as out:
        out.write(b"\0")


def replace_with_link(folder, entry, target):
    path = os.path.join(folder, entry)
    if os.path.isdir(path):
        shutil.rmtree(path)
    else:
        os.remove(path)
    os.symlink(target, path)


def write_hostile_bundles(output):
    hostile = os.path.join(output, "hostile")
    good = gzip_member(recording(0))
    write_hostile(os.path.join(hostile, "good.velkobundle"), "good")
    write_hostile(os.path.join(hostile, "one_byte_over.velkobundle"), "over",
                  after=lambda f: append_byte(os.path.join(f, "files", "000001.gz")))
    write_hostile(os.path.join(hostile, "not_deflate.velkobundle"), "method",
                  member=good[:2] + b"\x07" + good[3:])
    write_hostile(os.path.join(hostile, "bomb.velkobundle"), "bomb", index=1,
                  member=zeros_bomb(1 << 30), size=1000)
    write_hostile(os.path.join(hostile, "truncated.velkobundle"), "truncated", member=good[:len(good) // 2])
    crc = bytearray(good)
    crc[-8] ^= 0xFF
    write_hostile(os.path.join(hostile, "bad_crc.velkobundle"), "crc", member=bytes(crc))
    write_hostile(os.path.join(hostile, "trailing.velkobundle"), "trailing", member=good + b"junk")
    write_hostile(os.path.join(hostile, "files_link.velkobundle"), "files link",
                  after=lambda f: (shutil.copytree(os.path.join(f, "files"), os.path.join(f, "real-files")),
                                   replace_with_link(f, "files", "real-files")))
    write_hostile(os.path.join(hostile, "member_link.velkobundle"), "member link",
                  after=lambda f: (shutil.copy(os.path.join(f, "files", "000002.gz"), os.path.join(f, "elsewhere.gz")),
                                   replace_with_link(f, os.path.join("files", "000002.gz"), "../elsewhere.gz")))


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
    write_hostile_bundles(output)
    # Sanity: the members are what gzip itself reads back.
    with gzip.open(os.path.join(output, "python.velkobundle", "members", "take-0.gz"), "rb") as member:
        assert member.read() == recording(0)


if __name__ == "__main__":
    main()
