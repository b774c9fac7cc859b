#!/usr/bin/python3
"""Writes a Python module with the fixed bytes of the knob's proofs, read from the
helper's header, so that the simulated knob proves with the very constants the helper
checks (and a changed header changes both sides).

  make_knob_proof_module.py HEADER OUT.py

Every line of the form "inline constexpr uint8_t name[] = { 0x.., ... };" becomes
"name = bytes([...])"; a header without the wanted constants is an error.
"""
import re
import sys

LINE = re.compile(r"^\s*inline\s+constexpr\s+uint8_t\s+(\w+)\s*\[\s*\]\s*=\s*\{([^}]*)\}\s*;")
WANTED = ("proofTag", "knobRole", "hostRole", "btAddressLabel", "exchangeTranscriptTag", "sealTag", "exchangeLabel")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    found = {}
    with open(argv[1], encoding="utf-8") as header:
        for line in header:
            match = LINE.match(line)
            if match:
                found[match.group(1)] = [int(v.strip(), 0) for v in match.group(2).split(",") if v.strip()]
    missing = [name for name in WANTED if name not in found]
    if missing:
        sys.stderr.write("%s: no %s\n" % (argv[1], ", ".join(missing)))
        return 1
    with open(argv[2], "w", encoding="utf-8") as out:
        out.write("# Generated from %s; do not edit.\n" % argv[1].split("/")[-1])
        for name in WANTED:
            out.write("%s = bytes([%s])\n" % (name, ", ".join("0x%02x" % v for v in found[name])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
