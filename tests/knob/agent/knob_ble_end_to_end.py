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

A knob that pairs by passkey and runs its sessions by itself (HELLO, its key, AUTH): in
the window, Orskel's secure read makes BlueZ bond, the person typing the knob's passkey
into the desktop's pairing agent; the link comes up with the fresh bond as its fact
(L_BLE_BOND 2), so that pairing.dat records the knob as bonded once it authenticates; it
is turned, tells its Bluetooth address, and once the instance forgets it Orskel has
BlueZ remove the device (Adapter1.RemoveDevice). A wrong passkey typed makes no bond and
no link.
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

    def __init__(self, address, folder, support, proofs, options=()):
        self.ready = os.path.join(folder, "bluez.ready")
        self.orders = os.path.join(folder, "bluez_orders.log")
        self.told = []
        self.errors = os.path.join(folder, "bluez.err")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(support, "bluez_standin.py"), address, self.ready,
             os.path.join(folder, "writes.txt"), "knob=" + DEVICE.hex(), "support=" + support, "proofs=" + proofs,
             "log=" + self.orders, *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(self.errors, "w"), text=True)

    def started(self, timeout=30.0):
        end = time.monotonic() + timeout
        while not os.path.exists(self.ready) and time.monotonic() < end and self.process.poll() is None:
            time.sleep(0.05)
        return os.path.exists(self.ready)

    def ask(self, line):
        """The answer to one command; what a knob running its own session told on the
        way ("paired", "driving", "failed ...") goes to `told`."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        while True:
            answer = self.process.stdout.readline().strip()
            if answer not in ("paired", "driving") and not answer.startswith("failed "):
                return answer
            self.told.append(answer)

    def has_told(self, line):
        self.ask("state")
        return line in self.told

    def orders_text(self):
        try:
            with open(self.orders) as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def state(self):
        words = self.ask("state").split()
        return {"welcome": words[1], "authok": words[3], "states": int(words[5])}

    def stop(self):
        """Ends the stand-in; what it printed to its standard error (a traceback of a
        handler or a timer, which the bus swallows) is a fault."""
        self.process.stdin.close()
        self.process.wait(10)
        with open(self.errors) as errors:
            printed = errors.read()
        expect(not printed.strip(), "the BlueZ stand-in printed errors:\n" + printed)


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


PASSKEY = "482915"


def open_window(instance):
    """The radio pairing window with no code, as the user's Pair click opens it."""
    instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 1, 0, 0xFFFF)))


def passkey_scenario(home, knob):
    """A knob that bonds by passkey pairs, is recorded as bonded, turns, and is unpaired
    in BlueZ when the instance forgets it."""
    instance = peer.Instance(home.service, faults, b"bluetooth")
    instance.register()
    open_window(instance)
    if not expect(until(lambda: bool(home.log_mark(r"ble link \d+ up")), instance, 60),
                  "no link came up for the knob bonded by its passkey: %r" % knob.orders_text()):
        print(home.events_log(), flush=True)
        return
    expect("paired" in knob.orders_text(), "BlueZ made no bond: %r" % knob.orders_text())
    # The knob says HELLO, is welcomed, gives its key and proves it by itself.
    if not expect(until(lambda: knob.has_told("paired"), instance),
                  "the knob bonded by its passkey did not pair: %r, told %r" % (knob.state(), knob.told)):
        print(home.events_log(), flush=True)
        return
    expect(until(lambda: DEVICE.hex() in home.pairing_text(), instance), "pairing.dat does not hold the knob")
    expect(until(lambda: knob.has_told("driving"), instance), "the knob was sent no STATE: told %r" % knob.told)
    before = len(turns(instance))
    knob.ask("input -7")
    expect(until(lambda: len(turns(instance)) > before, instance), "the bonded knob's turn did not reach the instance")

    knob.ask("bt-address")
    # The address (public, type 0) and the bond the link's fact told of.
    expect(until(lambda: "aabbccddeeff0 1 " in home.pairing_text(), instance),
           "pairing.dat does not hold the knob's Bluetooth address and bond: %r" % home.pairing_text())
    instance.send(peer.frame(18, instance.instance_id, DEVICE))  # L_KNOB_FORGET_ID
    expect(until(lambda: "removed /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" in knob.orders_text(), instance),
           "forgetting the knob did not remove it from BlueZ: %r" % knob.orders_text())
    expect(until(lambda: DEVICE.hex() not in home.pairing_text(), instance), "pairing.dat still holds the forgotten knob")


def wrong_passkey_scenario(home, knob):
    """A wrong passkey typed: no bond; the carrier holds the knob as unpaired, with no link."""
    instance = peer.Instance(home.service, faults, b"bluetooth")
    instance.register()
    open_window(instance)
    expect(until(lambda: "pair refused" in knob.orders_text(), instance, 60),
           "the read of the knob's secure characteristic asked for no bond: %r" % knob.orders_text())
    expect(until(lambda: bool(home.log_mark(r"ble status unpaired")), instance),
           "the carrier's word is not 'unpaired' after the refused bond: %s" % home.events_log())
    expect(not home.log_mark(r"ble link \d+ up"), "a knob that made no bond got a link")


def run(tilmet, proofs, support, scenario_of, options=()):
    with TilmetScratchHome(tilmet, programs=(os.path.join(os.path.dirname(tilmet), "Orskel"),)) as home:
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=2"],
                             capture_output=True, text=True, check=True)
        address, bus_pid = bus.stdout.strip(), int(bus.stderr.strip())
        knob = None
        try:
            home.env["DBUS_SYSTEM_BUS_ADDRESS"] = address
            knob = StandIn(address, home.home, support, proofs, options)
            if not expect(knob.started(), "the BlueZ stand-in did not start"):
                return
            home.start()
            if expect(home.wait_service(), "Tilmet did not serve its channel"):
                scenario_of(home, knob)
        finally:
            home.stop()
            if knob is not None:
                knob.stop()
            os.kill(bus_pid, 15)


def main():
    tilmet = sys.argv[1]
    proofs, support = sys.argv[2], sys.argv[3]
    run(tilmet, proofs, support, scenario)
    bonding = ("bond=passkey", "passkey=" + PASSKEY)
    run(tilmet, proofs, support, passkey_scenario, bonding + ("typed=" + PASSKEY, "session=auto"))
    run(tilmet, proofs, support, wrong_passkey_scenario, bonding + ("typed=111111",))
    for fault in faults:
        print("FAULT:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
