#!/usr/bin/python3
"""Simulated knobs (simulated_knob.py) on USB through the real Tilmet, for a test in
another language: starts TILMET (a copy with the simulated link child beside it as its
"Orskel") in the home and XDG folders this program was given, waits until the helper
admits its link child, prints "ready", then takes commands on standard input, one a
line, and answers each with one line:

  adopt N                    knob N (its own device id) on USB link 10+N: HELLO, SECRET,
                             AUTH, its check of AUTHOK and its first STATE (it took
                             over as the chosen knob) -> "adopted" or "failed <why>"
  input N FIRST SECOND WORD  an INPUT of knob N -> "sent <its sequence>"
  sync N                     a PING of knob N answered by the helper's PONG, so that
                             everything knob N sent before was handled -> "synced"

Between commands the knobs' links are served (the helper's PINGs answered). At the end
of the input the helper is stopped; the exit status is 1 when a knob dropped a frame
from the helper or a frame failed the second codec.

  simulated_usb_knobs.py TILMET PROOFS_MODULE_DIR SUPPORT_DIR
"""
import os
import select
import sys

sys.path.insert(0, sys.argv[3] if len(sys.argv) > 3 else os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else ".")

import knob_session_proofs as proofs  # noqa: E402  (generated from the helper's header)
import simulated_knob as sim  # noqa: E402
from tilmet_scratch_home import TilmetScratchHome  # noqa: E402

USB = 3


def device(n):
    return bytes([0xAB, 0, 0xCD, 0, 0, 0, n, n])


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def adopt(control, knobs, n):
    knob = sim.SimulatedKnob(device(n), proofs)
    carrier = sim.SimulatedCarrier(control, USB, 10 + n, knob)
    carrier.up()
    knobs[n] = (knob, carrier)
    knob.hello()
    if not carrier.exchange_until(lambda: knob.welcome_result is not None) or knob.welcome_result != 0:
        return "failed WELCOME %r" % knob.welcome_result
    knob.secret()
    knob.auth()
    if not carrier.exchange_until(lambda: knob.authok_verified is not None) or not knob.authok_verified:
        return "failed AUTHOK %r" % knob.authok_verified
    # The just-paired knob takes over; its first STATE shows that USB settled as its
    # transport, from when on its turns count.
    if not carrier.exchange_until(lambda: knob.of_type(sim.STATE), 10):
        return "failed no STATE"
    return "adopted"


def run(control):
    knobs = {}
    answer("ready")
    while True:
        for _, carrier in knobs.values():
            carrier.flush()
            carrier.deliver()
        ready, _, _ = select.select([sys.stdin], [], [], 0.02)
        if not ready:
            control.pump(0.02)
            continue
        line = sys.stdin.readline()
        if not line:
            return all(k.reader.counters == {"crc": 0, "seq": 0, "dir": 0, "other": 0} for k, _ in knobs.values())
        words = line.split()
        if words[:1] == ["adopt"]:
            answer(adopt(control, knobs, int(words[1])))
        elif words[:1] == ["input"] and int(words[1]) in knobs:
            knob, carrier = knobs[int(words[1])]
            frame = knob.input(int(words[2]), int(words[3]), int(words[4]))
            carrier.flush()
            answer("sent %d" % (frame[6] | (frame[7] << 8)))
        elif words[:1] == ["sync"] and int(words[1]) in knobs:
            knob, carrier = knobs[int(words[1])]
            pongs = len(knob.of_type(sim.PONG))
            knob.ping(0x5EC0)
            answer("synced" if carrier.exchange_until(lambda: len(knob.of_type(sim.PONG)) > pongs) else "failed no PONG")
        else:
            answer("failed unknown command %r" % line.strip())


def main():
    with TilmetScratchHome(sys.argv[1], link_child_control=True, callers_home=True) as home:
        control = home.admitted_link_child()
        if control is None:
            answer("failed the link child was never admitted")
            return 1
        return 0 if run(control) else 1


if __name__ == "__main__":
    sys.exit(main())
