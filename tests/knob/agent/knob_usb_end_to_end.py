#!/usr/bin/python3
"""A USB knob paired and turned through the real Tilmet and the real Orskel: a test copy of
Tilmet with the built Orskel beside it, and the simulated knob (tests/support/
simulated_knob.py) on a pseudo-terminal standing as its hidraw node (tests/support/
usb_knob_standin.py, the USB knob a run plugs in), in a mount namespace
of the test's own: there /sys/class/hidraw lists the knob (its uevent with the knob's
HID_ID and serial number, its report descriptor with the vendor page, usage 1 and report
id 1) and /dev/hidraw0 is the pseudo-terminal, so that Orskel's USB carrier finds and
opens it where it finds a plugged-in knob. The knob writes each frame as one 64-byte
input report (report id 1, the frame, zeros), and reads Orskel's 64-byte output reports.

  knob_usb_end_to_end.py TILMET PROOFS_MODULE_DIR SUPPORT_DIR

First the node alone hands a host that reads late one whole report a read. Then an
instance registers; Orskel's USB carrier brings the knob's link up; the knob's HELLO is
welcomed, its SECRET taken (a knob plugged in is paired by the cable), its AUTH answered
with an AUTHOK that proves the key; pairing.dat holds the knob on USB; once it has the
instance's STATE, its turn reaches the instance as L_KNOB_INPUT, and so does every step of a
burst of 100 turns. Then the node hangs up while the knob stays listed (the knob reset):
the failed read takes the link down, and after the reconnect curve's first wait (750 ms)
the carrier opens the node again with a new link, on which the knob authenticates with
its key and turns again.
Skipped (77) where the machine allows no mount namespace of the test's own.
"""
import os
import re
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "..", "..", "support"))
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else ".")

import knob_local_peer as peer  # noqa: E402
import knob_session_proofs as proofs  # noqa: E402  (generated from the helper's header)
import simulated_knob as sim  # noqa: E402
from usb_knob_standin import DEVICE, PtyKnob, plug_in_entry  # noqa: E402
from tilmet_scratch_home import TilmetScratchHome  # noqa: E402

SKIPPED = 77  # the test's SKIP_RETURN_CODE
faults = []
STARTED = time.monotonic()


def expect(condition, text):
    if not condition:
        faults.append(text)
        print("%.1f s: %s" % (time.monotonic() - STARTED, text), flush=True)
    return condition


