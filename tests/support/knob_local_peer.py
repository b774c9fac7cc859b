#!/usr/bin/env python3
"""A plug-in instance of our own on the knob service, written apart from the C++ code.

It speaks the local channel's packets over the SOCK_SEQPACKET socket
$XDG_RUNTIME_DIR/rezoverizo/com.rezoverizo.knob.v1 (kind u8: 1 message, 2 message
asking for a reply, 3 reply; u32 id; then entries: u8 key length, key, u8 value type
1 boolean + one byte or 2 bytes + u16 length + bytes; little-endian), carries local
frames under "f" and decodes every frame it receives with struct against the frame
table: header, the per-type length rule and the fields of every frame the helper sends
an instance.

knob_local_peer.py --length-table FILE checks lines "type length 0|1" against this
table's length rule; knob_local_peer.py --child-orders FILE checks the frames a link child was sent, one
in hex a line, against the same table.

Run as a program: knob_local_peer.py TILMET starts that Tilmet in a home of its own,
plays the instance side of the knob (registration, who the knob drives, snapshots that
break their rules, the knob list on request, the status record) and exits 1, printing
each fault, when anything differs from what the helper must do.
"""
import os
import select
import socket
import struct
import sys
import time

from tilmet_scratch_home import TilmetScratchHome

# Payload lengths by type: a set of allowed lengths. Written from the frame table, not
# from the C++ rule.
LENGTHS = {}
for t in (3, 10, 19):
    LENGTHS[t] = {0}
for t in (7, 8):
    LENGTHS[t] = {1}
for t in (14, 15, 33, 36, 45, 50, 54):
    LENGTHS[t] = {4}
for t in (40, 44):
    LENGTHS[t] = {6}
for t in (2, 6, 12, 18, 43, 47, 48, 52):
    LENGTHS[t] = {8}
LENGTHS[5] = {8, 10}
LENGTHS[17] = {9}
for t in (21, 46, 49, 51):
    LENGTHS[t] = {10}
for t in (9, 11):
    LENGTHS[t] = {12}
for t in (4, 53):
    LENGTHS[t] = {16}
for t in (20, 32):
    LENGTHS[t] = {20}
LENGTHS[16] = {21, 25}
LENGTHS[13] = {24}
for t in (37, 39):
    LENGTHS[t] = {32}
LENGTHS[1] = {41}
LENGTHS[41] = set(range(6, 63))
LENGTHS[34] = LENGTHS[35] = set(range(4, 68))
LENGTHS[38] = {2 + 3 * n for n in range(22)}
LENGTHS[42] = {2 + 3 * n for n in range(11)}

TO_INSTANCE = {2, 5, 6, 7, 9, 15, 16, 20, 21}


def length_ok(kind, length):
    return length in LENGTHS.get(kind, set())


def check_to_instance(frame, instance_id):
    """The fault of one frame the helper sent this instance, or None."""
    if len(frame) < 8:
        return "shorter than a header"
    magic, version, kind, length, value = struct.unpack_from("<BBBBI", frame)
    if magic != 0x4B or version != 1:
        return "bad magic or version"
    if len(frame) != 8 + length or length > 67:
        return "length byte %d for %d bytes" % (length, len(frame))
    if kind not in TO_INSTANCE:
        return "type %d is not one the helper sends an instance" % kind
    if not length_ok(kind, length):
        return "type %d with %d payload bytes" % (kind, length)
    if value != instance_id:
        return "type %d carries value %d, not the instance id %d" % (kind, value, instance_id)
    p = frame[8:]
    if kind == 2:
        given, word = struct.unpack("<II", p)
        if given != value or word != 510:
            return "L_REGISTERED %d/%d" % (given, word)
    elif kind == 7:
        if p[0] > 1:
            return "L_TARGET %d" % p[0]
    elif kind == 9:
        state, carrier, flags, target = struct.unpack_from("<BBBB", p)
        if state > 5 or carrier > 3 or target > 2 or flags & 0x30:
            return "L_STATUS %s" % p.hex()
        if 1 <= state <= 4 and p[4:] == bytes(8):
            return "L_STATUS state %d names no knob" % state
        if state in (0, 5) and (carrier != 0 or p[4:] != bytes(8)):
            return "L_STATUS state %d names a knob" % state
    elif kind == 16:
        generation, index, count, flags, transport = struct.unpack_from("<BBBBB", p)
        if count == 0:
            if any(p[1:]):
                return "an empty list's row is not zero"
        elif index >= count or flags & 0xFC or transport not in (1, 2, 3):
            return "L_KNOB_ROW %s" % p.hex()
    elif kind == 21:
        if p[:8] == bytes(8) or p[8] & 0xAC or p[9] > 3:
            return "L_KNOB_NOTE %s" % p.hex()
    elif kind == 20:
        if p[19] != 0 or p[16] not in (0, 2, 3, 4, 5, 6):
            return "L_FIRMWARE_PROGRESS %s" % p.hex()
    elif kind == 5:
        _, first, second = struct.unpack_from("<Ihh", p)
        if not -600 <= first <= 600:
            return "L_KNOB_INPUT delta %d" % first
    return None


