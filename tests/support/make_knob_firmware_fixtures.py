#!/usr/bin/python3
"""Knob firmware files in the helper's layout (src/knob/agent/knob_firmware_layout.h, whose
constants this script reads), signed with the openssl command under the test key id.

  make_knob_firmware_fixtures.py key PEM
      makes an Ed25519 key with `openssl genpkey -algorithm ed25519` unless PEM exists,
      and prints its raw public key as 64 hex digits (the build's test key)
  make_knob_firmware_fixtures.py image LAYOUT PEM OUT [--size N] [--version a.b.N]
                                 [--key-id ID] [--seed S]
      one valid file of N bytes in all (default 1000)
  make_knob_firmware_fixtures.py cases LAYOUT PEM DIR
      the checker's cases, one file each, and DIR/cases.txt with "name expected" lines,
      expected being the checker's code or "impossible" (refused before reading)

Images are ESP-IDF application images as Espressif's tools lay them out: the 24-byte
image header with magic 0xE9, one segment whose data starts at 0x20 with the
application descriptor (magic 0xABCD5432, version, project name, dates), filler bytes
from the seed, then the trailer: magic, key id, three zero bytes and the Ed25519
signature that `openssl pkeyutl -sign -rawin` makes over every byte before it.
"""
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

LINE = re.compile(r"^\s*inline\s+constexpr\s+\w+\s+(\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*;")


def read_layout(path):
    found = {}
    with open(path, encoding="utf-8") as header:
        for line in header:
            match = LINE.match(line)
            if match:
                found[match.group(1)] = int(match.group(2), 0)
    wanted = ("imageMagic", "descriptorOffset", "descriptorMagic", "versionOffset", "versionBytes", "descriptorBytes",
              "trailerMagic", "trailerBytes", "trailerKeyIdOffset", "trailerSignatureOffset", "appSlotBytes",
              "largestFileBytes", "testKeyId")
    missing = [name for name in wanted if name not in found]
    if missing:
        raise SystemExit("%s: no %s" % (path, ", ".join(missing)))
    return found


def make_key(pem):
    if not os.path.exists(pem):
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", pem], check=True)
    der = subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return der[-32:]


def sign(pem, message):
    with tempfile.TemporaryDirectory() as folder:
        data, signature = os.path.join(folder, "message"), os.path.join(folder, "signature")
        with open(data, "wb") as f:
            f.write(message)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", data, "-out", signature],
                       check=True)
        with open(signature, "rb") as f:
            out = f.read()
    if len(out) != 64:
        raise SystemExit("openssl made a signature of %d bytes" % len(out))
    return out


def application_image(layout, image_bytes, version, seed, first_byte=None, descriptor_magic=None):
    """The ESP-IDF part: header, segment header, descriptor, filler (image_bytes in all)."""
    rng = random.Random(seed)
    header = struct.pack("<BBBBI", layout["imageMagic"] if first_byte is None else first_byte, 1, 2, 0x1F, 0x400800A0)
    header += bytes([0xEE, 0, 0, 0]) + struct.pack("<HBHH", 0, 0, 0, 0xFFFF) + bytes(4) + bytes([0])
    header = header[:24].ljust(24, b"\0")
    segment = struct.pack("<II", 0x3F400020, image_bytes - layout["descriptorOffset"])
    magic = layout["descriptorMagic"] if descriptor_magic is None else descriptor_magic
    descriptor = struct.pack("<III", magic, 0, 0) + bytes(4)
    descriptor += version.encode().ljust(layout["versionBytes"], b"\0")[: layout["versionBytes"]]
    descriptor += b"velko_knob".ljust(32, b"\0") + b"06:00:00".ljust(16, b"\0") + b"Dec 29 2026".ljust(16, b"\0")
    descriptor += b"v5.2.1".ljust(32, b"\0") + bytes(rng.getrandbits(8) for _ in range(32))
    descriptor = descriptor.ljust(layout["descriptorBytes"], b"\0")
    assert len(header) + len(segment) == layout["descriptorOffset"]
    assert layout["descriptorOffset"] + 0x10 == layout["versionOffset"]
    image = header + segment + descriptor
    if len(image) > image_bytes:
        image = image[:image_bytes]
    return image + bytes(rng.getrandbits(8) for _ in range(image_bytes - len(image)))


def signed_file(layout, pem, size, version="1.4.27", key_id=None, seed=1, trailer_magic=None, **image):
    image_bytes = size - layout["trailerBytes"]
    body = application_image(layout, image_bytes, version, seed, **image)
    key_id = layout["testKeyId"] if key_id is None else key_id
    magic = layout["trailerMagic"] if trailer_magic is None else trailer_magic
    head = body + struct.pack("<I", magic) + bytes([key_id, 0, 0, 0])
    assert len(head) - image_bytes == layout["trailerSignatureOffset"]
    return head + sign(pem, head)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def cases(layout, pem, folder):
    os.makedirs(folder, exist_ok=True)
    slot_file = layout["appSlotBytes"] + layout["trailerBytes"]
    valid = signed_file(layout, pem, 1000)
    flipped = bytearray(valid)
    flipped[-20] ^= 0x01
    table = [
        ("valid", valid, "0"),
        ("too_short", valid[: layout["trailerBytes"]], "1"),
        ("larger_than_slot", signed_file(layout, pem, slot_file + 1), "2"),
        ("largest_slot", signed_file(layout, pem, slot_file), "0"),
        ("not_esp_idf", signed_file(layout, pem, 1000, first_byte=0xEA), "3"),
        ("bad_trailer", signed_file(layout, pem, 1000, trailer_magic=0x31534B52), "4"),
        ("no_descriptor", signed_file(layout, pem, 1000, descriptor_magic=0xABCD5433), "5"),
        ("descriptor_cut", signed_file(layout, pem, 0x20 + 100 + layout["trailerBytes"]), "5"),
        ("version_1_2", signed_file(layout, pem, 1000, version="1.2"), "6"),
        ("version_with_suffix", signed_file(layout, pem, 1000, version="1.2.3-rc1"), "6"),
        ("unknown_key_id", signed_file(layout, pem, 1000, key_id=0x42), "7"),
        ("flipped_signature", bytes(flipped), "8"),
        ("empty", b"", "impossible"),
        ("one_byte_too_long", bytes(layout["largestFileBytes"] + 1), "impossible"),
    ]
    with open(os.path.join(folder, "cases.txt"), "w", encoding="utf-8") as listing:
        for name, data, expected in table:
            write(os.path.join(folder, name + ".qkfw"), data)
            listing.write("%s %s\n" % (name, expected))


def main(argv):
    if len(argv) >= 3 and argv[1] == "key":
        sys.stdout.write(make_key(argv[2]).hex() + "\n")
        return 0
    if len(argv) >= 5 and argv[1] == "image":
        layout, pem, out = read_layout(argv[2]), argv[3], argv[4]
        options = dict(zip(argv[5::2], argv[6::2]))
        size = int(options.get("--size", "1000"))
        key_id = int(options["--key-id"], 0) if "--key-id" in options else None
        write(out, signed_file(layout, pem, size, options.get("--version", "1.4.27"), key_id, int(options.get("--seed", "1"))))
        return 0
    if len(argv) == 5 and argv[1] == "cases":
        cases(read_layout(argv[2]), argv[3], argv[4])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