def in_own_mounts():
    """Runs this test again inside a mount namespace of its own: with a user namespace
    (which a user may make), or as root without one where user namespaces are not allowed."""
    if os.environ.get("KNOB_E2E_OWN_MOUNTS"):
        return None
    ways = [["unshare", "-rm"]] + ([["unshare", "-m"]] if os.getuid() == 0 else [])
    for way in ways:
        if subprocess.run(way + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            env = dict(os.environ, KNOB_E2E_OWN_MOUNTS="1")
            return subprocess.run(way + [sys.executable] + sys.argv, env=env).returncode
    print("this machine does not allow a mount namespace of the test's own (%s)" % " or ".join(" ".join(w) for w in ways))
    return SKIPPED


def mount(*arguments):
    subprocess.run(["mount"] + list(arguments), check=True)


def cover(folder, keeps, extra):
    """Lays a folder of the namespace's own over FOLDER: its entries are links to the
    entries of the real one (bound in KEEPS, a tmpfs of the namespace's own that nothing
    ever removes files from), beside the EXTRA links (name -> target)."""
    keep = os.path.join(keeps, folder.strip("/").replace("/", "-"))
    os.makedirs(keep)
    mount("--rbind", folder, keep)
    mount("-t", "tmpfs", "-o", "mode=0755", "none", folder)
    for name in os.listdir(keep):
        if name not in extra:
            os.symlink(os.path.join(keep, name), os.path.join(folder, name))
    for name, target in extra.items():
        os.symlink(target, os.path.join(folder, name))


def until(condition, instance, knob_side, timeout=30.0):
    end = time.monotonic() + timeout
    while True:
        knob_side.flush()
        knob_side.deliver()
        if condition():
            return True
        if time.monotonic() > end:
            return False
        instance.pump(0.02)


class Outbox:
    """A knob side's stand-in knob that only has COUNT frames to send, each its index."""

    def __init__(self, count):
        self.frames = [struct.pack("<H", i) for i in range(count)]

    def keep_alive(self):
        pass

    def take_outbox(self):
        frames, self.frames = self.frames, []
        return frames


def late_reader(folder):
    """The node before any helper: a host that opens it and reads only once the knob has
    tried to send 20 times gets 300 reports one whole report a read, in order, as from a
    hidraw node (a terminal's queue filled past its 4095 bytes would cut one and shift the
    rest)."""
    side = PtyKnob(Outbox(300), os.path.join(folder, "late.node"), lambda text: expect(False, text))
    fd = os.open(side.node, os.O_RDWR | os.O_NONBLOCK | os.O_NOCTTY)
    reads, tried = [], threading.Event()

    def host():
        tried.wait()
        poll = select.poll()
        poll.register(fd, select.POLLIN)
        while len(reads) < 300 and poll.poll(10000):
            try:
                reads.append(os.read(fd, 64))
            except BlockingIOError:
                pass

    reader = threading.Thread(target=host, daemon=True)
    reader.start()
    try:
        for tries in range(100000):
            if not reader.is_alive():
                break
            side.flush()
            if tries == 20:
                tried.set()
            select.select(side.wake_fds(), [], [], 0.05)
    finally:
        tried.set()
        reader.join()
        os.close(fd)
        os.close(side.master)
    whole = [r for i, r in enumerate(reads) if r == bytes([1]) + struct.pack("<H", i) + bytes(61)]
    if expect(len(whole) == len(reads) == 300, "a host reading late got %d reads, %d of them whole reports in order (sizes %s)"
              % (len(reads), len(whole), sorted({len(r) for r in reads}))):
        print("a host reading late got 300 whole reports in order, one a read", flush=True)


def turns(instance):
    return [f[8:] for f in instance.frames if f[2] == 5]


def turned(instance, knob, knob_side, step, what):
    before = len(turns(instance))
    knob.input(step)
    if expect(until(lambda: len(turns(instance)) > before, instance, knob_side), "%s: its turn did not reach the instance" % what):
        print("%s: the turn reached the instance: %s" % (what, turns(instance)[-1].hex()), flush=True)


def scenario(home, knob, knob_side):
    instance = peer.Instance(home.service, faults, b"usb")
    instance.register()
    link_up = r"usb link (\d+) up"
    if not expect(until(lambda: bool(home.log_mark(link_up)), instance, knob_side, 60), "Orskel's USB carrier brought no link up"):
        return
    first = {int(re.fullmatch(link_up, e[1]).group(1)) for e in home.log_mark(link_up)}
    print("Orskel opened the knob's node: usb link %s up" % sorted(first), flush=True)

    knob.hello()
    if not expect(until(lambda: knob.welcome_result is not None, instance, knob_side), "the knob was not welcomed") \
            or not expect(knob.welcome_result == 0, "the knob was refused: WELCOME %r" % knob.welcome_result):
        return
    knob.secret()
    knob.auth()
    if not expect(until(lambda: knob.authok_verified is not None, instance, knob_side), "no AUTHOK") \
            or not expect(knob.authok_verified, "the AUTHOK does not prove the key"):
        return
    expect(until(lambda: DEVICE.hex() in home.pairing_text(), instance, knob_side), "pairing.dat does not hold the knob")
    expect(until(lambda: bool(knob.of_type(sim.STATE)), instance, knob_side), "the knob was sent no STATE")
    turned(instance, knob, knob_side, 5, "the USB knob")
    # Spun fast: 100 INPUTs of -5 together (the helper lets a burst of 100 through at once),
    # one input report each, reach the instance whole.
    before = len(turns(instance))
    for _ in range(100):
        knob.input(-5)

    def steps():
        return sum(struct.unpack_from("<Ihh", t)[1] for t in turns(instance)[before:])
    if expect(until(lambda: steps() == -500, instance, knob_side),
              "a burst of 100 INPUTs of -5 reached the instance as %d steps" % steps()):
        print("the burst reached the instance: %d frames, -500 steps" % (len(turns(instance)) - before), flush=True)

    # The knob resets: its node hangs up while the knob stays listed.
    downs, ups = home.log_mark(r"usb link \d+ down"), home.log_mark(link_up)
    knob_side.hang_up()
    hung_up = time.monotonic()
    if not expect(until(lambda: home.logged_since(r"usb link \d+ down", downs), instance, knob_side, 30),
                  "the node that hung up did not take its link down"):
        return
    down_at = time.monotonic()
    knob_side.plug()
    if not expect(until(lambda: home.logged_since(link_up, ups), instance, knob_side, 30), "the node was not opened again"):
        return
    again = {int(re.fullmatch(link_up, e[1]).group(1)) for e in home.log_mark(link_up) - ups}
    print("the failed read took the link down %.2f s after the hang-up; opened again %.2f s later: usb link %s up"
          % (down_at - hung_up, time.monotonic() - down_at, sorted(again)), flush=True)
    expect(not again & first, "the reopened node has its old link id %r" % sorted(again))
    expect(time.monotonic() - hung_up >= 0.7, "the node was opened again before the reconnect curve's first wait (750 ms)")

    states = len(knob.of_type(sim.STATE))
    knob.hello()
    expect(until(lambda: knob.welcome_result == 0, instance, knob_side), "the reset knob was not welcomed: %r" % knob.welcome_result)
    knob.auth()
    if expect(until(lambda: knob.authok_verified is not None, instance, knob_side), "the reset knob had no AUTHOK") \
            and expect(knob.authok_verified, "the reset knob could not authenticate with its key"):
        expect(until(lambda: len(knob.of_type(sim.STATE)) > states, instance, knob_side), "the reset knob was sent no STATE")
        turned(instance, knob, knob_side, -3, "the reset knob")


def main():
    again = in_own_mounts()
    if again is not None:
        return again
    tilmet = sys.argv[1]
    with TilmetScratchHome(tilmet, no_system_bus=True, programs=(os.path.join(os.path.dirname(tilmet), "Orskel"),)) as home:
        # The knob plugged in: its sysfs entry, and its node.
        tree = os.path.join(home.home, "hidraw")
        plug_in_entry(tree)
        knob = sim.SimulatedKnob(DEVICE, proofs)
        knob_side = PtyKnob(knob, os.path.join(home.home, "hidraw0.node"), lambda text: expect(False, text))
        # The real folders stay reachable from a tmpfs outside the scratch home, whose
        # removal must never walk into them.
        keeps = tempfile.mkdtemp(prefix="usb-knob-mounts-")
        mount("-t", "tmpfs", "none", keeps)
        cover("/sys/class", keeps, {"hidraw": tree})
        cover("/dev", keeps, {"hidraw0": knob_side.node})
        try:
            late_reader(home.home)
            home.start()
            if expect(home.wait_service(), "Tilmet did not serve its channel"):
                scenario(home, knob, knob_side)
        except Exception as error:  # a knob that could not go on is a fault, with what came before
            expect(False, "stopped: %s: %s" % (type(error).__name__, error))
        finally:
            if faults:
                print("the helper's events log:\n" + home.events_log(), flush=True)
            home.stop()
            if subprocess.run(["umount", "-l", keeps]).returncode == 0:
                os.rmdir(keeps)
    for fault in faults:
        print("FAULT:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
