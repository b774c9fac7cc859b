#!/usr/bin/python3
"""The handshake through the real Tilmet program: a test copy of Tilmet starts the
simulated link child as its "Orskel", and simulated knobs (tests/support/simulated_knob.py)
reach it over simulated USB and Bluetooth LE links and Wi-Fi links that are real TCP
streams on loopback, in a network namespace of the test's own.

  knob_sessions_end_to_end.py TILMET PROOFS_MODULE_DIR SUPPORT_DIR

Cases: an unknown knob welcomed on USB and Wi-Fi and refused "refuse-unbound" on
Bluetooth (its link closed); an unknown knob claiming to be bound refused on every
carrier; version refusals; adoption over USB with SECRET then AUTH, the knob checking
AUTHOK and pairing.dat holding the key; a remembered knob with a wrong AUTH forgotten on
USB but kept on Wi-Fi; faults injected before a HELLO; pairing by the typed code over
Wi-Fi (the code exchange), and a wrong code, a reflected REVEAL, a COMMIT out of turn, an
early seal and a bad tag each refused with the code spent; a knob that leaves after the
seal, before its AUTH, resuming with the held key and no new exchange, or spending the
code when it stays away. Every frame the knobs receive passes the second codec with no
drop counted.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "..", "..", "support"))
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else ".")

import knob_local_peer as peer  # noqa: E402
import knob_session_proofs as proofs  # noqa: E402  (generated from the helper's header)
import simulated_knob as sim  # noqa: E402
from tilmet_scratch_home import TilmetScratchHome  # noqa: E402

USB, BLE, WIFI = 3, 2, 1
faults = []


def expect(condition, text):
    if not condition:
        faults.append(text)
    return condition


class TcpCarrier(sim.SimulatedCarrier):
    """A Wi-Fi link as a real TCP byte stream on loopback: the knob listens, the link child
    connects on the test's order and relays the stream in L_WIRE_RX chunks without packet
    starts, and writes the helper's frames for the link back to the stream."""

    def __init__(self, control, carrier, link, knob):
        super().__init__(control, carrier, link, knob)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(20)
        self.conn = None

    def up(self):
        self.control.command("tcp %d %d" % (self.link, self.listener.getsockname()[1]))
        self.conn, _ = self.listener.accept()
        self.conn.setblocking(False)

    def down(self):
        self.conn.close()

    def flush(self):
        data = b"".join(self.knob.take_outbox())
        if data:
            self.conn.sendall(data)

    def deliver(self):
        self.control.take_wire_tx(self.carrier, self.link)  # the child writes these to the stream
        while True:
            try:
                data = self.conn.recv(4096)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            if not data:
                return
            self.knob.feed(data, False, self.carrier)


def link_on(control, carrier, link, knob):
    cls = TcpCarrier if carrier == WIFI else sim.SimulatedCarrier
    c = cls(control, carrier, link, knob)
    c.up()
    return c


def welcome(carrier_link, knob, **hello):
    knob.hello(**hello)
    if not carrier_link.exchange_until(lambda: knob.welcome_result is not None):
        return None
    return knob.welcome_result


def device(n):
    return bytes([0xAB, 0, 0xCD, 0, 0, 0, n, n])


def closes_sent(control, link):
    out = []
    for frame in control.got:
        if len(frame) >= 14 and frame[2] == 40 and frame[10] | (frame[11] << 8) == link:
            out.append((frame[8], frame[9], frame[12]))  # carrier, reason, hold
    return out


def check_received(knob, name):
    c = knob.reader.counters
    expect(c == {"crc": 0, "seq": 0, "dir": 0, "other": 0}, "%s: the knob dropped frames from the helper: %s" % (name, c))


def turns_received(instance):
    return [f[8:] for f in instance.frames if f[2] == 5]


def turn_reaches(instance, carrier_link, knob, first, second, word, wait=5.0):
    """One INPUT; the L_KNOB_INPUT the instance got for it (within wait s), or None."""
    before = len(turns_received(instance))
    frame = knob.input(first, second, word)
    sequence = frame[6] | (frame[7] << 8)
    end = time.monotonic() + wait
    while len(turns_received(instance)) == before and time.monotonic() < end:
        carrier_link.flush()
        instance.pump(0.05)
    got = turns_received(instance)[before:]
    return (got[0], sequence) if got else (None, sequence)


