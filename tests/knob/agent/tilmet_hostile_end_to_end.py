#!/usr/bin/python3
"""The real Tilmet under hostile files and a burst of peers, each row a run of the program
in a scratch home of its own, asserting the outcome, a bound on the time it takes and one on
the helper's memory:

- a folder where host_id.dat goes: the helper serves nothing, writes one events-log line
  naming the identity file and why, says so on its standard error and exits non-zero;
- a file where the knob folder goes: no events log can be written there; the reason goes to
  standard error, naming the folder, and the exit is non-zero;
- 3000 peers that register and close at once, then an honest instance: it is admitted and
  registered on its first connection (a lock-out shows as a refused connection), well within
  a second.

    tilmet_hostile_end_to_end.py TILMET
"""
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from knob_local_peer import Instance, encode_packet, frame  # noqa: E402
from tilmet_scratch_home import TilmetScratchHome  # noqa: E402

# Guards against a hang only: every wait below ends on an event first.
EXIT_BOUND_S = 60.0
# The helper's peak resident memory, sanitizers included.
MEMORY_BOUND_KB = 1536 * 1024
# How long the honest instance may take from its connect to its registration after the burst:
# far above the few milliseconds it takes, far below the second a lock-out cost.
HONEST_BOUND_S = 1.0


def peak_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_to_exit(home):
    """Runs the helper until it ends; (exit code, standard error, seconds, peak kB)."""
    started = time.monotonic()
    helper = subprocess.Popen([home.tilmet], env=home.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    peak = 0
    while helper.poll() is None and time.monotonic() - started < EXIT_BOUND_S:
        peak = max(peak, peak_kb(helper.pid))
        time.sleep(0.02)
    if helper.poll() is None:
        helper.kill()
    _, err = helper.communicate()
    return helper.returncode, err.decode("utf-8", "replace"), time.monotonic() - started, peak


def unserved_row(faults, name, prepare, stderr_names, log_line):
    with TilmetScratchHome(sys.argv[1]) as home:
        os.makedirs(os.path.dirname(home.knob_folder), exist_ok=True)
        prepare(home)
        code, err, seconds, peak = run_to_exit(home)
        print("%s: exit %s after %.1f s, peak %d kB, stderr %r" % (name, code, seconds, peak, err.strip()))
        if code in (0, None) or seconds >= EXIT_BOUND_S:
            faults.append("%s: the helper did not end with a failure (exit %s after %.1f s)" % (name, code, seconds))
        if stderr_names not in err or home.knob_folder not in err:
            faults.append("%s: its standard error does not name %r: %r" % (name, stderr_names, err))
        if peak > MEMORY_BOUND_KB:
            faults.append("%s: peak memory %d kB" % (name, peak))
        if home.serving():
            faults.append("%s: a socket is served" % name)
        if log_line is not None:
            lines = [body for _, body, _ in home.events()]
            if lines.count(log_line) != 1:
                faults.append("%s: the events log does not hold the line %r once: %r" % (name, log_line, lines))


def burst_row(faults):
    with TilmetScratchHome(sys.argv[1]) as home:
        helper = home.start()
        if not home.wait_service():
            faults.append("burst: Tilmet did not serve")
            return
        register = frame(1, 0, struct.pack("<IIB", os.getpid(), 15, 0) + b"burst".ljust(31, b"\0") + b"\0")
        for _ in range(3000):
            peer = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
            try:
                peer.connect(home.service)
                peer.send(encode_packet(2, 1, [("f", register)]))
            except OSError:
                pass
            peer.close()
        started = time.monotonic()
        honest_faults = []
        honest = Instance(home.service, honest_faults, b"honest")
        honest.register()
        seconds = time.monotonic() - started
        peak = peak_kb(helper.pid)
        print("burst: the honest instance registered in %.3f s on its first connection, peak %d kB" % (seconds, peak))
        faults.extend("burst: " + f for f in honest_faults)
        if honest.closed:
            faults.append("burst: the honest instance's connection was closed")
        if seconds > HONEST_BOUND_S:
            faults.append("burst: the honest instance took %.3f s" % seconds)
        if peak > MEMORY_BOUND_KB:
            faults.append("burst: peak memory %d kB" % peak)
        if helper.poll() is not None:
            faults.append("burst: the helper ended")


def main():
    faults = []
    unserved_row(faults, "a folder at host_id.dat",
                 lambda home: os.makedirs(os.path.join(home.knob_folder, "host_id.dat")),
                 "host_id.dat is a folder", "helper not served: host_id.dat is a folder")
    unserved_row(faults, "a file at the knob folder",
                 lambda home: open(home.knob_folder, "w").close(),
                 "cannot create the knob folder ", None)
    burst_row(faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
