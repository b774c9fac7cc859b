#!/usr/bin/python3
"""A Wi-Fi knob refused, paired, driving, falling silent and let go through the real
Tilmet and the real Orskel, its link child: a test copy of Tilmet with the built Orskel
beside it, in a network namespace of the test's own with a veth pair, the simulated knob
(tests/support/simulated_knob.py) behind a WebSocket server on the pair's far address,
announced by the multicast DNS responder (tests/support/knob_mdns_responder.py) as
offering pairing.

  knob_orskel_end_to_end.py TILMET PROOFS_MODULE_DIR SUPPORT_DIR

An instance registers (a knob list of one zero row, firmware progress of 20 zero bytes)
and opens the pairing window with a code; Orskel, asked for a discovery pass, finds the
knob and dials it on its own (the window is open and the knob offers pairing). On that
link garbage, a bad CRC and a host-only frame cost nothing; HELLOs of version 3 and of
2 with a second byte of 1 are refused "refuse-version", one claiming to be bound
"refuse-unbound"; a wrong code spends the code and Orskel ends the link. With a new code
the knob is dialled again, runs the code exchange, proves its key with AUTH and checks
AUTHOK; pairing.dat holds it; its turn reaches the instance as L_KNOB_INPUT, and a
flood of 3101 INPUTs sent together reaches it as turns that add up to the knob's steps; a
PING is answered. The status names the knob on Wi-Fi and repeats unchanged every 2500 ms; the
knob list goes only to the instance that asks, in 21- or 25-byte rows. On the same link
the remembered knob's version 3 is refused, a wrong AUTH ends the session without
forgetting the knob, and a HELLO left unanswered times out at 5 s. Silent while it
drives, the knob's session is dead at 5 s, the link is ended and the knob recovered over
Wi-Fi; its WebSocket ended, it is dialled again; released by the instance, its link is
let go after 5 s. Orskel is Tilmet's one child and ends with it. Every frame the knob
receives passes the second codec with no drop counted, every frame the instances receive
the frame table.
"""
import os
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "..", "..", "support"))
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else ".")

import knob_local_peer as peer  # noqa: E402
import knob_session_proofs as proofs  # noqa: E402  (generated from the helper's header)
import simulated_knob as sim  # noqa: E402
from knob_websocket_side import WebSocketKnob  # noqa: E402
from tilmet_scratch_home import TilmetScratchHome  # noqa: E402

HOST_ADDRESS, KNOB_ADDRESS = "10.77.0.1", "10.77.0.2"
INSTANCE_NAME = "velko-knob-a1b2c3"
DEVICE = bytes([0xAB, 0, 0xCD, 0xA1, 0xB2, 0xC3, 0, 1])  # bytes 3-5 are the name's
faults = []
STARTED = time.monotonic()


def expect(condition, text):
    """Records a fault and prints it at once, so that a run its timeout ends still shows
    what went wrong before."""
    if not condition:
        faults.append(text)
        print("%.1f s: %s" % (time.monotonic() - STARTED, text), flush=True)
    return condition


def link_children(tilmet):
    """The pids of the Orskel processes beside tilmet whose parent it is."""
    program = os.path.join(os.path.dirname(os.path.realpath(tilmet)), "Orskel")
    found = []
    for name in os.listdir("/proc"):
        try:
            if name.isdigit() and os.readlink("/proc/%s/exe" % name) == program:
                with open("/proc/%s/stat" % name) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                found.append((int(name), parent))
        except (OSError, ValueError, IndexError):
            pass  # gone meanwhile
    return found


def wait_log(home, side, instance, pattern, mark, timeout=20.0):
    """Waits, with the knob and the instance served, until the events log has a line
    "source text" matching pattern that is not one of mark (home.log_mark)."""
    side.until(lambda: home.logged_since(pattern, mark), timeout, instance)
    return expect(home.logged_since(pattern, mark), "the events log lacks a new line %r" % pattern)


def pair_states(instance):
    return [(f[8], f[9]) for f in instance.of_type(15)]


def open_window(instance, code):
    instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 1, 0, code)))


def close_window(instance):
    instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 0, 0, 0xFFFF)))


def turns(instance):
    return [f[8:] for f in instance.frames if f[2] == 5]