def logged(home, line, timeout=10.0):
    """Waits for a line of the events log (it keeps only the last 32 lines)."""
    return expect(home.wait_logged(line, timeout), "the events log lacks %r" % line)


def scenario(control, home):
    service = home.service
    # A knob that is welcomed and then says nothing: its handshake times out at 5 s.
    stalled = sim.SimulatedKnob(device(6), proofs)
    stalled_link = link_on(control, USB, 19, stalled)
    expect(welcome(stalled_link, stalled) == 0, "the stalled knob was not welcomed: %r" % stalled.welcome_result)
    stalled_at = time.monotonic()

    # An unknown knob on Bluetooth with no window and no fresh bond.
    b = sim.SimulatedKnob(device(2), proofs)
    ble = link_on(control, BLE, 12, b)
    expect(welcome(ble, b) == 2, "unknown knob on Bluetooth: WELCOME %r, not refuse-unbound" % b.welcome_result)
    deadline = time.monotonic() + 10
    while not closes_sent(control, 12) and time.monotonic() < deadline:
        control.pump(0.1)
    logged(home, "ble link 12 refused (refuse-unbound)")
    logged(home, "bluetooth a knob asked to be paired with no pairing window open - refused, link closed")
    expect((BLE, 7, 2) in closes_sent(control, 12), "the refused Bluetooth link was not closed with reason 7: %r" % closes_sent(control, 12))

    # The same knob on Wi-Fi is welcomed.
    w = sim.SimulatedKnob(device(2), proofs)
    wifi = link_on(control, WIFI, 21, w)
    expect(welcome(wifi, w) == 0, "unknown knob on Wi-Fi: WELCOME %r, not accept" % w.welcome_result)

    # An unknown knob that claims to be bound is refused on every carrier.
    for carrier, link in ((USB, 13), (BLE, 14), (WIFI, 22)):
        k = sim.SimulatedKnob(device(3), proofs)
        c = link_on(control, carrier, link, k)
        expect(welcome(c, k, bound=True) == 2, "claimed bound on carrier %d: WELCOME %r" % (carrier, k.welcome_result))
        check_received(k, "claimed bound %d" % carrier)

    # Versions: 2 with a second byte of 1 (older), 3 (newer).
    for link, version, second in ((15, 2, 1), (16, 3, 0)):
        k = sim.SimulatedKnob(device(4), proofs)
        c = link_on(control, USB, link, k)
        expect(welcome(c, k, version=version, second=second) == 1,
               "version %d/%d: WELCOME %r, not refuse-version" % (version, second, k.welcome_result))

    logged(home, "usb link 16 refused (refuse-version)")

    # On Bluetooth a version refusal is latched: the link is dropped unless the knob does.
    v = sim.SimulatedKnob(device(7), proofs)
    ble_v = link_on(control, BLE, 31, v)
    expect(welcome(ble_v, v, version=3) == 1, "version 3 on Bluetooth: WELCOME %r" % v.welcome_result)
    logged(home, "ble link 31 refused (refuse-version) - latched; dropping the link in 32 s unless the knob does")

    # Faults before a HELLO cost nothing but their counts.
    a = sim.SimulatedKnob(device(1), proofs)
    usb = link_on(control, USB, 11, a)
    a.garbage()
    a.bad_crc()
    a.host_only()
    expect(welcome(usb, a) == 0, "unknown knob on USB: WELCOME %r, not accept" % a.welcome_result)

    # Adoption over USB: SECRET, then AUTH; the knob checks AUTHOK.
    a.secret()
    key = a.offered_key
    a.auth()
    expect(usb.exchange_until(lambda: a.authok_verified is not None), "no AUTHOK after SECRET and AUTH")
    expect(a.authok_verified is True, "the knob could not verify AUTHOK")
    deadline = time.monotonic() + 10
    while key.hex() not in home.pairing_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    text = home.pairing_text()
    expect(device(1).hex() in text and key.hex() in text, "pairing.dat does not hold the adopted knob: %r" % text)
    logged(home, "usb link 11 authenticated - adopted (a new pairing)")

    # Once the knob authenticated, its Bluetooth version refusal holds 7 s, then the
    # link is dropped (checked at the end).
    av = sim.SimulatedKnob(device(1), proofs, a.keys)
    av.host_identity = a.host_identity
    ble_av = link_on(control, BLE, 32, av)
    expect(welcome(ble_av, av, version=3) == 1, "the adopted knob's version 3 on Bluetooth: WELCOME %r" % av.welcome_result)
    latched_at = time.monotonic()
    logged(home, "ble link 32 refused (refuse-version) - latched; dropping the link in 7 s unless the knob does")
    # Established traffic: a ping is answered and a stale frame is only counted.
    a.ping(1234)
    a.stale()
    expect(usb.exchange_until(lambda: a.of_type(sim.PONG)), "no PONG for the knob's PING")
    check_received(a, "adopted knob")

    # A turn of the adopted (chosen) knob reaches the one instance, which is driven.
    instance = peer.Instance(service, faults, b"e2e")
    instance.register()
    got, sequence = turn_reaches(instance, usb, a, -600, 7, 0x01020304)
    expect(got is not None and len(got) == 10, "the turn did not arrive as a 10-byte L_KNOB_INPUT: %r" % got)
    if got is not None and len(got) == 10:
        expect(got[:4] == bytes([4, 3, 2, 1]) and got[4:6] == bytes([0xA8, 0xFD]) and got[6:8] == bytes([7, 0]),
               "L_KNOB_INPUT %s does not carry the word and the deltas" % got.hex())
        expect(got[8] | (got[9] << 8) == sequence, "L_KNOB_INPUT carries sequence %s, not %d" % (got[8:].hex(), sequence))

    # A second knob adopted over USB to try over Wi-Fi later.
    e = sim.SimulatedKnob(device(5), proofs)
    usb_e = link_on(control, USB, 17, e)
    expect(welcome(usb_e, e) == 0, "second knob on USB: WELCOME %r" % e.welcome_result)
    e.secret()
    e.auth()
    expect(usb_e.exchange_until(lambda: e.authok_verified is not None) and e.authok_verified, "second knob not adopted")
    # The just-paired knob took over: the first one's turns go nowhere, its own arrive.
    instance.pump(0.3)
    got, _ = turn_reaches(instance, usb, a, 3, 0, 1, 1.0)
    expect(got is None, "a knob that is not the chosen one drove the instance: %r" % got)
    got, _ = turn_reaches(instance, usb_e, e, 4, 0, 2)
    expect(got is not None and got[4:6] == bytes([4, 0]), "the chosen knob's turn did not arrive: %r" % got)
    usb_e.down()
    usb.down()

    # Remembered, wrong AUTH, claiming bound, USB: forgotten.
    a2 = sim.SimulatedKnob(device(1), proofs, a.keys)
    usb2 = link_on(control, USB, 18, a2)
    a2.host_identity = a.host_identity
    expect(welcome(usb2, a2) == 0, "the remembered knob was not welcomed: %r" % a2.welcome_result)
    a2.auth(bytes(32))
    deadline = time.monotonic() + 10
    while device(1).hex() in home.pairing_text() and time.monotonic() < deadline:
        usb2.exchange_until(lambda: False, 0.1)
    expect(device(1).hex() not in home.pairing_text(), "a wrong AUTH on USB did not forget the knob")
    expect(not a2.of_type(sim.AUTHOK), "a wrong AUTH was answered with AUTHOK")

    # The same on Wi-Fi only closes the session: the knob stays remembered.
    e2 = sim.SimulatedKnob(device(5), proofs, e.keys)
    e2.host_identity = e.host_identity
    wifi_e = link_on(control, WIFI, 23, e2)
    expect(welcome(wifi_e, e2) == 0, "the remembered knob on Wi-Fi was not welcomed: %r" % e2.welcome_result)
    e2.auth(bytes(32))
    wifi_e.exchange_until(lambda: False, 1.0)
    expect(not e2.of_type(sim.AUTHOK), "a wrong AUTH on Wi-Fi was answered with AUTHOK")
    expect(device(5).hex() in home.pairing_text(), "a wrong AUTH on Wi-Fi forgot the knob")
    # And with its right key it proves itself again.
    expect(welcome(wifi_e, e2) == 0, "the remembered knob's second HELLO on Wi-Fi was not welcomed")
    e2.auth()
    expect(wifi_e.exchange_until(lambda: e2.authok_verified is not None) and e2.authok_verified,
           "the remembered knob could not authenticate over Wi-Fi")
    # A remembered knob that lists its hosts on Wi-Fi but no longer claims this one.
    expect(welcome(wifi_e, e2, flags=sim.CAN_UPDATE | sim.LISTS_HOSTS) == 0, "the unclaiming HELLO was not welcomed")
    deadline = time.monotonic() + 10
    while device(5).hex() in home.pairing_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    expect(device(5).hex() not in home.pairing_text(), "a Wi-Fi knob that no longer claims this computer was kept")
    for k, name in ((b, "ble"), (w, "wifi"), (e, "second"), (a2, "forgotten"), (e2, "wifi remembered")):
        check_received(k, name)

    logged(home, "ble link 32 dropped after a hard refusal (refuse-version)", 20)
    expect(time.monotonic() - latched_at >= 6.9, "the latched link was dropped before 7 s")
    deadline = time.monotonic() + 10
    while (BLE, 7, 2) not in closes_sent(control, 32) and time.monotonic() < deadline:
        control.pump(0.1)
    expect((BLE, 7, 2) in closes_sent(control, 32), "the latched link was not closed with reason 7, hold 2")

    line = "usb link 19 handshake timed out (WELCOME unanswered)"
    while line not in home.events_log() and time.monotonic() < stalled_at + 20:
        time.sleep(0.1)
    expect(line in home.events_log(), "no handshake timeout logged for the stalled knob")
    expect(time.monotonic() - stalled_at >= 4.9, "the handshake timed out before 5 s")