TO_CHILD = {14, 35, 36, 39, 40, 42, 43, 44, 49, 51}


def stamp_ok(field):
    text, _, rest = field.partition(b"\0")
    return 1 <= len(text) <= 31 and all(0x20 <= c <= 0x7E for c in text) and not any(rest)


def check_to_child(frame):
    """The fault of one order the helper sent its link child, or None."""
    if len(frame) < 8:
        return "shorter than a header"
    magic, version, kind, length, value = struct.unpack_from("<BBBBI", frame)
    if magic != 0x4B or version != 1 or len(frame) != 8 + length or length > 67:
        return "bad header"
    if kind not in TO_CHILD:
        return "type %d is not one the helper sends its child" % kind
    if not length_ok(kind, length):
        return "type %d with %d payload bytes" % (kind, length)
    if value != 0:
        return "value %d, not 0" % value
    p = frame[8:]
    if kind == 14:
        is_open, codeless, code = struct.unpack("<BBH", p)
        if is_open > 1 or codeless > 1 or (not is_open and codeless) or code != 0xFFFF:
            return "L_PAIR_RADIO %s" % p.hex()
    elif kind == 35:
        carrier, zero, link = struct.unpack_from("<BBH", p)
        if carrier not in (1, 2, 3) or zero or link == 0 or not 10 <= length - 4 <= 63:
            return "L_WIRE_TX %s" % p.hex()
    elif kind == 36:
        (mask,) = struct.unpack("<I", p)
        if mask & ~0x0E or not mask & 8:
            return "L_CARRIER_MASK %d" % mask
    elif kind == 39:
        if not stamp_ok(p):
            return "bad helper stamp"
    elif kind == 40:
        carrier, reason, link, hold, zero = struct.unpack("<BBHBB", p)
        if carrier not in (1, 2, 3) or not 1 <= reason <= 8 or link == 0 or hold > 3 or zero:
            return "L_LINK_CLOSE %s" % p.hex()
    elif kind == 42:
        keys = [p[2 + 3 * i : 5 + 3 * i] for i in range(p[0])]
        if p[0] > 10 or p[1] or length != 2 + 3 * p[0] or len(set(keys)) != len(keys):
            return "L_LINK_KEEP %s" % p.hex()
    elif kind == 43:
        purpose, bypass, zero, order = struct.unpack_from("<BBBH", p, 3)
        if not 1 <= purpose <= 8 or bypass > 1 or zero or order == 0:
            return "L_WIFI_DIAL %s" % p.hex()
    elif kind == 44:
        cadence, _, tail = struct.unpack("<HHH", p)
        if cadence > 30000 or tail:
            return "L_WIFI_CADENCE %s" % p.hex()
    elif kind in (49, 51):
        if p[:3] == bytes(3) or p[3:9] == bytes(6) or p[9]:
            return "Bluetooth order %s" % p.hex()
    return None


def encode_packet(kind, ident, entries):
    out = struct.pack("<BI", kind, ident)
    for key, value in entries:
        k = key.encode()
        out += struct.pack("<B", len(k)) + k
        if isinstance(value, bool):
            out += struct.pack("<BB", 1, 1 if value else 0)
        else:
            out += struct.pack("<BH", 2, len(value)) + bytes(value)
    return out


