#!/usr/bin/env python3
"""Decodes the local frames a link child sent, one hex frame per line, with struct, and
checks each against the frame format: header, the type's length rule and the fields of
every type the child may send. Prints one line per fault and exits 1 when there is one."""
import struct
import sys

CHILD_TYPES = {32, 33, 34, 37, 38, 41, 45, 46, 47, 48, 50, 52, 54}
EXACT = {32: 20, 33: 4, 37: 32, 45: 4, 46: 10, 47: 8, 48: 8, 50: 4, 52: 8, 54: 4}


def stamp_ok(field):
    text, _, rest = field.partition(b"\0")
    return 1 <= len(text) <= 31 and all(0x20 <= c <= 0x7E for c in text) and not rest.strip(b"\0")


def check(frame):
    if len(frame) < 8:
        return "shorter than a header"
    magic, version, kind, length, value = struct.unpack_from("<BBBBI", frame)
    if magic != 0x4B or version != 1:
        return "bad magic or version"
    if value != 0:
        return "header value %d, not 0" % value
    if length > 67 or len(frame) != 8 + length:
        return "payload length %d does not match %d bytes" % (length, len(frame))
    if kind not in CHILD_TYPES:
        return "type %d is not one the child sends" % kind
    p = frame[8:]
    if kind in EXACT and length != EXACT[kind]:
        return "type %d with %d payload bytes" % (kind, length)
    if kind == 32:
        (pid,) = struct.unpack_from("<I", p, 16)
        if pid == 0:
            return "hello without a process id"
    elif kind == 33:
        carrier, edge, link = struct.unpack("<BBH", p)
        if carrier not in (1, 2, 3) or edge > 1 or link == 0:
            return "bad L_CARRIER"
    elif kind == 34:
        if not 4 <= length <= 67:
            return "L_WIRE_RX length %d" % length
        carrier, flag, link = struct.unpack_from("<BBH", p)
        if carrier not in (1, 2, 3) or flag > 1 or link == 0:
            return "bad L_WIRE_RX header"
    elif kind == 37:
        if not stamp_ok(p):
            return "bad build stamp"
    elif kind == 38:
        if (length - 2) % 3 != 0 or p[0] != (length - 2) // 3 or p[0] > 21 or p[1] != 0:
            return "bad L_LINKS count"
        links = [struct.unpack_from("<BH", p, 2 + 3 * i) for i in range(p[0])]
        if any(c not in (1, 2, 3) or l == 0 for c, l in links) or len({l for _, l in links}) != len(links):
            return "bad L_LINKS entry"
    elif kind == 41:
        if not 6 <= length <= 62:
            return "L_CARRIER_NOTE length %d" % length
        carrier, note, has, zero, short = struct.unpack_from("<BBBBH", p)
        text = p[6:]
        if carrier not in (1, 2, 3) or not 1 <= note <= 4 or has > 1 or zero or (has == 0 and short):
            return "bad L_CARRIER_NOTE header"
        if any(not 0x20 <= c <= 0x7E for c in text) or text.endswith(b" "):
            return "bad L_CARRIER_NOTE text"
    elif kind == 48:
        tag, result, order, link = struct.unpack("<3sBHH", p)
        if not 1 <= result <= 6 or order == 0 or (link != 0) != (result == 1):
            return "bad L_WIFI_DIAL_RESULT"
    return None


def main():
    faults = 0
    with open(sys.argv[1]) as lines:
        for number, line in enumerate(lines, 1):
            line = line.strip()
            if not line:
                continue
            fault = check(bytes.fromhex(line))
            if fault:
                faults += 1
                print("frame %d (%s): %s" % (number, line, fault))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