def authenticate(knob, side, instance, name):
    """A HELLO of the remembered knob and its AUTH, up to its check of AUTHOK."""
    knob.hello()
    if not expect(side.until(lambda: knob.welcome_result is not None, instance=instance) and knob.welcome_result == 0,
                  "%s: WELCOME %r, not accept" % (name, knob.welcome_result)):
        return False
    knob.auth()
    return expect(side.until(lambda: knob.authok_verified is not None, instance=instance) and knob.authok_verified,
                  "%s: the knob could not authenticate over Wi-Fi" % name)


def drives(knob, side, instance, name):
    """Once its STATE came, a turn of the knob reaches the instance."""
    states = len(knob.of_type(sim.STATE))
    expect(side.until(lambda: len(knob.of_type(sim.STATE)) > states, 10, instance), "%s: the knob was sent no STATE" % name)
    before = len(turns(instance))
    knob.input(3, 0, 5)
    return expect(side.until(lambda: len(turns(instance)) > before, 10, instance), "%s: the knob drove nothing" % name)


def ended_by_orskel(side, instance, before, name, timeout=20.0):
    return expect(side.until(lambda: side.ended > before, timeout, instance), "%s: Orskel did not end the knob's link" % name)


def unknown_knob_cases(home, knob, side, instance):
    """Before it is paired: faults before a HELLO cost nothing, HELLOs of other versions
    and one claiming to be bound are refused on the same link, and a wrong code spends
    the code and ends the link. All of it runs at once: the window closes when no code
    exchange started within 5 s of its opening."""
    knob.garbage()
    knob.bad_crc()
    knob.host_only()
    not_bound = sim.CAN_UPDATE | sim.LISTS_HOSTS
    lines = {name: (r"wifi link \d+ refused \(%s\)" % name) for name in ("refuse-version", "refuse-unbound")}
    marks = {name: home.log_mark(pattern) for name, pattern in lines.items()}
    for hello, result in ((dict(flags=not_bound, version=3), 1), (dict(flags=not_bound, version=2, second=1), 1),
                          (dict(bound=True), 2)):
        knob.hello(**hello)
        side.until(lambda: knob.welcome_result is not None, instance=instance)
        expect(knob.welcome_result == result, "unknown knob, HELLO %r: WELCOME %r, not %d" % (hello, knob.welcome_result, result))
    expect(not pair_states(instance), "a refused knob started a code exchange: %r" % pair_states(instance))

    # The wrong code: the instance is told the code is spent and Orskel ends the link.
    knob.exchange.fault = "wrong-code"
    ended = side.ended
    knob.hello(flags=not_bound)
    side.until(lambda: len(pair_states(instance)) >= 2, 30, instance)
    expect(pair_states(instance)[:2] == [(4, 1), (2, 0)], "a wrong code: the instance was told %r" % pair_states(instance))
    ended_by_orskel(side, instance, ended, "a wrong code")
    expect(knob.authok_verified is None and DEVICE.hex() not in home.pairing_text(), "a knob with the wrong code was paired")
    knob.exchange.fault, knob.exchange.failed = None, None
    for name, pattern in lines.items():
        wait_log(home, side, instance, pattern, marks[name])


