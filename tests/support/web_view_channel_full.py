"""Exits 0 when the command channel of one of the given web view children is full: the
channel's write end, opened through the host's descriptor of it, is not writable, so a writer
that waits for room there waits until the child reads again. Exits 1 otherwise.

usage: web_view_channel_full.py HOST_PID CHILD_PID...
"""
import os
import select
import sys

host = sys.argv[1]
for pid in sys.argv[2:]:
    try:
        args = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
        fd = args[args.index(b"--juce-gtkwebkitfork-child") + 1].decode()
        pipe = os.readlink(f"/proc/{pid}/fd/{fd}")
        for entry in os.listdir(f"/proc/{host}/fd"):
            if os.readlink(f"/proc/{host}/fd/{entry}") != pipe:
                continue
            end = os.open(f"/proc/{host}/fd/{entry}", os.O_WRONLY | os.O_NONBLOCK)
            try:
                poller = select.poll()
                poller.register(end, select.POLLOUT)
                if not poller.poll(0):
                    sys.exit(0)
            finally:
                os.close(end)
    except (OSError, ValueError, IndexError):
        pass
sys.exit(1)
