#!/usr/bin/python3
"""The Wi-Fi side of a simulated knob (simulated_knob.py): the WebSocket server a knob
on Wi-Fi runs, on an address of the caller's (knob_raw_ws_server.py speaks the protocol)."""
import select
import socket
import threading
import time

import knob_raw_ws_server as ws

WIFI = 1


class WebSocketKnob:
    """The knob's WebSocket side: accepts Orskel's connection, feeds each binary message
    to the simulated knob and sends each frame the knob writes as one binary message.
    Runs on the test's thread through pump; the listener is accepted on a thread. A
    connection Orskel ends is counted in `ended`; a `silent` knob keeps its WebSocket
    (it answers its pings) but sends nothing of its own and answers no PING."""

    def __init__(self, knob, address):
        self.knob = knob
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((address, 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.buffer = b""
        self.ended = 0
        self.silent = False
        self.connected = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.listener.accept()
            path, key = ws.read_request(conn)
            if path is None:
                conn.close()
                continue
            conn.sendall(ws.switching_protocols(key))
            self.buffer = b""
            self.conn = conn
            self.connected.set()

    def drop(self):
        """The knob leaves the network for a moment: its WebSocket ends."""
        self.connected.clear()
        conn, self.conn = self.conn, None
        conn.close()

    def pump(self, timeout=0.05):
        conn = self.conn
        if conn is None:
            time.sleep(timeout)
            return
        self.knob.answer_pings = not self.silent
        if not self.silent:
            self.knob.keep_alive()
            for frame in self.knob.take_outbox():
                conn.sendall(ws.frame(2, frame))
        ready, _, _ = select.select([conn], [], [], timeout)
        if not ready:
            return
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if not data:  # Orskel ended the link
            self.connected.clear()
            self.conn = None
            self.ended += 1
            conn.close()
            return
        messages, self.buffer = ws.client_frames(self.buffer + data)
        for opcode, payload in messages:
            if opcode == 2:
                self.knob.feed(payload, False, WIFI)
            elif opcode == 9:
                conn.sendall(ws.frame(10, payload))

    def until(self, condition, timeout=20.0, instance=None):
        end = time.monotonic() + timeout
        while not condition() and time.monotonic() < end:
            self.pump()
            if instance is not None:
                instance.pump(0)
        return condition()
