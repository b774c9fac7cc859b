#!/usr/bin/python3
"""Writes the knob helper's store files (pairing.dat in every list version, host_id.dat)
for one machine identity, each as its own file in OUTDIR, named after the case.

  make_knob_store_fixtures.py OUTDIR IDENTITY

Each file is one content line, "\\n", the MAC, "\\n" (or a variant of that form where the
case is about the form). The MAC is computed here with Python's own hmac module (HKDF
of RFC 5869 written out below), independently of the helper's code.
"""

import hashlib
import hmac
import os
import sys

SALT = b"KnobStore1"
PAIRING_INFO = b"RezovErizo pairing v1"
HOST_INFO = b"RezovErizo host-id 1"


def hkdf_sha256(ikm, salt, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def mac(identity, content, info):
    key = hkdf_sha256(identity.encode("utf-8"), SALT, info, 32)
    return hmac.new(key, content.encode("utf-8"), hashlib.sha256).hexdigest()


def knob_id(n):
    return "%016x" % (0xAB00CD0000000000 + n * 0x0101)


def knob_key(n):
    return ("%02x" % (n + 1)) * 32


def record(version, n, address="-", bonded="0", arms="0", paired=1700000000000, carrier=2, seen=None):
    seen = paired + n if seen is None else seen
    tokens = [knob_id(n), knob_key(n), str(paired + n), str(carrier)]
    if version >= 4:
        tokens.append(str(seen))
    if version >= 5:
        tokens += [address, bonded]
    if version >= 6:
        tokens.append(arms)
    return " ".join(tokens)


def listing(version, records, active="0" * 16, count=None):
    count = str(len(records)) if count is None else count
    return " ".join(["k%d" % version, active, count] + records)


def cases():
    k6 = [record(6, 1, "a1b2c3d4e5f60", "1", "2", carrier=2), record(6, 2, carrier=1)]
    ten = [record(6, n) for n in range(1, 11)]
    eleven = [record(6, n) for n in range(1, 12)]
    upper = record(6, 11).upper()
    yield "k6_two", listing(6, k6, active=knob_id(1)), None
    yield "k5_one", listing(5, [record(5, 4, "0a0b0c0d0e0f0", "1")]), None
    yield "k4_one", listing(4, [record(4, 5, seen=1700000009999)]), None
    yield "k3_one", listing(3, [record(3, 6, carrier=3)], active=knob_id(6)), None
    yield "k2", " ".join(["k2", knob_id(7), knob_key(7), "1700000000007", "1"]), None
    yield "k6_empty", listing(6, []), None
    yield "k6_ten", listing(6, ten), None
    yield "k6_eleven", listing(6, eleven), None
    yield "k6_count_011", listing(6, eleven, count="011"), None
    yield "k6_count_01", listing(6, [record(6, 1)], count="01"), None
    yield "k6_upper_hex", "k6 " + knob_id(11).upper() + " 1 " + upper, None
    yield "k6_mac_spaces", listing(6, k6), "spaces"
    yield "k6_crlf", listing(6, k6), "crlf"
    yield "k6_trailing_space", listing(6, k6) + " ", None
    yield "k6_active_unknown", listing(6, k6, active=knob_id(9)), None
    yield "k6_zero_id", listing(6, [record(6, 1).replace(knob_id(1), "0" * 16)]), None
    yield "k6_same_id_twice", listing(6, [record(6, 1), record(6, 1)]), None
    yield "k6_zero_address", listing(6, [record(6, 1, "0000000000000")]), None
    yield "k6_random_address_type", listing(6, [record(6, 1, "a1b2c3d4e5f61")]), None
    yield "k6_carrier_4", listing(6, [record(6, 1, carrier=4)]), None
    yield "k6_signed_time", listing(6, [record(6, 1).replace("1700000000001", "-1700000000001", 1)]), None
    yield "k6_time_too_big", listing(6, [record(6, 1).replace("1700000000001", "9223372036854775808", 1)]), None
    yield "k6_time_largest", listing(6, [record(6, 1).replace("1700000000001", "9223372036854775807", 1)]), None
    yield "k7_newer", listing(7, [record(6, 1) + " 0"]), None
    yield "k6_changed_byte", listing(6, k6, active=knob_id(1)), "changed"
    yield "k6_three_lines", listing(6, k6), "three"


def main(argv):
    out, identity = argv[1], argv[2]
    os.makedirs(out, exist_ok=True)
    for name, content, form in cases():
        tag = mac(identity, content, PAIRING_INFO)
        if form == "spaces":
            text = content + "\n   " + tag + "  \n\n \n"
        elif form == "crlf":
            text = content + "\r\n" + tag + "\r\n"
        elif form == "changed":
            text = content[:-1] + ("1" if content[-1] != "1" else "2") + "\n" + tag + "\n"
        elif form == "three":
            text = content + "\n" + tag + "\n" + tag + "\n"
        else:
            text = content + "\n" + tag + "\n"
        with open(os.path.join(out, name + ".dat"), "w", newline="") as f:
            f.write(text)
    for name, content in (("host_id", "h1 " + "0123456789abcdef" * 2), ("host_id_upper", "h1 " + "0123456789ABCDEF" * 2),
                          ("host_id_short", "h1 " + "0123456789abcdef")):
        with open(os.path.join(out, name + ".dat"), "w", newline="") as f:
            f.write(content + "\n" + mac(identity, content, HOST_INFO) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