def pair_states(instance):
    return [(f[8], f[9]) for f in instance.of_type(15)]


def code_exchange_cases(control, home):
    service = home.service
    instance = peer.Instance(service, faults, b"pairing")
    instance.register()
    cases = ((None, [(4, 1), (0, 1)]), ("wrong-code", [(4, 1), (2, 0)]), ("reflect", [(4, 1), (2, 0)]),
             ("commit-out-of-turn", [(4, 1), (2, 0)]), ("early-seal", [(4, 1), (2, 0)]), ("bad-tag", [(4, 1), (2, 0)]))
    for n, (fault, states) in enumerate(cases):
        code, link, before = 1000 + 7 * n, 41 + n, len(pair_states(instance))
        instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 1, 0, code)))
        k = sim.SimulatedKnob(device(40 + n), proofs)
        k.exchange.code, k.exchange.fault = code, fault
        c = link_on(control, WIFI, link, k)
        if not expect(welcome(c, k, flags=sim.CAN_UPDATE | sim.LISTS_HOSTS) == 0, "%s: the knob was not welcomed" % fault):
            continue
        done = lambda: len(pair_states(instance)) >= before + 2  # noqa: E731
        c.exchange_until(lambda: (instance.pump(0) or True) and (k.exchange.sealed or done()), 20)
        if fault is None:
            expect(k.exchange.failed is None, "the right code: %s" % k.exchange.failed)
            k.auth()
            expect(c.exchange_until(lambda: k.authok_verified is not None) and k.authok_verified,
                   "the knob paired by code could not authenticate")
            expect(device(40).hex() in home.pairing_text(), "the knob paired by code is not in pairing.dat")
        instance.wait(done, 10)
        expect(pair_states(instance)[before:] == states,
               "%s: the instance was told %r, not %r" % (fault, pair_states(instance)[before:], states))
        if fault is not None:
            deadline = time.monotonic() + 10
            while (WIFI, 3, 2) not in closes_sent(control, link) and time.monotonic() < deadline:
                control.pump(0.1)
            expect((WIFI, 3, 2) in closes_sent(control, link), "%s: the exchange's link was not closed" % fault)
        check_received(k, "code exchange %s" % fault)
    instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 0, 0, 0xFFFF)))


