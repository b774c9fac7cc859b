#!/usr/bin/python3
"""A Wi-Fi knob paired by a code typed at a person's pace, through the real Tilmet and the
real Orskel: the same network namespace, simulated knob and multicast DNS responder as
knob_orskel_end_to_end.py. In each case the person clicks Pair with the box empty, Orskel
dials the knob offering pairing and it says HELLO; the person then reads the code off
the knob and types it late, after the host has given up the knob's first link for want
of a code, or after a wrong code was spent on a first try. The knob must be dialled again
and pair: the instance is told the exchange started and the knob was adopted (4, 1),
(0, 1), never "Knob not found" (3, 0); pairing.dat holds the knob.

  knob_late_code_end_to_end.py TILMET PROOFS_MODULE_DIR SUPPORT_DIR
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "..", "..", "support"))
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else ".")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import knob_orskel_end_to_end as road  # noqa: E402  (its network namespace, knob side and helpers)
import knob_local_peer as peer  # noqa: E402
import knob_session_proofs as proofs  # noqa: E402
import simulated_knob as sim  # noqa: E402
from knob_websocket_side import WebSocketKnob  # noqa: E402
from tilmet_scratch_home import TilmetScratchHome  # noqa: E402

expect, pair_states, open_window = road.expect, road.pair_states, road.open_window
NOT_BOUND = sim.CAN_UPDATE | sim.LISTS_HOSTS
NO_CODE = 0xFFFF

# (case, seconds after the knob was seen that the code is typed, a wrong code tried first).
# The code typed a minute late is the jalv road's (run_tilmet_knob_test.sh), after a wrong
# code, with the plug-in's level measured on every turn that follows.
CASES = [
    ("typed 10 s after the knob was seen", 10, False),
    ("typed 10 s after a wrong code was spent", 10, True),
]


class Knob:
    """The knob as it behaves on the network: it says HELLO on every link Orskel opens to
    it, and is served (with the instance) while the test waits."""

    def __init__(self, knob, side, instance):
        self.knob, self.side, self.instance = knob, side, instance
        self.link = None
        self.links = 0

    def serve(self, condition, timeout):
        def step():
            conn = self.side.conn
            if conn is not None and conn is not self.link:
                self.link, self.links = conn, self.links + 1
                self.knob.hello(flags=NOT_BOUND)
            return condition()
        return self.side.until(step, timeout, self.instance)


def late_code(home, knob, side, name, delay, wrong_first):
    instance = peer.Instance(home.service, road.faults, b"late")
    instance.register()
    expect(instance.wait(lambda: instance.of_type(16), 10), "%s: no knob list" % name)
    person = Knob(knob, side, instance)
    open_window(instance, NO_CODE)  # the Pair click with an empty box
    if not expect(person.serve(lambda: knob.welcome_result is not None, 60), "%s: the knob offering pairing was not welcomed" % name):
        return
    seen = time.monotonic()
    expect(knob.welcome_result == 0, "%s: WELCOME %r, not accept" % (name, knob.welcome_result))
    if wrong_first:
        knob.exchange.code, knob.exchange.fault = 1111, "wrong-code"
        open_window(instance, 1111)
        person.serve(lambda: (2, 0) in pair_states(instance), 30)
        expect(pair_states(instance)[-2:] == [(4, 1), (2, 0)], "%s: the wrong code: told %r" % (name, pair_states(instance)))
        knob.exchange.fault, knob.exchange.failed = None, None

    # The person reads the code off the knob meanwhile.
    person.serve(lambda: False, max(0.0, seen + delay - time.monotonic()))
    told = len(pair_states(instance))
    code = 4377
    knob.exchange.code = code
    open_window(instance, code)
    person.serve(lambda: knob.exchange.sealed or knob.exchange.failed is not None or (3, 0) in pair_states(instance), 30)
    expect((3, 0) not in pair_states(instance),
           "%s: \"Knob not found\" for a knob on the network (%d links): %r" % (name, person.links, pair_states(instance)))
    if not expect(knob.exchange.sealed and knob.exchange.failed is None, "%s: no code exchange: %s" % (name, knob.exchange.failed)):
        return
    knob.auth()
    expect(person.serve(lambda: knob.authok_verified is not None, 20) and knob.authok_verified,
           "%s: the knob could not verify AUTHOK" % name)
    person.serve(lambda: road.DEVICE.hex() in home.pairing_text(), 10)
    expect(road.DEVICE.hex() in home.pairing_text(), "%s: pairing.dat does not hold the knob" % name)
    instance.wait(lambda: len(pair_states(instance)) >= told + 2, 10)
    expect(pair_states(instance)[told:] == [(4, 1), (0, 1)], "%s: the typed code: told %r" % (name, pair_states(instance)[told:]))


def main():
    again = road.in_own_network()
    if again is not None:
        return again
    tilmet = sys.argv[1]
    for name, delay, wrong_first in CASES:
        before = len(road.faults)
        knob = sim.SimulatedKnob(road.DEVICE, proofs)
        side = WebSocketKnob(knob, road.KNOB_ADDRESS)
        responder = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(sim.__file__), "knob_mdns_responder.py"),
                                      road.KNOB_ADDRESS, str(side.port), road.INSTANCE_NAME, "pairing=1"],
                                     stdout=subprocess.PIPE, text=True)
        expect(responder.stdout.readline().strip() == "ready", "the multicast DNS responder did not start")
        with TilmetScratchHome(tilmet, no_system_bus=True, keep_stderr=True, stop_timeout=30) as home:
            try:
                home.start()
                if expect(home.wait_service(), "Tilmet's service socket never appeared"):
                    late_code(home, knob, side, name, delay, wrong_first)
            except Exception as error:
                expect(False, "%s: stopped: %s: %s" % (name, type(error).__name__, error))
            finally:
                if len(road.faults) > before:
                    print("the helper's events log:\n" + home.events_log(), flush=True)
                home.stop()
                responder.kill()
                responder.wait()
        print("%s: %s" % (name, "ok" if len(road.faults) == before else "FAILED"), flush=True)
    return 1 if road.faults else 0


if __name__ == "__main__":
    sys.exit(main())