def decode_packet(data):
    kind, ident = struct.unpack_from("<BI", data)
    entries, at = {}, 5
    while at < len(data):
        (klen,) = struct.unpack_from("<B", data, at)
        key = data[at + 1 : at + 1 + klen].decode()
        at += 1 + klen
        (vtype,) = struct.unpack_from("<B", data, at)
        if vtype == 1:
            entries[key] = data[at + 1] == 1
            at += 2
        else:
            (vlen,) = struct.unpack_from("<H", data, at + 1)
            entries[key] = data[at + 3 : at + 3 + vlen]
            at += 3 + vlen
    return kind, ident, entries


def frame(kind, value, payload=b""):
    return struct.pack("<BBBBI", 0x4B, 1, kind, len(payload), value) + bytes(payload)


class Instance:
    """One instance on its own connection; every frame it receives is checked."""

    def __init__(self, path, faults, name=b"py"):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
        self.sock.connect(path)
        self.faults, self.name = faults, name.decode()
        self.next_id = 1
        self.instance_id = 0
        self.frames = []
        self.times = []  # when each frame arrived (monotonic seconds)
        self.closed = False
        self.replies_ok = set()
        probe = self.send_packet([("probe", True)])
        if not self.wait(lambda: probe in self.replies_ok):
            faults.append("the probe was not answered ok")

    def send_packet(self, entries):
        ident = self.next_id
        self.next_id += 1
        self.sock.send(encode_packet(2, ident, entries))
        return ident

    def send(self, *frames):
        self.send_packet([("f", b"".join(frames))])

    def pump(self, timeout):
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return False
        try:
            data = self.sock.recv(8192)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return True
        kind, ident, entries = decode_packet(data)
        if kind == 3:
            if entries.get("ok") is True:
                self.replies_ok.add(ident)
            return True
        if kind == 2:
            try:
                self.sock.send(encode_packet(3, ident, []))
            except OSError:
                self.closed = True
        f = entries.get("f")
        if f is not None:
            if len(f) > 75:
                self.faults.append("%s: a message of %d bytes, not one frame" % (self.name, len(f)))
            if self.instance_id == 0 and len(f) >= 16 and f[2] == 2:
                self.instance_id = struct.unpack_from("<I", f, 4)[0]
            fault = check_to_instance(bytes(f), self.instance_id)
            if fault:
                self.faults.append("%s: %s (%s)" % (self.name, fault, bytes(f).hex()))
            self.frames.append(bytes(f))
            self.times.append(time.monotonic())
        return True

    def wait(self, condition, timeout=20.0):
        end = time.monotonic() + timeout
        while not condition():
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.pump(min(left, 0.2))
        return True

    def of_type(self, kind):
        return [f for f in self.frames if f[2] == kind]

    def target(self):
        targets = self.of_type(7)
        return targets[-1][8] if targets else None

    def register(self, wants=0, features=15):
        payload = struct.pack("<IIB", os.getpid(), features, wants) + self.name.encode()[:31].ljust(31, b"\0") + b"\0"
        self.send(frame(1, 0, payload))
        if not self.wait(lambda: self.instance_id != 0):
            self.faults.append("%s: no L_REGISTERED" % self.name)


def expect(faults, condition, text):
    if not condition:
        faults.append(text)


