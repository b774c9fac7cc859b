#!/usr/bin/python3
"""A Bluetooth LE knob paired and turned through the real Tilmet and the real Orskel: a
test copy of Tilmet with the built Orskel beside it, a private message bus standing as the
system bus, and on it the stand-in of BlueZ (tests/support/bluez_standin.py) with the
simulated knob (tests/support/simulated_knob.py) behind its characteristics.

  knob_ble_end_to_end.py TILMET PROOFS_MODULE_DIR SUPPORT_DIR

An instance registers and opens the radio pairing window with no code (a Bluetooth
pairing); Orskel's Bluetooth carrier starts, finds the knob on the adapter, connects and
sets it up. The knob's HELLO is welcomed, its SECRET taken with the window's consent, its
AUTH answered with an AUTHOK that proves the key; pairing.dat holds the knob on
Bluetooth; once it has the instance's STATE, its turn reaches the instance as
L_KNOB_INPUT. The window closed, the remembered knob connects again after the stand-in
drops it and authenticates with its key.
"""
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "..", "..", "support"))
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else ".")

import knob_local_peer as peer  # noqa: E402
from tilmet_scratch_home import TilmetScratchHome  # noqa: E402

DEVICE = bytes([0xAB, 0, 0xCD, 0x01, 0x02, 0x03, 0, 7])
faults = []
STARTED = time.monotonic()


def expect(condition, text):
    if not condition:
        faults.append(text)
        print("%.1f s: %s" % (time.monotonic() - STARTED, text), flush=True)
    return condition


class StandIn:
    """The BlueZ stand-in with the knob, driven line by line."""

    def __init__(self, address, folder, support, proofs):
        self.ready = os.path.join(folder, "bluez.ready")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(support, "bluez_standin.py"), address, self.ready,
             os.path.join(folder, "writes.txt"), "knob=" + DEVICE.hex(), "support=" + support, "proofs=" + proofs],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def started(self, timeout=30.0):
        end = time.monotonic() + timeout
        while not os.path.exists(self.ready) and time.monotonic() < end and self.process.poll() is None:
            time.sleep(0.05)
        return os.path.exists(self.ready)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def state(self):
        words = self.ask("state").split()
        return {"welcome": words[1], "authok": words[3], "states": int(words[5])}

    def stop(self):
        self.process.stdin.close()
        self.process.wait(10)


def until(condition, instance, timeout=30.0):
    end = time.monotonic() + timeout
    while not condition() and time.monotonic() < end:
        instance.pump(0.05)
    return condition()


def turns(instance):
    return [f[8:] for f in instance.frames if f[2] == 5]


def scenario(home, knob):
    instance = peer.Instance(home.service, faults, b"bluetooth")
    instance.register()
    # The radio pairing window with no code: a knob may pair over Bluetooth.
    instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 1, 0, 0xFFFF)))
    if not expect(until(lambda: bool(home.log_mark(r"ble link \d+ up")), instance, 60), "Orskel's Bluetooth carrier brought no link up"):
        print(home.events_log(), flush=True)
        return

    expect(knob.ask("hello") == "ok", "the stand-in did not take the HELLO")
    if not expect(until(lambda: knob.state()["welcome"] == "0", instance), "the knob was not welcomed: %r" % knob.state()):
        return
    knob.ask("secret")
    knob.ask("auth")
    if not expect(until(lambda: knob.state()["authok"] == "True", instance), "no AUTHOK proving the key: %r" % knob.state()):
        return
    expect(until(lambda: DEVICE.hex() in home.pairing_text(), instance), "pairing.dat does not hold the knob")

    expect(until(lambda: knob.state()["states"] > 0, instance), "the knob was sent no STATE")
    before = len(turns(instance))
    knob.ask("input 5")
    expect(until(lambda: len(turns(instance)) > before, instance), "the knob's turn did not reach the instance")
    if len(turns(instance)) > before:
        print("the Bluetooth knob's turn reached the instance: %s" % turns(instance)[-1].hex(), flush=True)

    # The window closed, the link drops: the remembered knob is connected again, welcomed
    # and proves its key.
    instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 0, 0, 0xFFFF)))
    ups = home.log_mark(r"ble link \d+ up")
    knob.ask("drop")
    if not expect(until(lambda: home.logged_since(r"ble link \d+ up", ups), instance, 60),
                  "the remembered knob was not connected again"):
        print(home.events_log(), flush=True)
        return
    knob.ask("hello")
    expect(until(lambda: knob.state()["welcome"] == "0", instance), "the remembered knob was not welcomed: %r" % knob.state())
    knob.ask("auth")
    expect(until(lambda: knob.state()["authok"] == "True", instance), "the remembered knob could not authenticate: %r" % knob.state())


def main():
    tilmet = sys.argv[1]
    proofs, support = sys.argv[2], sys.argv[3]
    with TilmetScratchHome(tilmet, programs=(os.path.join(os.path.dirname(tilmet), "Orskel"),)) as home:
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=2"],
                             capture_output=True, text=True, check=True)
        address, bus_pid = bus.stdout.strip(), int(bus.stderr.strip())
        knob = None
        try:
            home.env["DBUS_SYSTEM_BUS_ADDRESS"] = address
            knob = StandIn(address, home.home, support, proofs)
            if not expect(knob.started(), "the BlueZ stand-in did not start"):
                return 1
            home.start()
            if expect(home.wait_service(), "Tilmet did not serve its channel"):
                scenario(home, knob)
        finally:
            home.stop()
            if knob is not None:
                knob.stop()
            os.kill(bus_pid, 15)
    for fault in faults:
        print("FAULT:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
