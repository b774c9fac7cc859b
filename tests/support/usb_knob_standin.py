#!/usr/bin/python3
"""A simulated USB knob (simulated_knob.py) plugged in, as a person or a script runs it
beside the real Tilmet and Orskel: its entry in a hidraw class folder (CLASS/hidraw0, its
uevent with the knob's HID_ID and serial number, its report descriptor with the vendor
page, usage 1 and report id 1) and a pseudo-terminal in raw mode standing as its node,
NODE a link to it; the caller's /sys/class/hidraw and /dev/hidraw0 lead there (a mount
namespace of its own), so that Orskel's USB carrier finds and opens it where it finds a
plugged-in knob. The knob writes each frame as one 64-byte input report (report id 1,
the frame, zeros), one at a time as a hidraw node hands them over, and reads Orskel's
64-byte output reports.

It prints "plugged in" once its entry and node are in place. When Orskel opens the node
the knob says HELLO, gives its pairing key as SECRET once welcomed (a knob plugged in is
paired by the cable), proves it with AUTH and checks AUTHOK ("paired"); its first STATE
shows that the helper made it the chosen knob ("driving"). Then it takes the turn
commands of simulated_knob.turn_command on standard input, one a line, each answered
with one line ("turned <the steps' sum>"). A failed session prints "failed <why>" and
ends with status 1; the end of the input ends it.

  usb_knob_standin.py CLASS NODE PROOFS_MODULE_DIR
"""
import ctypes
import os
import select
import sys
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import simulated_knob as sim  # noqa: E402

DEVICE = bytes([0xAB, 0, 0xCD, 0x04, 0x05, 0x06, 0, 9])
SERIAL = "KNOB#a0b1c2040506"  # ends in the knob's address, whose last three bytes are its tag
REPORT = 64
# The knob's report descriptor: vendor page 0xFF00, usage 1, report id 1, 63 bytes in and out.
DESCRIPTOR = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
                    0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0])


def plug_in_entry(classes):
    """The knob's entry in the hidraw class folder CLASSES, as the kernel lists it."""
    device = os.path.join(classes, "hidraw0", "device")
    os.makedirs(device)
    with open(os.path.join(device, "uevent"), "w") as uevent:
        uevent.write("DRIVER=hid-generic\nHID_ID=0003:00001AA1:00004B4E\nHID_NAME=Knob\nHID_UNIQ=%s\n" % SERIAL)
    with open(os.path.join(device, "report_descriptor"), "wb") as descriptor:
        descriptor.write(DESCRIPTOR)


class ReadWatch:
    """Tells when the host has read from a terminal: the kernel's inotify access event on
    its slave end, which each read that returns bytes raises (events not yet taken merge
    into one). The knob's own look at the queue and the host's writes raise none."""

    IN_ACCESS = 0x00000001
    libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self):
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1: %s" % os.strerror(ctypes.get_errno()))

    def watch(self, path):
        if self.libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_ACCESS) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch %s: %s" % (path, os.strerror(ctypes.get_errno())))

    def read_since(self):
        """Whether the host has read since the last call."""
        read = False
        while True:
            try:
                read = bool(os.read(self.fd, 4096)) or read
            except BlockingIOError:
                return read