def scenario(path, faults, child_beside):
    a = Instance(path, faults, b"instance A")
    a.register()
    expect(faults, a.wait(lambda: a.target() == 1), "a lone instance is not driven at once")
    expect(faults, a.wait(lambda: len(a.of_type(9)) >= 1), "no L_STATUS after the registration")
    status = a.of_type(9)[-1]
    expect(faults, status[11] == 1, "the status of a lone instance does not say it is driven")
    if child_beside:
        expect(faults, not status[10] & 0x40, "a link child of this build runs, yet the status says none can")
    else:
        expect(faults, status[10] & 0x40, "no link child beside this helper, yet the status does not say so")
    expect(faults, a.wait(lambda: len(a.of_type(16)) == 1), "a new instance got no knob list")

    b = Instance(path, faults, b"instance B")
    b.register()
    expect(faults, a.wait(lambda: a.target() == 0) and b.wait(lambda: b.target() == 0), "two instances: one is driven before any asked")
    expect(faults, b.wait(lambda: b.of_type(9) and b.of_type(9)[-1][11] == 2), "the status with two instances does not say none is driven")

    a.send(frame(8, a.instance_id, b"\x01"))
    expect(faults, a.wait(lambda: a.target() == 1), "A asked and is not driven")
    b.send(frame(8, b.instance_id, b"\x01"))
    expect(faults, b.wait(lambda: b.target() == 1) and a.wait(lambda: a.target() == 0), "B asked after A and did not take the knob")
    b.send(frame(8, b.instance_id, b"\x00"))
    expect(faults, b.wait(lambda: b.target() == 0), "the driven instance released and is still driven")
    expect(faults, a.target() == 0, "a release gave the knob to another instance")

    # Two list requests in one message before the loop serves them: one list.
    rows = len(a.of_type(16))
    a.send(frame(19, a.instance_id), frame(19, a.instance_id))
    expect(faults, a.wait(lambda: len(a.of_type(16)) == rows + 1), "no knob list after L_LIST_AGAIN")
    a.send(frame(19, a.instance_id))
    expect(faults, a.wait(lambda: len(a.of_type(16)) == rows + 2), "no knob list after the second request")
    a.wait(lambda: False, 0.5)
    expect(faults, len(a.of_type(16)) == rows + 2, "two requests in one message gave two lists")

    # Snapshots: slot 3 selected with only slots 0-2 filled breaks the rule.
    good = Instance(path, faults, b"instance C")
    good.register()
    good.send(frame(12, good.instance_id, struct.pack("<HBB4x", 0, 255, 10)))
    bad = Instance(path, faults, b"instance D")
    bad.register()
    bad.send(frame(12, bad.instance_id, struct.pack("<HBB4x", 0x0007, 3, 10)))
    expect(faults, bad.wait(lambda: bad.closed), "L_SNAPSHOTS with slot 3 and mask 0x0007 did not close the connection")
    good.send(frame(19, good.instance_id))
    expect(faults, good.wait(lambda: len(good.of_type(16)) >= 2) and not good.closed, "an acceptable L_SNAPSHOTS closed the connection")

    # A frame of a type without a rule is skipped whole, the next one is read.
    unknown = struct.pack("<BBBBI", 0x4B, 1, 25, 10, 0) + bytes(10)
    rows = len(a.of_type(16))
    a.send(unknown + frame(19, a.instance_id))
    expect(faults, a.wait(lambda: len(a.of_type(16)) == rows + 1) and not a.closed, "the frame after a type-25 frame was not read")

    # L_UNREGISTER of B leaves A and C; C unregisters: the lone A is driven again only
    # when the last granted instance (B) is gone.
    for inst in (b, good):
        inst.send(frame(3, inst.instance_id))
        expect(faults, inst.wait(lambda: inst.closed), "L_UNREGISTER did not close the connection")
    expect(faults, a.wait(lambda: a.target() == 1), "the lone instance left is not driven again")


def check_child_orders(path):
    """Checks a file of the frames a link child was sent, one in hex a line."""
    faults = 0
    with open(path) as lines:
        for number, line in enumerate(lines, 1):
            line = line.strip()
            if line:
                fault = check_to_child(bytes.fromhex(line))
                if fault:
                    faults += 1
                    print("order %d (%s): %s" % (number, line, fault))
    return 1 if faults else 0


def check_length_table(path):
    """Checks lines "type length 0|1" (another implementation's length rule) against ours."""
    faults = 0
    with open(path) as lines:
        for line in lines:
            if line.strip():
                kind, length, valid = (int(x) for x in line.split())
                if length_ok(kind, length) != (valid == 1):
                    faults += 1
                    print("type %d with %d bytes: %s there, %s here" % (kind, length, bool(valid), length_ok(kind, length)))
    return 1 if faults else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child-orders":
        return check_child_orders(sys.argv[2])
    if len(sys.argv) == 3 and sys.argv[1] == "--length-table":
        return check_length_table(sys.argv[2])
    tilmet = sys.argv[1]
    faults = []
    with TilmetScratchHome(tilmet) as home:
        home.start()
        if not home.wait_service():
            print("Tilmet did not serve %s" % home.service)
            return 1
        mode = os.stat(home.service).st_mode & 0o777
        expect(faults, mode == 0o600, "the socket's mode is %o, not 600" % mode)
        scenario(home.service, faults, os.path.exists(os.path.join(os.path.dirname(tilmet), "Orskel")))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