def scenario(home, knob, side):
    instance = peer.Instance(home.service, faults, b"orskel")
    instance.register()
    # Nothing is remembered yet: the list is one zero row of 25 bytes (feature bit 3), and
    # with no active knob the firmware progress is 20 zero bytes.
    expect(instance.wait(lambda: instance.of_type(16) and instance.of_type(20), 10), "no knob list or firmware progress")
    rows = instance.of_type(16)
    expect(len(rows) == 1 and len(rows[0]) == 8 + 25 and not any(rows[0][9:]), "with no knob, the list is %r" % rows)
    expect(all(f[8:] == bytes(20) for f in instance.of_type(20)), "with no active knob the firmware progress is not zero")

    code = 4321
    knob.exchange.code = code
    open_window(instance, code)
    if not expect(side.connected.wait(60), "Orskel never dialled the knob offering pairing"):
        return
    unknown_knob_cases(home, knob, side, instance)

    # The window opened again with another code: the knob is dialled again and paired.
    code = 4322
    knob.exchange.code = code
    states = len(pair_states(instance))
    open_window(instance, code)
    if not expect(side.connected.wait(60), "Orskel did not dial the knob again for the new code"):
        return
    knob.hello(flags=sim.CAN_UPDATE | sim.LISTS_HOSTS)
    if not expect(side.until(lambda: knob.welcome_result is not None, instance=instance), "no WELCOME through Orskel"):
        return
    expect(knob.welcome_result == 0, "the knob offering pairing: WELCOME %r, not accept" % knob.welcome_result)
    side.until(lambda: knob.exchange.sealed or knob.exchange.failed is not None, 30, instance)
    if not expect(knob.exchange.sealed and knob.exchange.failed is None,
                  "the code exchange did not finish: %s" % knob.exchange.failed):
        return
    knob.auth()
    expect(side.until(lambda: knob.authok_verified is not None, instance=instance) and knob.authok_verified,
           "the knob paired by code could not verify AUTHOK")
    side.until(lambda: DEVICE.hex() in home.pairing_text(), 10, instance)
    expect(DEVICE.hex() in home.pairing_text(), "pairing.dat does not hold the knob paired over Wi-Fi")
    instance.wait(lambda: len(pair_states(instance)) >= states + 2, 10)
    expect(pair_states(instance)[states:states + 2] == [(4, 1), (0, 1)],
           "the right code: the instance was told %r" % pair_states(instance)[states:])

    # The paired knob drives the one instance once its carrier settled as the knob's
    # transport, which the first STATE for it shows: its turn arrives with its sequence.
    expect(side.until(lambda: knob.of_type(sim.STATE), 10, instance), "the paired knob was never sent its STATE")
    frame = knob.input(-600, 7, 0x01020304)
    sequence = frame[6] | (frame[7] << 8)
    side.until(lambda: turns(instance), 10, instance)
    got = turns(instance)
    if expect(got and len(got[0]) == 10, "the turn did not arrive as a 10-byte L_KNOB_INPUT: %r" % got):
        t = got[0]
        expect(t[:4] == bytes([4, 3, 2, 1]) and t[4:6] == bytes([0xA8, 0xFD]) and t[6:8] == bytes([7, 0]),
               "L_KNOB_INPUT %s does not carry the word and the deltas" % t.hex())
        expect(t[8] | (t[9] << 8) == sequence, "L_KNOB_INPUT carries sequence %s, not %d" % (t[8:].hex(), sequence))

    flood(knob, side, instance)

    # Established traffic: a PING is answered, a stale repeat is only counted.
    knob.ping(1234)
    knob.stale()
    expect(side.until(lambda: knob.of_type(sim.PONG), 10, instance), "no PONG for the knob's PING")

    status_and_list(home, knob, side, instance)
    remembered_knob_cases(home, knob, side, instance)
    if not silence_and_recover(home, knob, side, instance):
        return

    # The knob's WebSocket ends while it drives, with the pairing window closed: the
    # remembered knob is dialled again, proves its key and drives again.
    close_window(instance)
    side.drop()
    if not expect(side.connected.wait(60), "the remembered knob was not dialled again after its link ended"):
        return
    if authenticate(knob, side, instance, "the knob back"):
        drives(knob, side, instance, "the knob back")

    # Released, the instance drives nothing: the link that no longer claims the knob is
    # let go after 5 s (reason 8), and Orskel ends it.
    pattern = r"wifi link \d+ let go \(not driving\)"
    before, ended = home.log_mark(pattern), side.ended
    instance.send(peer.frame(8, instance.instance_id, b"\x00"))
    released_at = time.monotonic()
    wait_log(home, side, instance, pattern, before, 30)
    # Its last claiming STATE went out at most 500 ms before the release.
    expect(time.monotonic() - released_at >= 4.4, "the unclaimed link was let go before 5 s")
    ended_by_orskel(side, instance, ended, "the unclaimed link")

    c = knob.reader.counters
    expect(c == {"crc": 0, "seq": 0, "dir": 0, "other": 0}, "the knob dropped frames from the helper: %s" % c)


def flood(knob, side, instance):
    """A knob spun fast: a burst of 100 INPUTs of -5, then 3000 of +1 and -1 by turns and a
    last one of +7, sent together. Tilmet merges what its credit holds back, and every
    step reaches the instance: the released turns add up to the knob's steps, the last
    one carrying the last INPUT's word."""
    before = len(turns(instance))
    steps = [-5] * 100 + [1 if i % 2 == 0 else -1 for i in range(3000)]
    for step in steps:
        knob.input(step, 0, 0x00000F0F)
    knob.input(7, 0, 0x0F100D00)
    last = bytes([0x00, 0x0D, 0x10, 0x0F])
    arrived = side.until(lambda: any(t[:4] == last for t in turns(instance)[before:]), 60, instance)
    if not expect(arrived, "the flood's last turn never reached the instance"):
        return
    released = [struct.unpack_from("<h", t, 4)[0] for t in turns(instance)[before:]]
    expect(sum(released) == sum(steps) + 7 and all(-600 <= d <= 600 for d in released),
           "the flood's %d INPUTs (%+d steps) reached the instance as %d turns of %+d steps"
           % (len(steps) + 1, sum(steps) + 7, len(released), sum(released)))


