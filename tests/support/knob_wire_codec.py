#!/usr/bin/python3
"""A second, independent codec of the knob's device wire frames, written from the frame
layout alone: the simulated knob speaks through it, and the tests check the helper's
codec against it.

Frame: b"QK", version, type, flags, body length, u16 sequence (little-endian), body,
CRC-16/CCITT-FALSE of header and body (little-endian).

Command line (for the cross-checks):
  knob_wire_codec.py decode [--receiver host|knob|any] [--chunk N] FILE
      prints one line per frame found: "type sequence flags version bodyhex", then
      "counters crc=N seq=N dir=N other=N"; the file is fed in chunks of N bytes (63)
  knob_wire_codec.py encode TYPE:BODYHEX ... > FILE
      writes the frames one sender would send, from a fresh sequence counter
"""

import binascii
import struct
import sys

import crcmod.predefined

MAGIC = b"QK"
VERSION = 2
HEADER = struct.Struct("<2sBBBBH")
MAX_BODY = 53
BUFFER_BYTES = 126
RESTART = 0x01

NAMES = {
    1: ("HELLO", 28, "knob"), 2: ("WELCOME", 36, "host"), 3: ("STATE", 16, "host"),
    4: ("INPUT", 8, "knob"), 5: ("RESERVED", 28, None), 6: ("PRESS", 8, "knob"),
    7: ("PING", 8, "both"), 8: ("PONG", 8, "both"), 9: ("AUTH", 16, "knob"),
    10: ("AUTHOK", 16, "host"), 11: ("SECRET", 32, "knob"), 12: ("SNAPSHOTS", 8, "host"),
    13: ("SNAPNAME", 24, "host"), 14: ("KEX", 40, "both"), 15: ("COMMIT", 16, "both"),
    16: ("REVEAL", 16, "both"), 17: ("SEALED_SECRET", 48, "knob"), 18: ("HOST_NAME", 32, "host"),
    19: ("STATUS", 16, "knob"), 20: ("OTA_OFFER", 28, "host"), 21: ("OTA_READY", 8, "knob"),
    22: ("OTA_DATA", 36, "host"), 23: ("OTA_ACK", 8, "knob"), 24: ("OTA_RESULT", 4, "knob"),
    25: ("BT_ADDRESS", 24, "knob"), 26: ("BT_ARM", 24, "host"), 27: ("BT_ARM_ANSWER", 8, "knob"),
    28: ("TRANSPORT_PREF", 1, "knob"),
}

_crcmod_check = crcmod.predefined.mkCrcFun("crc-ccitt-false")


def crc16(data):
    """CRC-16/CCITT-FALSE by binascii; crcmod computes the same thing on its own."""
    value = binascii.crc_hqx(bytes(data), 0xFFFF)
    if value != _crcmod_check(bytes(data)):
        raise AssertionError("binascii and crcmod disagree")
    return value


def version_accepted(frame_type, version):
    return version >= VERSION if frame_type in (1, 2) else version == VERSION


class Encoder:
    """One sender's frames with its per-session sequence counter."""

    def __init__(self):
        self.restart()

    def restart(self):
        self.sequence = 0
        self.restart_pending = True

    def encode(self, frame_type, body, version=VERSION):
        entry = NAMES.get(frame_type)
        if entry is None or frame_type == 5 or len(body) != entry[1]:
            raise ValueError("type %d with a %d-byte body is not a frame" % (frame_type, len(body)))
        flags = RESTART if self.restart_pending else 0
        head = HEADER.pack(MAGIC, version, frame_type, flags, len(body), self.sequence)
        frame = head + bytes(body)
        frame += struct.pack("<H", crc16(frame))
        self.sequence = (self.sequence + 1) & 0xFFFF
        self.restart_pending = False
        return frame


