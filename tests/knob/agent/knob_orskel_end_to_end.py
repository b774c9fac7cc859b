#!/usr/bin/python3
"""A Wi-Fi knob paired and driving through the real Tilmet and the real Orskel, its link
child: a test copy of Tilmet with the built Orskel beside it, in a network namespace of
the test's own with a veth pair, the simulated knob (tests/support/simulated_knob.py)
behind a WebSocket server on the pair's far address, announced by the multicast DNS
responder (tests/support/knob_mdns_responder.py) as offering pairing.

  knob_orskel_end_to_end.py TILMET PROOFS_MODULE_DIR SUPPORT_DIR

An instance opens the pairing window with a code; Orskel, asked for a discovery pass,
finds the knob, dials it on its own (the window is open and the knob offers pairing) and
relays its WebSocket messages; the knob runs the code exchange, proves its key with AUTH
and checks AUTHOK; pairing.dat holds it; its turn reaches the instance as L_KNOB_INPUT.
Its WebSocket then ends with the window closed, and the remembered knob is dialled again
and drives again. Orskel is Tilmet's one child and ends with it.
Every frame the knob receives passes the second codec with no drop counted.
"""
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "..", "..", "support"))
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else ".")

import knob_local_peer as peer  # noqa: E402
import knob_raw_ws_server as ws  # noqa: E402
import knob_session_proofs as proofs  # noqa: E402  (generated from the helper's header)
import simulated_knob as sim  # noqa: E402

WIFI = 1
HOST_ADDRESS, KNOB_ADDRESS = "10.77.0.1", "10.77.0.2"
INSTANCE_NAME = "velko-knob-a1b2c3"
DEVICE = bytes([0xAB, 0, 0xCD, 0xA1, 0xB2, 0xC3, 0, 1])  # bytes 3-5 are the name's
faults = []


def expect(condition, text):
    if not condition:
        faults.append(text)
    return condition


