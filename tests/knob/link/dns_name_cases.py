#!/usr/bin/python3
"""Writes DNS messages with compressed names, built and read back by dnspython, as lines
of "hex-message offset name next-offset" for the name reader's cross-check. The names
use letters, digits, "-" and "_" only, so that dnspython's text form needs no escapes."""
import io
import random
import sys

import dns.name

ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"


def random_label(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 63)))


def random_name(rng, earlier):
    # Share a tail with an earlier name often, so that compression makes pointers.
    if earlier and rng.random() < 0.7:
        base = list(rng.choice(earlier).labels[:-1])
        tail = base[rng.randint(0, len(base)):]
        labels = [label.encode() for label in (random_label(rng) for _ in range(rng.randint(0, 3)))] + tail
    else:
        labels = [random_label(rng).encode() for _ in range(rng.randint(1, 4))]
    while sum(len(label) + 1 for label in labels) + 1 > 200:
        labels.pop(0)
    if not labels:
        labels = [b"knob"]
    return dns.name.Name(labels + [b""])


def main():
    rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
    for _ in range(60):
        out = io.BytesIO()
        out.write(bytes(rng.randint(0, 255) for _ in range(12)))  # a header's worth of bytes
        compress = {}
        offsets = []
        names = []
        for _ in range(rng.randint(1, 8)):
            offsets.append(out.tell())
            name = random_name(rng, names)
            names.append(name)
            name.to_wire(out, compress)
            out.write(bytes(rng.randint(0, 255) for _ in range(rng.randint(0, 6))))
        message = out.getvalue()
        for offset in offsets:
            name, used = dns.name.from_wire(message, offset)
            print(message.hex(), offset, name.to_text(omit_final_dot=True), offset + used)


if __name__ == "__main__":
    main()