def status_and_list(home, knob, side, instance):
    """The status names the active knob on Wi-Fi (state 4) and repeats unchanged every
    2500 ms; the knob list goes to the instance that asks, 21-byte rows without feature
    bit 3."""
    shows_knob = lambda: any(f[8:10] == bytes([4, 1]) and f[12:20] == DEVICE for f in instance.of_type(9))  # noqa: E731
    expect(side.until(shows_knob, 10, instance),
           "no L_STATUS names the active knob on Wi-Fi: %r" % [f[8:].hex() for f in instance.of_type(9)[-3:]])
    count = len(instance.of_type(9))
    side.until(lambda: len(instance.of_type(9)) >= count + 2, 15, instance)
    statuses = [(t, f) for t, f in zip(instance.times, instance.frames) if f[2] == 9][count - 1:]
    if expect(len(statuses) >= 3, "the status was not repeated"):
        # Arrival times: a frame held up in the local channel's queue on a busy machine shortens
        # the gap after it, so the unchanged repeats are timed on the average.
        unchanged = [t1 - t0 for (t0, f0), (t1, f1) in zip(statuses, statuses[1:]) if f0 == f1]
        expect(not unchanged or sum(unchanged) / len(unchanged) >= 2.0,
               "an unchanged status came again every %.2f s on the average: %s"
               % (sum(unchanged) / max(1, len(unchanged)), ", ".join("%.2f" % gap for gap in unchanged)))
        expect(statuses[-1][1] == statuses[-2][1], "the status changed while nothing happened: %r"
               % [f[8:].hex() for _, f in statuses])

    other = peer.Instance(home.service, faults, b"no list build")
    other.register(features=7)
    instance.send(peer.frame(8, instance.instance_id, b"\x01"))  # keeps driving the knob
    expect(side.until(lambda: instance.target() == 1 and other.of_type(16), 10, other), "the second instance got no list")
    mine, theirs = len(instance.of_type(16)), len(other.of_type(16))
    other.send(peer.frame(19, other.instance_id))
    expect(side.until(lambda: len(other.of_type(16)) > theirs, 10, other), "no knob list for L_LIST_AGAIN")
    side.until(lambda: False, 0.3, instance)
    expect(len(instance.of_type(16)) == mine, "the list went to an instance that did not ask")
    row = other.of_type(16)[-1]
    expect(len(row) == 8 + 21 and row[9:13] == bytes([0, 1, 3, 1]) and row[13:21] == DEVICE,
           "the knob's row without feature bit 3: %s" % row[8:].hex())
    instance.send(peer.frame(19, instance.instance_id))
    expect(side.until(lambda: len(instance.of_type(16)) > mine, 10, instance), "no knob list for the driven instance")
    row = instance.of_type(16)[-1]
    expect(len(row) == 8 + 25 and row[9:13] == bytes([0, 1, 3, 1]) and row[13:21] == DEVICE,
           "the knob's row with feature bit 3: %s" % row[8:].hex())
    other.send(peer.frame(3, other.instance_id))
    expect(other.wait(lambda: other.closed, 10), "L_UNREGISTER did not close the second instance")


def remembered_knob_cases(home, knob, side, instance):
    """The remembered knob on its link: another version is refused, a wrong AUTH only ends
    the session (the knob stays remembered), and a HELLO left unanswered times out at 5 s;
    each time the knob proves its key again on the same link."""
    pattern = r"wifi link \d+ refused \(refuse-version\)"
    before = home.log_mark(pattern)
    knob.hello(version=3)
    side.until(lambda: knob.welcome_result is not None, instance=instance)
    expect(knob.welcome_result == 1, "the remembered knob's version 3: WELCOME %r" % knob.welcome_result)
    wait_log(home, side, instance, pattern, before)

    pattern = r"wifi link \d+ refused \(refuse-unbound\)"
    before = home.log_mark(pattern)
    knob.hello()
    side.until(lambda: knob.welcome_result is not None, instance=instance)
    knob.auth(bytes(32))
    wait_log(home, side, instance, pattern, before)
    expect(knob.authok_verified is None, "a wrong AUTH was answered with AUTHOK")
    expect(DEVICE.hex() in home.pairing_text(), "a wrong AUTH over Wi-Fi forgot the knob")
    authenticate(knob, side, instance, "after a wrong AUTH")

    pattern = r"wifi link \d+ handshake timed out \(WELCOME unanswered\)"
    before = home.log_mark(pattern)
    knob.hello()
    side.until(lambda: knob.welcome_result is not None, instance=instance)
    welcomed_at = time.monotonic()
    wait_log(home, side, instance, pattern, before)
    expect(time.monotonic() - welcomed_at >= 4.9, "the handshake timed out before 5 s")
    if authenticate(knob, side, instance, "after a handshake timeout"):
        drives(knob, side, instance, "after a handshake timeout")