class WebSocketKnob:
    """The knob's WebSocket side: accepts Orskel's connection, feeds each binary message
    to the simulated knob and sends each frame the knob writes as one binary message.
    Runs on the test's thread through pump; the listener is accepted on a thread."""

    def __init__(self, knob):
        self.knob = knob
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((KNOB_ADDRESS, 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.buffer = b""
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
        if self.conn is None:
            time.sleep(timeout)
            return
        self.knob.keep_alive()
        for frame in self.knob.take_outbox():
            self.conn.sendall(ws.frame(2, frame))
        ready, _, _ = select.select([self.conn], [], [], timeout)
        if not ready:
            return
        data = self.conn.recv(65536)
        if not data:
            raise ConnectionError("Orskel closed the knob's WebSocket (the knob got frame types %s)"
                                  % [r[1] for r in self.knob.received])
        messages, self.buffer = ws.client_frames(self.buffer + data)
        for opcode, payload in messages:
            if opcode == 2:
                self.knob.feed(payload, False, WIFI)
            elif opcode == 9:
                self.conn.sendall(ws.frame(10, payload))

    def until(self, condition, timeout=20.0, instance=None):
        end = time.monotonic() + timeout
        while not condition() and time.monotonic() < end:
            self.pump()
            if instance is not None:
                instance.pump(0)
        return condition()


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


def pairing_text(config):
    try:
        with open(os.path.join(config, "RezovErizo", "knob", "pairing.dat"), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def scenario(config, service, knob, knob_side):
    instance = peer.Instance(service, faults, b"orskel")
    instance.register()
    code = 4321
    knob.exchange.code = code
    instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 1, 0, code)))

    if not expect(knob_side.connected.wait(60), "Orskel never dialled the knob offering pairing"):
        return
    knob.hello(flags=sim.CAN_UPDATE | sim.LISTS_HOSTS)
    if not expect(knob_side.until(lambda: knob.welcome_result is not None, instance=instance), "no WELCOME through Orskel"):
        return
    expect(knob.welcome_result == 0, "the knob offering pairing: WELCOME %r, not accept" % knob.welcome_result)
    knob_side.until(lambda: knob.exchange.sealed or knob.exchange.failed is not None, 30, instance)
    if not expect(knob.exchange.sealed and knob.exchange.failed is None,
                  "the code exchange did not finish: %s" % knob.exchange.failed):
        return
    knob.auth()
    expect(knob_side.until(lambda: knob.authok_verified is not None, instance=instance) and knob.authok_verified,
           "the knob paired by code could not verify AUTHOK")
    end = time.monotonic() + 10
    while DEVICE.hex() not in pairing_text(config) and time.monotonic() < end:
        knob_side.pump()
    expect(DEVICE.hex() in pairing_text(config), "pairing.dat does not hold the knob paired over Wi-Fi")

    # The paired knob drives the one instance once its carrier settled as the knob's
    # transport, which the first STATE for it shows: its turn arrives with its sequence.
    expect(knob_side.until(lambda: knob.of_type(sim.STATE), 10, instance), "the paired knob was never sent its STATE")
    frame = knob.input(-600, 7, 0x01020304)
    sequence = frame[6] | (frame[7] << 8)
    got = lambda: [f[8:] for f in instance.frames if f[2] == 5]  # noqa: E731
    knob_side.until(lambda: got(), 10, instance)
    turns = got()
    if expect(turns and len(turns[0]) == 10, "the turn did not arrive as a 10-byte L_KNOB_INPUT: %r" % turns):
        t = turns[0]
        expect(t[:4] == bytes([4, 3, 2, 1]) and t[4:6] == bytes([0xA8, 0xFD]) and t[6:8] == bytes([7, 0]),
               "L_KNOB_INPUT %s does not carry the word and the deltas" % t.hex())
        expect(t[8] | (t[9] << 8) == sequence, "L_KNOB_INPUT carries sequence %s, not %d" % (t[8:].hex(), sequence))

    # The knob's WebSocket ends while it drives, with the pairing window closed: the
    # remembered knob is dialled again, proves its key and drives again.
    instance.send(peer.frame(14, instance.instance_id, struct.pack("<BBH", 0, 0, 0xFFFF)))
    knob_side.drop()
    if not expect(knob_side.connected.wait(60), "the remembered knob was not dialled again after its link ended"):
        return
    knob.hello()
    expect(knob_side.until(lambda: knob.welcome_result is not None, instance=instance) and knob.welcome_result == 0,
           "the remembered knob's HELLO: WELCOME %r, not accept" % knob.welcome_result)
    knob.auth()
    expect(knob_side.until(lambda: knob.authok_verified is not None, instance=instance) and knob.authok_verified,
           "the remembered knob could not authenticate again over Wi-Fi")
    states = len(knob.of_type(sim.STATE))
    expect(knob_side.until(lambda: len(knob.of_type(sim.STATE)) > states, 10, instance), "the knob back was sent no STATE")
    before = len(got())
    knob.input(3, 0, 5)
    expect(knob_side.until(lambda: len(got()) > before, 10, instance), "the knob back drove nothing")
    c = knob.reader.counters
    expect(c == {"crc": 0, "seq": 0, "dir": 0, "other": 0}, "the knob dropped frames from the helper: %s" % c)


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
    knob_side = WebSocketKnob(knob)
    responder = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(sim.__file__), "knob_mdns_responder.py"),
                                  KNOB_ADDRESS, str(knob_side.port), INSTANCE_NAME, "pairing=1"],
                                 stdout=subprocess.PIPE, text=True)
    expect(responder.stdout.readline().strip() == "ready", "the multicast DNS responder did not start")
    with tempfile.TemporaryDirectory() as home:
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        config = os.path.join(home, ".config")
        env = dict(os.environ)
        env.update(HOME=home, XDG_CONFIG_HOME=config, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-system-bus"))
        env.pop("REZOVERIZO_TEST_LINK_CHILD_CONTROL", None)
        helper = subprocess.Popen([tilmet], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        service = os.path.join(runtime, "rezoverizo", peer.SERVICE)
        try:
            end = time.monotonic() + 30
            while not os.path.exists(service) and time.monotonic() < end:
                time.sleep(0.05)
            if expect(os.path.exists(service), "Tilmet's service socket never appeared"):
                scenario(config, service, knob, knob_side)
            children = link_children(tilmet)
            expect([parent for _, parent in children] == [helper.pid], "Tilmet's link child is not one Orskel: %r" % children)
        except Exception as error:  # a knob that could not go on is a fault, with what came before
            faults.append("stopped: %s: %s" % (type(error).__name__, error))
        finally:
            helper.terminate()
            try:
                helper.wait(30)
            except subprocess.TimeoutExpired:
                helper.kill()
            # The link child ends with the local channel its helper closed.
            end = time.monotonic() + 30
            while link_children(tilmet) and time.monotonic() < end:
                time.sleep(0.05)
            expect(not link_children(tilmet), "Orskel outlived its Tilmet")
            responder.kill()
            responder.wait()
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