class Reader:
    """Finds frames in a byte stream the way a receiver must: resynchronising on the
    magic, dropping half frames at Bluetooth or USB packet starts, counting every dropped
    frame once. receiver: "host" counts host-only types as "dir", "knob" the knob-only
    ones, "any" neither."""

    def __init__(self, receiver="host"):
        self.receiver = receiver
        self.buffer = bytearray()
        self.counters = {"crc": 0, "seq": 0, "dir": 0, "other": 0}
        self.last_sequence = None

    def _wrong_direction(self, frame_type):
        sender = NAMES[frame_type][2]
        if self.receiver == "host":
            return sender == "host"
        if self.receiver == "knob":
            return sender == "knob"
        return False

    def _resync(self):
        at = self.buffer.find(MAGIC, 1)
        if at >= 1:
            del self.buffer[:at]
            return True
        self.buffer = bytearray(b"Q") if self.buffer.endswith(b"Q") else bytearray()
        return False

    def _refuse(self, counter):
        self.counters[counter] += 1
        return self._resync()

    def feed(self, chunk, packet_start=False, carrier=1):
        """Returns the frames found as (version, type, flags, sequence, body) tuples."""
        if packet_start and carrier in (2, 3):
            self.buffer = bytearray()
        found = []
        chunk = bytes(chunk)
        while chunk:
            if len(self.buffer) == BUFFER_BYTES:
                at = self.buffer.find(MAGIC, 1)
                if 1 <= at <= BUFFER_BYTES - 2:
                    del self.buffer[:at]
                else:
                    self.buffer = bytearray(b"Q") if self.buffer.endswith(b"Q") else bytearray()
            room = BUFFER_BYTES - len(self.buffer)
            self.buffer += chunk[:room]
            chunk = chunk[room:]
            while len(self.buffer) >= 8 and self._take(found):
                pass
        return found

    def _take(self, found):
        buf = self.buffer
        if buf[:2] != MAGIC:
            return self._refuse("other")
        _, version, frame_type, flags, length, sequence = HEADER.unpack_from(buf)
        other_version = not version_accepted(frame_type, version)
        if not other_version:
            if frame_type not in NAMES or frame_type == 5:
                return self._refuse("other")
            if self._wrong_direction(frame_type):
                return self._refuse("dir")
            if length != NAMES[frame_type][1]:
                return self._refuse("other")
        if length > MAX_BODY:
            return self._refuse("other")
        whole = length + 10
        if len(buf) < whole:
            return False
        (check,) = struct.unpack_from("<H", buf, whole - 2)
        if check != crc16(buf[: whole - 2]):
            return self._refuse("other" if other_version else "crc")
        found.append((version, frame_type, flags, sequence, bytes(buf[8 : 8 + length])))
        del buf[:whole]
        return True

    def accept_sequence(self, flags, sequence):
        if self.last_sequence is not None and not flags & RESTART:
            distance = (sequence - self.last_sequence) & 0xFFFF
            if distance == 0 or distance >= 0x8000:
                self.counters["seq"] += 1
                return False
        self.last_sequence = sequence
        return True


def main(argv):
    if len(argv) >= 2 and argv[1] == "decode":
        receiver, chunk = "any", 63
        args = argv[2:]
        while len(args) >= 2 and args[0] in ("--receiver", "--chunk"):
            if args[0] == "--receiver":
                receiver = args[1]
            else:
                chunk = int(args[1])
            args = args[2:]
        reader = Reader(receiver)
        with open(args[0], "rb") as stream:
            data = stream.read()
        for at in range(0, len(data), chunk):
            for version, frame_type, flags, sequence, body in reader.feed(data[at : at + chunk]):
                print(frame_type, sequence, flags, version, body.hex())
        c = reader.counters
        print("counters crc=%d seq=%d dir=%d other=%d" % (c["crc"], c["seq"], c["dir"], c["other"]))
        return 0
    if len(argv) >= 2 and argv[1] == "encode":
        encoder = Encoder()
        out = bytearray()
        for item in argv[2:]:
            frame_type, body = item.split(":")
            out += encoder.encode(int(frame_type), bytes.fromhex(body))
        sys.stdout.buffer.write(bytes(out))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
