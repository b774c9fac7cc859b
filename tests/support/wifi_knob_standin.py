#!/usr/bin/python3
"""A simulated Wi-Fi knob (simulated_knob.py) a person or a script can run beside the real
Tilmet and Orskel: its WebSocket server on ADDRESS, announced as offering pairing by the
multicast DNS responder (knob_mdns_responder.py), showing a four-digit Pair Code as the
knob's screen does. It prints "shows code NNNN" once it listens; when Orskel dials it, it
says HELLO as an unpaired knob, runs the code exchange with the code it shows, proves the
key it sealed with AUTH and checks AUTHOK ("paired"); its first STATE shows that the
helper made it the chosen knob ("driving"). A later link (the Orskel of a helper started
again) finds it bound: HELLO, AUTH once welcomed, and again "paired" and "driving". Then
it takes commands on standard input, one a line, each answered with one line:

  turn DELTA     an INPUT turning by DELTA steps of 0.01 dB -> "turned DELTA"
  burst N DELTA  N INPUTs of DELTA steps sent together -> "turned <their sum>"
  flood N DELTA  N INPUTs of DELTA and -DELTA by turns, sent together -> "turned <their sum>"

Meanwhile its link is served (the helper's PINGs answered, its own PINGs sent). Each link
Orskel opens prints "dialled", each end "link ended". A failed exchange (a wrong code)
prints "failed <why>" and ends the link; the knob shows its code still for the next try.
The end of the input ends it.

  wifi_knob_standin.py ADDRESS PROOFS_MODULE_DIR [CODE]
"""
import os
import random
import select
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else ".")

import knob_session_proofs as proofs  # noqa: E402  (generated from the helper's header)
import simulated_knob as sim  # noqa: E402
from knob_websocket_side import WebSocketKnob  # noqa: E402

INSTANCE_NAME = "velko-knob-a1b2c3"
DEVICE = bytes([0xAB, 0, 0xCD, 0xA1, 0xB2, 0xC3, 0, 1])  # bytes 3-5 are the name's


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    address = sys.argv[1]
    code = int(sys.argv[3]) if len(sys.argv) > 3 else random.randint(1000, 9999)
    knob = sim.SimulatedKnob(DEVICE, proofs)
    knob.exchange.code = code
    side = WebSocketKnob(knob, address)
    responder = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "knob_mdns_responder.py"),
                                  address, str(side.port), INSTANCE_NAME, "pairing=1"], stdout=subprocess.PIPE, text=True)
    try:
        if responder.stdout.readline().strip() != "ready":
            say("failed the multicast DNS responder did not start")
            return 1
        say("shows code %04d" % code)
        session = sim.KnobSession(knob, by_code=True)
        link = None
        while True:
            side.pump()
            # Every link Orskel opens is a new session: once paired, the knob holds the
            # host's key and proves it as soon as it is welcomed (a helper started again).
            if side.conn is not None and side.conn is not link:
                if session.paired:
                    session = sim.KnobSession(knob, by_code=False)
                link = side.conn
                say("dialled")
                session.begin()
            elif link is not None and side.conn is None:
                link = None
                say("link ended")
            try:
                for line in session.step():
                    say(line)
            except sim.KnobSessionFailed as failure:
                # A wrong code: the knob shows its code still, for the next try.
                say("failed %s" % failure)
                knob.exchange.failed = None
                if side.conn is not None:
                    side.drop()
                    link = None
                continue
            if not session.driving:
                continue
            ready, _, _ = select.select([sys.stdin], [], [], 0)
            if not ready:
                continue
            line = sys.stdin.readline()
            if not line:
                return 0
            say(sim.turn_answer(knob, line))
    finally:
        responder.kill()
        responder.wait()


if __name__ == "__main__":
    sys.exit(main())
