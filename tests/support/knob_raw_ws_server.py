#!/usr/bin/python3
"""A knob's WebSocket side that misbehaves on purpose, for the client's tests.

Listens on ADDRESS (port chosen by the system, printed first). The request's path names
the case: the handshake answers of "/status-200", "/bad-accept" and "/mixed-case", or,
after a correct answer, the frames of "/masked", "/rsv", "/fragmented-ping", "/ping-126",
"/len16-100", "/len16-300", "/len64", "/three", "/two-pings", "/partial" (any other
path: no frames at all). Then it reads
the client's frames and prints one line per frame ("frame OPCODE HEXPAYLOAD") and
"closed" when the connection ends.
Usage: knob_raw_ws_server.py ADDRESS
Imported, its request reading, 101 answer and frame codec serve a well-behaved knob.
"""
import base64
import hashlib
import socket
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload, fin=True, masked=False, rsv=0, length_form=None):
    first = (0x80 if fin else 0) | rsv | opcode
    n = len(payload)
    mask_bit = 0x80 if masked else 0
    if length_form == 16 or (length_form is None and 126 <= n <= 0xFFFF):
        header = bytes([first, mask_bit | 126]) + n.to_bytes(2, "big")
    elif length_form == 64:
        header = bytes([first, mask_bit | 127]) + n.to_bytes(8, "big")
    else:
        header = bytes([first, mask_bit | n])
    if masked:
        key = b"\x01\x02\x03\x04"
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        header += key
    return header + payload


FRAMES = {
    "/masked": frame(2, b"abc", masked=True),
    "/rsv": frame(2, b"abc", rsv=0x40),
    "/fragmented-ping": frame(9, b"p", fin=False),
    "/ping-126": frame(9, b"x" * 126),
    "/len16-100": frame(2, b"y" * 100, length_form=16),
    "/len16-300": frame(2, b"z" * 300, length_form=16),
    "/len64": frame(2, b"w" * 130, length_form=64),
    "/three": frame(2, b"one") + frame(2, b"two") + frame(2, b"three"),
    "/two-pings": frame(9, b"first") + frame(9, b"second"),
    "/partial": frame(2, b"0123456789")[:5],
}

out_lock = threading.Lock()


def say(line):
    with out_lock:
        print(line, flush=True)


def client_frames(buffer):
    """The client's whole (masked) frames at the start of buffer as (opcode, payload), and
    the bytes left over."""
    out = []
    while len(buffer) >= 2:
        n = buffer[1] & 0x7F
        at = 2
        if n == 126:
            if len(buffer) < 4:
                break
            n = int.from_bytes(buffer[2:4], "big")
            at = 4
        if len(buffer) < at + 4 + n:
            break
        key = buffer[at:at + 4]
        out.append((buffer[0] & 0x0F, bytes(b ^ key[i % 4] for i, b in enumerate(buffer[at + 4:at + 4 + n]))))
        buffer = buffer[at + 4 + n:]
    return out, buffer


def read_request(connection):
    """The client's upgrade request: its path and its Sec-WebSocket-Key, or (None, b"")
    when the connection ends first."""
    request = b""
    while b"\r\n\r\n" not in request:
        data = connection.recv(4096)
        if not data:
            return None, b""
        request += data
    lines = request.split(b"\r\n")
    key = b""
    for line in lines[1:]:
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
    return lines[0].split(b" ")[1].decode(), key


def switching_protocols(key):
    """The 101 answer to a request with this key (header names in odd cases on purpose)."""
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    return (b"HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\n"
            b"connection: keep-alive, Upgrade\r\nsec-websocket-accept: " + accept + b"\r\n\r\n")


def read_frames(connection):
    buffer = b""
    while True:
        data = connection.recv(4096)
        if not data:
            break
        frames, buffer = client_frames(buffer + data)
        for opcode, payload in frames:
            say("frame %d %s" % (opcode, payload.hex()))


def serve(connection):
    path, key = read_request(connection)
    if path is None:
        return
    if path == "/status-200":
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    elif path == "/bad-accept":
        connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           b"Sec-WebSocket-Accept: " + base64.b64encode(b"x" * 20) + b"\r\n\r\n")
    else:
        connection.sendall(switching_protocols(key) + FRAMES.get(path, b""))
    try:
        read_frames(connection)
    except OSError:
        pass
    say("closed")
    connection.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((sys.argv[1], 0))
    listener.listen(8)
    say(str(listener.getsockname()[1]))
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
