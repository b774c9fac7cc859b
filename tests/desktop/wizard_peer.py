#!/usr/bin/python3
"""The wizard's side of the wizard channel for the desktop host's tests: a process of its own
that holds the wizard's lease with fcntl.lockf and talks to the host's socket as a plain
AF_UNIX client. Arguments: the socket path and the lease file. Commands come on standard input,
one per line, and each is answered with one line:

  lock            take the lease (an exclusive lock on the whole file): "locked" or "busy"
  unlock          drop it (close the file): "unlocked"
  ask <line>      send <line> and a line feed, read until the host closes: the reply line
                  without its line feed, "<empty>" for an empty line, "<none>" for no reply
  uuid4 <text>    "yes" when <text> is a version-4 UUID in its canonical lower-case form
"""
import fcntl
import os
import socket
import sys
import uuid

socket_path, lease_path = sys.argv[1], sys.argv[2]
lease_fd = None


def ask(line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)  # a hang guard only; the host answers or closes long before
        s.connect(socket_path)
        s.sendall(line.encode("utf-8") + b"\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if not data:
        return "<none>"
    if data == b"\n":
        return "<empty>"
    return data.decode("utf-8").rstrip("\n")


def is_uuid4(text):
    try:
        value = uuid.UUID(text)
    except ValueError:
        return False
    return value.version == 4 and str(value) == text


for command in sys.stdin:
    command = command.rstrip("\n")
    verb, _, rest = command.partition(" ")
    if verb == "lock":
        fd = os.open(lease_path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            lease_fd = fd
            answer = "locked"
        except OSError:
            os.close(fd)
            answer = "busy"
    elif verb == "unlock":
        if lease_fd is not None:
            os.close(lease_fd)
            lease_fd = None
        answer = "unlocked"
    elif verb == "ask":
        answer = ask(rest)
    elif verb == "uuid4":
        answer = "yes" if is_uuid4(rest) else "no"
    else:
        answer = "unknown command"
    print(answer, flush=True)