def silence_and_recover(home, knob, side, instance):
    """The driving knob falls silent: at 5 s its session is dead, the helper ends the link
    that carried its claim and recovers it over Wi-Fi; Orskel dials the knob again."""
    pattern = re.escape("wifi our claiming session ended while driven - recovering over Wi-Fi")
    before, ended = home.log_mark(pattern), side.ended
    side.until(lambda: not knob.outbox, 5, instance)
    side.silent = True
    silent_at = knob.last_sent_at  # the knob's last frame
    wait_log(home, side, instance, pattern, before)
    expect(time.monotonic() - silent_at >= 4.9, "the silent session ended before 5 s")
    ended_by_orskel(side, instance, ended, "the silent knob")
    side.silent = False
    if not expect(side.connected.wait(60), "the silent knob was not dialled again to recover it"):
        return False
    return authenticate(knob, side, instance, "the recovered knob") and drives(knob, side, instance, "the recovered knob")


SKIPPED = 77  # the test's SKIP_RETURN_CODE


def in_own_network():
    """Runs this test again inside a network namespace of its own: loopback, and a veth
    pair whose ends carry the computer's and the knob's addresses (the carrier asks on
    every address but loopback). Where namespaces or the pair are not allowed, the test
    is skipped."""
    if os.environ.get("KNOB_E2E_OWN_NETWORK"):
        return None
    if subprocess.run(["unshare", "-rn", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        print("this machine does not allow a network namespace of the test's own (unshare -rn)")
        return SKIPPED
    env = dict(os.environ, KNOB_E2E_OWN_NETWORK="1")
    script = ("ip link set lo up && ip link add rzk0 type veth peer name rzk1"
              " && ip addr add %s/24 dev rzk0 && ip addr add %s/24 dev rzk1"
              " && ip link set rzk0 up && ip link set rzk1 up"
              " || { echo 'no veth pair in the network namespace of the test'; exit %d; }; exec \"$@\"") % (
                  HOST_ADDRESS, KNOB_ADDRESS, SKIPPED)
    return subprocess.run(["unshare", "-rn", "sh", "-c", script, "sh", sys.executable] + sys.argv, env=env).returncode


def main():
    again = in_own_network()
    if again is not None:
        return again
    tilmet = sys.argv[1]
    knob = sim.SimulatedKnob(DEVICE, proofs)
    knob_side = WebSocketKnob(knob, KNOB_ADDRESS)
    responder = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(sim.__file__), "knob_mdns_responder.py"),
                                  KNOB_ADDRESS, str(knob_side.port), INSTANCE_NAME, "pairing=1"],
                                 stdout=subprocess.PIPE, text=True)
    expect(responder.stdout.readline().strip() == "ready", "the multicast DNS responder did not start")
    with TilmetScratchHome(tilmet, no_system_bus=True, keep_stderr=True, stop_timeout=30) as home:
        try:
            helper = home.start()
            if expect(home.wait_service(), "Tilmet's service socket never appeared"):
                scenario(home, knob, knob_side)
            children = link_children(tilmet)
            expect([parent for _, parent in children] == [helper.pid], "Tilmet's link child is not one Orskel: %r" % children)
        except Exception as error:  # a knob that could not go on is a fault, with what came before
            expect(False, "stopped: %s: %s" % (type(error).__name__, error))
        finally:
            if faults:
                print("the helper's events log:\n" + home.events_log(), flush=True)
            home.stop()
            # The link child ends with the local channel its helper closed.
            end = time.monotonic() + 30
            while link_children(tilmet) and time.monotonic() < end:
                time.sleep(0.05)
            expect(not link_children(tilmet), "Orskel outlived its Tilmet")
            responder.kill()
            responder.wait()
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
