#!/usr/bin/python3
"""The real Tilmet program started in a scratch home of its own, for the knob end-to-end
scripts: a temporary HOME with its XDG folders and a private runtime folder (mode 0700),
so that the service socket, pairing.dat and the events log are the test's alone, and
the helper's shutdown (terminate, then kill when it does not end in time).

    with TilmetScratchHome(tilmet, link_child_control=True) as home:
        control = home.admitted_link_child(faults)
        ...

With link_child_control the simulated link child that Tilmet starts as its "Orskel"
(tests/support/simulated_link_child_main.cpp) is steered through the control socket
home.control_path, which must listen before the helper starts; without it the variable
is removed, so that a real Orskel is never steered by a leftover of the caller's.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time

SERVICE = "com.rezoverizo.knob.v1"
LINK_CHILD_CONTROL = "REZOVERIZO_TEST_LINK_CHILD_CONTROL"


class TilmetScratchHome:
    """One Tilmet process and the scratch home it runs in; the home is removed on exit."""

    def __init__(self, tilmet, link_child_control=False, no_system_bus=False, programs=(), keep_stderr=False,
                 stop_timeout=10.0, callers_home=False):
        """tilmet: the program to run. programs: files (the program's folder mates) to copy
        into home/bin together with tilmet, which then runs from there. no_system_bus points
        the system bus at nothing, so that the link child finds no Bluetooth daemon.
        callers_home: the helper runs in the home and XDG folders this process was given
        (a test of another language made them and connects to the same service); nothing
        is created there but the control socket, and nothing is removed."""
        self.tilmet = tilmet
        self.link_child_control = link_child_control
        self.no_system_bus = no_system_bus
        self.programs = programs
        self.keep_stderr = keep_stderr
        self.stop_timeout = stop_timeout
        self.callers_home = callers_home
        self.helper = None
        self.control = None
        self._scratch = None

    # The home.
    def __enter__(self):
        if self.callers_home:
            self.home = os.environ["HOME"]
            self.runtime = os.environ["XDG_RUNTIME_DIR"]
            self.config = os.environ.get("XDG_CONFIG_HOME", os.path.join(self.home, ".config"))
        else:
            self._scratch = tempfile.TemporaryDirectory()
            self.home = self._scratch.name
            self.runtime = os.path.join(self.home, "run")
            os.makedirs(self.runtime, mode=0o700)
            self.config = os.path.join(self.home, ".config")
        self.knob_folder = os.path.join(self.config, "RezovErizo", "knob")
        self.service = os.path.join(self.runtime, "rezoverizo", SERVICE)
        self.control_path = os.path.join(self.home, "child.sock")
        if self.programs:
            self.bin = os.path.join(self.home, "bin")
            os.makedirs(self.bin)
            for path in (self.tilmet,) + tuple(self.programs):
                shutil.copy2(path, os.path.join(self.bin, os.path.basename(path)))
            self.tilmet = os.path.join(self.bin, os.path.basename(self.tilmet))
        self.env = dict(os.environ)
        if not self.callers_home:
            self.env.update(HOME=self.home, XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                            XDG_CACHE_HOME=os.path.join(self.home, ".cache"), XDG_RUNTIME_DIR=self.runtime)
        if self.link_child_control:
            self.env[LINK_CHILD_CONTROL] = self.control_path
        else:
            self.env.pop(LINK_CHILD_CONTROL, None)
        if self.no_system_bus:
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.home, "no-system-bus")
        return self

    def __exit__(self, *_):
        try:
            self.stop()
        finally:
            if self._scratch is not None:
                self._scratch.cleanup()
        return False

    # The helper.
    def start(self):
        """Starts Tilmet; with link_child_control the control socket listens first."""
        if self.link_child_control and self.control is None:
            import simulated_knob  # noqa: PLC0415  (needs python3-cryptography; only these tests use it)

            self.control = simulated_knob.LinkChildControl(self.control_path)
        self.helper = subprocess.Popen([self.tilmet], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=None if self.keep_stderr else subprocess.DEVNULL)
        return self.helper

    def stop(self):
        if self.helper is None or self.helper.poll() is not None:
            return
        self.helper.terminate()
        try:
            self.helper.wait(self.stop_timeout)
        except subprocess.TimeoutExpired:
            self.helper.kill()
            self.helper.wait()

    def serving(self):
        """True once the service socket listens. Its file appears at bind, a moment
        before listen, and a connect in between is refused; the kernel's table of Unix
        sockets says which is which without connecting (a probe would be a peer the
        helper logs)."""
        try:
            with open("/proc/net/unix") as table:
                next(table)
                for line in table:
                    fields = line.split()
                    # Num RefCount Protocol Flags Type St Inode Path; __SO_ACCEPTCON is 0x10000.
                    if len(fields) >= 8 and fields[7] == self.service and int(fields[3], 16) & 0x10000:
                        return True
        except OSError:
            return os.path.exists(self.service)
        return False

    def wait_service(self, timeout=30.0):
        """True once the helper serves its socket (False when it ended or never did)."""
        end = time.monotonic() + timeout
        while not self.serving() and time.monotonic() < end and self.helper.poll() is None:
            time.sleep(0.05)
        return self.serving()

    def admitted_link_child(self, timeout=20.0):
        """Starts the helper, lets its simulated link child connect and waits until the
        helper admits it by answering with its own stamp (a local frame of type 39). The
        control, or None when the child was never admitted."""
        self.start()
        self.control.accept()
        end = time.monotonic() + timeout
        while not any(f[2] == 39 for f in self.control.got) and time.monotonic() < end:
            self.control.pump(0.1)
        return self.control if any(f[2] == 39 for f in self.control.got) else None

    # What the helper keeps in the home.
    def _text(self, name):
        try:
            with open(os.path.join(self.knob_folder, name), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def pairing_text(self):
        return self._text("pairing.dat")

    def events_log(self):
        return self._text("knob_events.log")

    def events(self):
        """The events log as (time prefix, "source text", count) entries; repeats of a
        line (or of a block of lines) fold into one entry with the later time and a count."""
        out = []
        for line in self.events_log().splitlines():
            prefix, body = (line[:19], line[20:]) if re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ", line) else ("", line)
            folded = re.search(r" \(x(\d+)\)$", body)
            out.append((prefix, body[: folded.start()] if folded else body, int(folded.group(1)) if folded else 1))
        return out

    def log_mark(self, pattern):
        """The entries whose "source text" matches pattern (a regular expression, whole),
        to tell a later occurrence from these: a new occurrence is a new entry or changes
        the time or count of the entry it folds into, while old lines only leave."""
        return {entry for entry in self.events() if re.fullmatch(pattern, entry[1])}

    def logged_since(self, pattern, mark):
        return bool(self.log_mark(pattern) - mark)

    def wait_logged(self, line, timeout=10.0, pump=None):
        """Waits for a line of the events log (it keeps only the last 32 lines); pump, when
        given, runs while waiting (the knob's side must go on answering)."""
        end = time.monotonic() + timeout
        while line not in self.events_log() and time.monotonic() < end:
            if pump is not None:
                pump()
            else:
                time.sleep(0.05)
        return line in self.events_log()