class PtyKnob:
    """The simulated knob behind a pseudo-terminal in raw mode; NODE names its other end,
    which the knob itself never holds open, so that it sees when the host opens the node
    (no hang-up on its own end). Frames go out as whole input reports, kept until the node
    is open; output reports come back whole. Reports of another id go to on_fault.

    A hidraw node hands the host one whole report a read; a terminal is a stream of bytes.
    What the knob writes reaches the node's queue a moment later (the kernel moves it from
    the terminal's flip buffer on a worker), so a queue that looks empty may have reports on
    their way, and reports sent one after another pile up. A queue past 4095 bytes takes
    part of a report, which the host reads as a short report of its own, and every read
    after it starts a byte into the next report and is dropped as a report of another id.
    So one report is out at a time: the next goes once the host has read the last (the
    read watch says so), as a knob's interrupt endpoint reports at its own pace."""

    def __init__(self, knob, node, on_fault=None):
        self.knob, self.node = knob, node
        self.on_fault = on_fault or (lambda text: None)
        self.master = None
        self.pending = b""
        self.unsent = b""
        self.reads = ReadWatch()
        self.out = False  # a report written that the host has not read yet
        self.plug()

    def plug(self):
        """A new pseudo-terminal behind the node (the knob after a reset)."""
        master, slave = os.openpty()
        tty.setraw(slave)
        self.slave_path = os.ttyname(slave)
        self.reads.watch(self.slave_path)
        link = self.node + ".new"
        os.symlink(self.slave_path, link)
        os.replace(link, self.node)
        os.close(slave)
        os.set_blocking(master, False)
        self.master, self.pending, self.unsent, self.out = master, b"", b"", False

    def hang_up(self):
        """The node goes; what the knob sends until it is plugged again is lost."""
        os.close(self.master)
        self.master = None

    def opened(self):
        """Whether the host holds the node open."""
        if self.master is None:
            return False
        poll = select.poll()
        poll.register(self.master, select.POLLIN)
        return not any(events & select.POLLHUP for _, events in poll.poll(0))

    def wake_fds(self):
        """What the knob's loop waits on: the node and the host's reads."""
        return [self.master, self.reads.fd]

    def flush(self):
        self.knob.keep_alive()
        frames = self.knob.take_outbox()
        if self.master is None:
            return
        for frame in frames:
            assert len(frame) < REPORT, "a device frame fits one report"
            self.unsent += bytes([1]) + frame + bytes(REPORT - 1 - len(frame))
        if self.reads.read_since():
            self.out = False
        if not self.opened():
            self.out = False  # the host closed the node: what it held is gone with it
            return
        while self.unsent and not self.out:
            report = self.unsent[:REPORT]
            try:
                written = os.write(self.master, report)
            except BlockingIOError:  # the node's buffer is full: the rest at the next flush
                return
            self.unsent = report[written:] + self.unsent[REPORT:]
            self.out = written > 0
            # A host reads a report as it comes: a moment's wait for that read lets a burst
            # go out at the host's pace; a host that is slower is waited for by the caller.
            if not self.out or not select.select([self.reads.fd], [], [], 0.005)[0]:
                return
            self.out = not self.reads.read_since()

    def deliver(self):
        if self.master is None:
            return
        try:
            self.pending += os.read(self.master, 4096)
        except BlockingIOError:
            return
        except OSError:  # nobody has the node open (Orskel closed it): nothing comes
            return
        while len(self.pending) >= REPORT:
            report, self.pending = self.pending[:REPORT], self.pending[REPORT:]
            if report[0] == 1:
                self.knob.feed(report[1:], True, 3)
            else:
                self.on_fault("an output report of another id: %s" % report.hex())


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    classes, node = sys.argv[1], sys.argv[2]
    sys.path.insert(0, sys.argv[3])
    import knob_session_proofs as proofs  # noqa: E402  (generated from the helper's header)

    knob = sim.SimulatedKnob(DEVICE, proofs)
    plug_in_entry(classes)
    side = PtyKnob(knob, node, lambda text: sys.stderr.write(text + "\n"))
    session = sim.KnobSession(knob, by_code=False)
    say("plugged in")
    was_open = False
    while True:
        is_open = side.opened()
        if is_open and not was_open:  # the host opened the node: a new link
            session.begin()
        was_open = is_open
        side.flush()
        side.deliver()
        try:
            for line in session.step():
                say(line)
        except sim.KnobSessionFailed as failure:
            say("failed %s" % failure)
            return 1
        side.flush()
        if not is_open:
            time.sleep(0.02)  # a node nobody holds reads as hung up
            continue
        # Reports still to go out are sent as soon as the host has read the last one.
        ready, _, _ = select.select(side.wake_fds() + ([sys.stdin] if session.driving else []), [], [], 0.05)
        if sys.stdin not in ready:
            continue
        line = sys.stdin.readline()
        if not line:
            return 0
        say(sim.turn_answer(knob, line))


if __name__ == "__main__":
    sys.exit(main())