def held_count(home):
    """How many times the events log says a delivered secret was held (repeats fold)."""
    count = 0
    for line in home.events_log().splitlines():
        if "helper a delivered pairing secret is held for the knob's return" in line:
            folded = re.search(r" \(x(\d+)\)$", line)
            count += int(folded.group(1)) if folded else 1
    return count


def left_after_seal_cases(control, home):
    """A knob that leaves after the seal, before its AUTH: back at once, it resumes with the
    held key and no new exchange; staying away (6050 ms), it spends the code."""
    instance = peer.Instance(home.service, faults, b"sealed")
    instance.register()
    for n, comes_back in enumerate((True, False)):
        code, link, before = 2000 + n, 61 + 2 * n, len(pair_states(instance))
        name = "back at once" if comes_back else "away"
        instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 1, 0, code)))
        k = sim.SimulatedKnob(device(60 + n), proofs)
        k.exchange.code = code
        c = link_on(control, WIFI, link, k)
        if not expect(welcome(c, k, flags=sim.CAN_UPDATE | sim.LISTS_HOSTS) == 0, "%s: the knob was not welcomed" % name):
            continue
        if not expect(c.exchange_until(lambda: (instance.pump(0) or True) and k.exchange.sealed, 20), "%s: no seal" % name):
            continue
        c.flush()  # the seal itself
        held = held_count(home)
        c.down()
        deadline = time.monotonic() + 10
        while held_count(home) <= held and time.monotonic() < deadline:
            time.sleep(0.05)
        expect(held_count(home) > held, "%s: the delivered secret was not held for the knob's return" % name)
        states = [(4, 1), (0, 1)]
        if comes_back:
            back = sim.SimulatedKnob(device(60 + n), proofs)
            back.offered_key = k.offered_key
            c2 = link_on(control, WIFI, link + 1, back)
            if expect(welcome(c2, back, flags=sim.CAN_UPDATE | sim.LISTS_HOSTS) == 0, "the returning knob was not welcomed"):
                back.auth()
                expect(c2.exchange_until(lambda: back.authok_verified is not None) and back.authok_verified,
                       "the returning knob could not authenticate with the held key")
                expect(not back.of_type(sim.KEX), "the returning knob was offered a new exchange")
                expect(device(60).hex() in home.pairing_text(), "the resumed knob is not in pairing.dat")
            check_received(back, "the resumed knob")
        else:
            states = [(4, 1), (2, 0)]
        instance.wait(lambda: len(pair_states(instance)) >= before + 2, 20)
        expect(pair_states(instance)[before:] == states,
               "%s: the instance was told %r, not %r" % (name, pair_states(instance)[before:], states))
        check_received(k, "left after the seal (%s)" % name)
    instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 0, 0, 0xFFFF)))


def in_own_network():
    """Runs this test again inside a network namespace of its own (loopback up), so that
    its Wi-Fi streams meet nothing of the machine's; where namespaces are not allowed the
    streams use the machine's loopback."""
    if os.environ.get("KNOB_E2E_OWN_NETWORK") or not shutil.which("unshare") or not shutil.which("ip"):
        return None
    if subprocess.run(["unshare", "-rn", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return None
    env = dict(os.environ, KNOB_E2E_OWN_NETWORK="1")
    script = 'ip link set lo up && exec "$@"'
    return subprocess.run(["unshare", "-rn", "sh", "-c", script, "sh", sys.executable] + sys.argv, env=env).returncode


def main():
    again = in_own_network()
    if again is not None:
        return again
    with TilmetScratchHome(sys.argv[1], link_child_control=True) as home:
        try:
            control = home.admitted_link_child()
            if expect(control is not None, "the link child was never admitted"):
                scenario(control, home)
                code_exchange_cases(control, home)
                left_after_seal_cases(control, home)
        except Exception as error:  # a knob that could not go on is a fault, with what came before
            faults.append("stopped: %s: %s" % (type(error).__name__, error))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
