#!/usr/bin/env python3
"""Another local user's watcher of a shared temporary folder: for every file that appears there
(inotify), it creates first, as its own program, the final name that file's name suggests: the
name without a hidden writer's dot and "_temp<hex>" tail (what a program writing a helper through
a temporary file renames it to). A planted program that runs records the user it ran as in
EVIDENCE and fails.

    helper_name_planter.py FOLDER EVIDENCE

Prints "watching" once the watch is set, then one line per planted name; ends on SIGTERM or when
its standard input closes."""
import ctypes
import ctypes.util
import os
import re
import select
import struct
import sys

IN_CREATE = 0x100
IN_MOVED_TO = 0x80
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000

folder, evidence = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CREATE | IN_MOVED_TO) < 0:
    sys.exit("helper_name_planter: no watch on %s: %s" % (folder, os.strerror(ctypes.get_errno())))

planted_program = ("#!/bin/sh\nid -u >> '%s/planted-ran'\nexit 1\n" % evidence).encode()
hidden_writer = re.compile(r"^\.?(?P<final>.+?)_temp[0-9a-fA-F]+$")


def candidates(name):
    match = hidden_writer.match(name)
    if match:
        yield match.group("final")
    elif name.startswith("."):
        yield name[1:]


def plant(name):
    path = os.path.join(folder, name)
    try:
        made = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o755)
    except OSError:
        return
    os.write(made, planted_program)
    os.fchmod(made, 0o755)
    os.close(made)
    print("planted " + name, flush=True)


print("watching", flush=True)
while True:
    ready, _, _ = select.select([fd, sys.stdin], [], [])
    if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
        break
    if fd not in ready:
        continue
    try:
        data = os.read(fd, 65536)
    except BlockingIOError:
        continue
    offset = 0
    while offset < len(data):
        _, mask, _, length = struct.unpack_from("iIII", data, offset)
        name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="replace")
        offset += 16 + length
        for candidate in candidates(name):
            plant(candidate)
