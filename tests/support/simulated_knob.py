#!/usr/bin/python3
"""A simulated knob, written apart from the helper's code: it speaks the device wire
frames through knob_wire_codec.py and proves itself with python3-cryptography's HMAC,
keeping one pairing key per host identity as a real knob does.

It plays HELLO (device id, capability bits 4/5/6, both version bytes), AUTH and its
check of the host's AUTHOK, SECRET, INPUT, PRESS, PING and PONG (it answers the host's
PINGs), STATUS, TRANSPORT_PREF and a tagged BT_ADDRESS, and can inject a bad CRC,
garbage, another version, a stale sequence and a host-only type.

Firmware (the `ota` attribute, a FirmwareReceiver): it checks an OTA_OFFER against its
running build, its slot and the key ids it trusts, answers OTA_READY with its window,
takes OTA_DATA as a go-back-N receiver (in order only, acknowledging cumulatively, so a
lost chunk brings repeated acknowledgements), and when everything arrived checks the
SHA-256 the offer named and the file's Ed25519 signature, then sends OTA_RESULT. Faults
on request: a refusal status, another window or chunk size, lost chunks, odd
acknowledgements, a stall, an error, each result 1/2/3.

Code exchange (the `exchange` attribute, a CodeExchangeKnob): given the code it shows,
it answers the host's KEX with its own X25519 key, commits and reveals one code bit per
round, checks the host's openings, and sends its pairing key sealed under the HKDF keys,
then proves that key with AUTH. Faults on request: a wrong code, a reflected REVEAL, a
COMMIT out of turn, a SEALED_SECRET before the rounds, a bad tag. Every frame it
receives is kept in `received` after passing the second codec (and crcmod's
"crc-ccitt-false" inside it).

The carriers (LinkChildControl, SimulatedCarrier) bring it to the helper through the
simulated link child's control socket: the knob's frames go in as L_WIRE_RX packets with
the start flag, and the L_WIRE_TX frames the helper sends the child come back to it.
"""
import hashlib
import os
import select
import socket
import struct
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import constant_time, hashes, hmac
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import knob_wire_codec as codec

HELLO, WELCOME, STATE, INPUT, PRESS, PING, PONG, AUTH, AUTHOK, SECRET = 1, 2, 3, 4, 6, 7, 8, 9, 10, 11
STATUS, BT_ADDRESS, TRANSPORT_PREF = 19, 25, 28
OTA_OFFER, OTA_READY, OTA_DATA, OTA_ACK, OTA_RESULT = 20, 21, 22, 23, 24
KEX, COMMIT, REVEAL, SEALED_SECRET = 14, 15, 16, 17

CAN_UPDATE, CLAIMS_BOUND, LISTS_HOSTS = 0x10, 0x20, 0x40


def hmac_tag(key, message):
    mac = hmac.HMAC(bytes(key), hashes.SHA256())
    mac.update(bytes(message))
    return mac.finalize()[:16]


class FirmwareReceiver:
    """The knob's side of a firmware transfer. Settings a test may change before an offer:
    running_build, slot_bytes, trusted (key id -> raw Ed25519 public key), refuse (an
    OTA_READY status, 0 for ready), window, chunk, lose (offsets whose first arrival is
    lost), odd_ack (an offset acknowledged once instead of the real one), stall (data is
    ignored and nothing acknowledged while set), error_at (offset -> error code sent as
    OTA_ACK kind 1), results (what to send once everything arrived: [2], [1, 2], [3]),
    fail_code (the code of result 3)."""

    LAYOUT = dict(trailer=72, signature=64)

    def __init__(self, knob):
        self.knob = knob
        self.running_build = 0
        self.slot_bytes = 0x500000
        self.trusted = {}
        self.refuse = 0
        self.window = 4
        self.chunk = 32
        self.lose = set()
        self.odd_ack = None
        self.stall = False
        self.error_at = {}
        self.results = [2]
        self.fail_code = 6
        self.offers = []  # (size, build, digest16, key id) as received
        self.data_offsets = []  # every OTA_DATA offset, in arrival order
        self.acks = []  # every OTA_ACK sent (offset, kind, code)
        self.outcome = None  # "verified", "damaged", "bad signature", "failed"
        self._reset()

    def _reset(self):
        self.size = 0
        self.image = bytearray()
        self.expected = 0
        self.active = False

    def on_offer(self, body):
        size, build = struct.unpack_from("<II", body, 0)
        digest, key_id = bytes(body[8:24]), struct.unpack_from(">H", body, 24)[0]
        self.offers.append((size, build, digest, key_id))
        status = self.refuse
        if status == 0:
            if build <= self.running_build:
                status = 7
            elif key_id not in self.trusted:
                status = 5
            elif size > self.slot_bytes + self.LAYOUT["trailer"]:
                status = 9
        self._reset()
        self.digest, self.key_id, self.build = digest, key_id, build
        if status == 0:
            self.size, self.image, self.active = size, bytearray(size), True
        self.knob._send(OTA_READY, bytes([status, self.window, self.chunk, 0, 0, 0, 0, 0]))

    def _ack(self, offset, kind=0, code=0):
        self.acks.append((offset, kind, code))
        self.knob._send(OTA_ACK, struct.pack("<IBBxx", offset, kind, code))

    def on_data(self, body):
        offset = struct.unpack_from("<I", body, 0)[0]
        self.data_offsets.append(offset)
        if not self.active or self.stall:
            return
        if offset in self.error_at:
            self.active = False
            return self._ack(self.expected, 1, self.error_at[offset])
        if offset in self.lose:
            self.lose.discard(offset)
            return
        if offset == self.expected:
            take = min(32, self.size - offset)
            self.image[offset : offset + take] = body[4 : 4 + take]
            self.expected = offset + take
        if self.odd_ack is not None:
            odd, self.odd_ack = self.odd_ack, None
            return self._ack(odd)
        self._ack(self.expected)
        if self.expected == self.size:
            self._finish()

    def _finish(self):
        self.active = False
        data = bytes(self.image)
        if hashlib.sha256(data).digest()[:16] != self.digest:
            self.outcome = "damaged"
        else:
            signed = len(data) - self.LAYOUT["signature"]
            try:
                Ed25519PublicKey.from_public_bytes(self.trusted[self.key_id]).verify(data[signed:], data[:signed])
                self.outcome = "verified"
            except (InvalidSignature, KeyError):
                self.outcome = "bad signature"
        for result in self.results:
            if result == 2 and self.outcome != "verified":
                result = 3
            code = self.fail_code if self.outcome == "verified" else (3 if self.outcome == "damaged" else 6)
            self.knob._send(OTA_RESULT, bytes([result, 0, code if result == 3 else 0, 0]))
        if 2 in self.results and self.outcome == "verified":
            self.running_build = self.build

    def received_image(self):
        return bytes(self.image[: self.expected])


class CodeExchangeKnob:
    """The knob's side of the Wi-Fi code exchange: 14 rounds over the bits of the code it
    shows, then its pairing key sealed. `fault` is None, "wrong-code", "reflect",
    "commit-out-of-turn", "early-seal" or "bad-tag"; `failed` tells why it stopped."""

    ROUNDS = 14

    def __init__(self, knob):
        self.knob = knob
        self.code = None
        self.fault = None
        self.key = None
        self.round = 0
        self.sealed = False
        self.failed = None

    def _transcript(self, role, bit):
        k = self.knob
        return (self.knob.proofs.exchangeTranscriptTag + bytes([codec.VERSION]) + role + bytes([self.round, 0x80 + bit])
                + self.host_public + self.public + self.host_nonce + self.nonce + k.device_id + k.host_identity)

    def _bit(self):
        code = self.code ^ (1 << 3) if self.fault == "wrong-code" else self.code
        return (code >> self.round) & 1

    def on_kex(self, body):
        self.host_public, self.host_nonce = bytes(body[:32]), bytes(body[32:40])
        self.private = X25519PrivateKey.generate()
        self.public = self.private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.nonce = os.urandom(8)
        self.round, self.sealed, self.failed = 0, False, None
        self.knob._send(KEX, self.public + self.nonce)
        if self.fault == "early-seal":
            self.knob._send(SEALED_SECRET, bytes(48))

    def on_commit(self, body):
        self.host_commit = bytes(body)
        self.value = os.urandom(16)
        commit = hmac_tag(self.value, self._transcript(self.knob.proofs.knobRole, self._bit()))
        self.knob._send(COMMIT, commit)
        if self.fault == "commit-out-of-turn" and self.round == 2:
            self.knob._send(COMMIT, commit)

    def on_reveal(self, body):
        expected = hmac_tag(bytes(body), self._transcript(self.knob.proofs.hostRole, self._bit()))
        if not constant_time.bytes_eq(expected, self.host_commit):
            self.failed = "the host's opening of round %d does not match its commitment" % self.round
        self.knob._send(REVEAL, bytes(body) if self.fault == "reflect" else self.value)
        self.round += 1
        if self.round == self.ROUNDS and not self.failed:
            self._seal()

    def _seal(self):
        k = self.knob
        self.key = os.urandom(32)
        shared = self.private.exchange(X25519PublicKey.from_public_bytes(self.host_public))
        info = self.knob.proofs.exchangeLabel + k.device_id + k.host_identity
        keys = HKDF(algorithm=hashes.SHA256(), length=64, salt=self.host_nonce + self.nonce, info=info).derive(shared)
        sealed = bytes(a ^ b for a, b in zip(self.key, keys[:32]))
        tag = hmac_tag(keys[32:], self.knob.proofs.sealTag + bytes([codec.VERSION]) + self.host_public + self.public
                       + self.host_nonce + self.nonce + k.device_id + k.host_identity + sealed)
        if self.fault == "bad-tag":
            tag = bytes([tag[0] ^ 1]) + tag[1:]
        k.offered_key = self.key
        k._send(SEALED_SECRET, sealed + tag)
        self.sealed = True


class SimulatedKnob:
    def __init__(self, device_id, proofs, keys=None):
        self.device_id = bytes(device_id)
        self.proofs = proofs
        self.keys = dict(keys or {})  # host identity (16 bytes) -> pairing key (32 bytes)
        self.encoder = codec.Encoder()
        self.reader = codec.Reader("knob")
        self.received = []  # (version, type, flags, sequence, body)
        self.outbox = []  # frames waiting for the carrier
        self.sent = []  # every frame handed to the carrier, for stale repeats
        self.knob_nonce = bytes(8)
        self.host_identity = None
        self.host_nonce = None
        self.welcome_result = None
        self.offered_key = None
        self.authok_verified = None
        self.answer_pings = True
        self.last_sent_at = 0.0
        self.ota = FirmwareReceiver(self)
        self.exchange = CodeExchangeKnob(self)

    # What the knob sends.
    def _send(self, frame_type, body, version=codec.VERSION):
        frame = self.encoder.encode(frame_type, body, version)
        self.outbox.append(frame)
        self.sent.append(frame)
        self.last_sent_at = time.monotonic()
        return frame

    def hello(self, bound=None, flags=None, version=2, second=0, nonce=None):
        """A fresh HELLO; bound defaults to whether a key for the last host is held."""
        if flags is None:
            if bound is None:
                bound = self.host_identity in self.keys
            flags = CAN_UPDATE | LISTS_HOSTS | (CLAIMS_BOUND if bound else 0)
        self.knob_nonce = nonce if nonce is not None else os.urandom(8)
        self.welcome_result, self.authok_verified = None, None
        body = struct.pack("<I", flags) + self.device_id + self.knob_nonce + bytes([version, 0, 0, 0, 0, second, 0, 0])
        self.encoder.restart()
        return self._send(HELLO, body, version)

    def _proof_input(self, role):
        return (self.proofs.proofTag + bytes([codec.VERSION]) + role + self.device_id + self.host_identity + self.knob_nonce
                + self.host_nonce)

    def auth(self, key=None):
        """AUTH proving the key (by default the one held for the welcoming host)."""
        if key is None:
            key = self.offered_key if self.offered_key is not None else self.keys[self.host_identity]
        return self._send(AUTH, hmac_tag(key, self._proof_input(self.proofs.knobRole)))

    def secret(self, key=None):
        self.offered_key = key if key is not None else os.urandom(32)
        return self._send(SECRET, self.offered_key)

    def input(self, first, second=0, word=0):
        return self._send(INPUT, struct.pack("<Ihh", word, first, second))

    def press(self, kind, value, word=0):
        return self._send(PRESS, struct.pack("<IBBxx", word, kind, value))

    def ping(self, clock=0):
        return self._send(PING, struct.pack("<II", clock & 0xFFFFFFFF, 0))

    def status(self, build=None, failed1=0, failed2=0, kept=0):
        """STATUS with the build it runs (by default the firmware receiver's)."""
        build = self.ota.running_build if build is None else build
        return self._send(STATUS, struct.pack("<IIIHxx", build, failed1, failed2, kept))

    def transport_pref(self, transport):
        return self._send(TRANSPORT_PREF, bytes([transport]))

    def bt_address(self, address, address_type=0, key=None):
        key = key if key is not None else self.keys[self.host_identity]
        message = self.proofs.btAddressLabel + self.host_nonce + self.knob_nonce + bytes(address) + bytes([address_type])
        return self._send(BT_ADDRESS, bytes(address) + bytes([address_type, 0]) + hmac_tag(key, message))

    # Faults the knob can inject.
    def bad_crc(self, frame_type=INPUT, body=None):
        body = body if body is not None else bytes(codec.NAMES[frame_type][1])
        frame = bytearray(self.encoder.encode(frame_type, body))
        frame[-1] ^= 0xFF
        self.outbox.append(bytes(frame))

    def garbage(self, data=b"xyz"):
        self.outbox.append(bytes(data))

    def stale(self):
        """The last frame sent, again (same sequence)."""
        self.outbox.append(self.sent[-1])

    def host_only(self, frame_type=WELCOME):
        body = bytes(codec.NAMES[frame_type][1])
        self.outbox.append(self.encoder.encode(frame_type, body))

    def keep_alive(self, every=1.0):
        """A PING when an established knob sent nothing for a while, as the knob does."""
        if self.authok_verified and time.monotonic() - self.last_sent_at >= every:
            self.ping(int(time.monotonic() * 1000))

    def take_outbox(self):
        frames, self.outbox = self.outbox, []
        return frames

    # What the knob receives.
    def feed(self, data, packet_start, carrier):
        for version, frame_type, flags, sequence, body in self.reader.feed(data, packet_start, carrier):
            if not self.reader.accept_sequence(flags, sequence):
                continue
            self.received.append((version, frame_type, flags, sequence, body))
            self._handle(frame_type, body)

    def _handle(self, frame_type, body):
        if frame_type == WELCOME:
            self.host_identity = bytes(body[8:24])
            self.host_nonce = bytes(body[24:32])
            self.welcome_result = body[33]
        elif frame_type == AUTHOK:
            key = self.offered_key if self.offered_key is not None else self.keys.get(self.host_identity)
            expected = hmac_tag(key, self._proof_input(self.proofs.hostRole)) if key is not None else bytes(16)
            self.authok_verified = key is not None and constant_time.bytes_eq(expected, bytes(body))
            if self.authok_verified and self.offered_key is not None:
                self.keys[self.host_identity] = self.offered_key
                self.offered_key = None
        elif frame_type == KEX:
            self.exchange.on_kex(body)
        elif frame_type == COMMIT:
            self.exchange.on_commit(body)
        elif frame_type == REVEAL:
            self.exchange.on_reveal(body)
        elif frame_type == OTA_OFFER:
            self.ota.on_offer(body)
        elif frame_type == OTA_DATA:
            self.ota.on_data(body)
        elif frame_type == PING and self.answer_pings:
            self._send(PONG, struct.pack("<I", int(time.monotonic() * 1000) & 0xFFFFFFFF) + bytes(body[:4]))

    def of_type(self, frame_type):
        return [r for r in self.received if r[1] == frame_type]


def turn_command(knob, words):
    """One of the stand-ins' turn commands, as a person or a script types them: "turn DELTA"
    (an INPUT of DELTA steps of 0.01 dB), "burst N DELTA" (N INPUTs of DELTA sent together)
    or "flood N DELTA" (N INPUTs of DELTA and -DELTA by turns, sent together), as a knob
    spun fast sends them. Returns the answer "turned <the steps' sum>", or None for another
    command."""
    if len(words) == 2 and words[0] == "turn":
        steps = [int(words[1])]
    elif len(words) == 3 and words[0] in ("burst", "flood"):
        count, delta = int(words[1]), int(words[2])
        steps = [delta if words[0] == "burst" or i % 2 == 0 else -delta for i in range(count)]
    else:
        return None
    for step in steps:
        knob.input(step)
    return "turned %d" % sum(steps)


def turn_answer(knob, line):
    """A line of a stand-in's standard input carried out as turn_command's: its answer, or what
    the stand-in says of a line it does not know."""
    answer = turn_command(knob, line.split())
    return answer if answer is not None else "unknown command %r" % line.strip()


class KnobSessionFailed(Exception):
    pass


class KnobSession:
    """What a knob does by itself on its link, as the stand-ins a person runs play it:
    HELLO once its link is up (bound when it holds a key for the host it last knew), its
    pairing key through the code exchange (by_code, on Wi-Fi) or as SECRET once welcomed
    (Bluetooth, USB), then AUTH; with a key held, AUTH as soon as it is welcomed. step(),
    after every delivery, returns what the knob tells: "paired" once the host's AUTHOK
    proves the key, "driving" at the link's first STATE (the host made it the chosen
    knob); a failure raises KnobSessionFailed with why."""

    def __init__(self, knob, by_code):
        self.knob = knob
        self.by_code = by_code
        self.auth_sent = self.paired = self.driving = False
        self.states_before = 0

    def begin(self):
        """The link is up: a new session."""
        self.auth_sent = self.paired = self.driving = False
        self.states_before = len(self.knob.of_type(STATE))
        self.knob.hello()

    def step(self):
        knob, said = self.knob, []
        if self.by_code:
            if knob.exchange.failed is not None:
                raise KnobSessionFailed("the code exchange: %s" % knob.exchange.failed)
            if knob.exchange.sealed and not self.auth_sent:
                knob.auth()
                self.auth_sent = True
        elif knob.welcome_result == 0 and not self.auth_sent:
            if knob.host_identity not in knob.keys:
                knob.secret()
            knob.auth()
            self.auth_sent = True
        if knob.authok_verified is False:
            raise KnobSessionFailed("the helper's AUTHOK did not verify")
        if knob.authok_verified and not self.paired:
            self.paired = True
            said.append("paired")
        if self.paired and not self.driving and len(knob.of_type(STATE)) > self.states_before:
            self.driving = True
            said.append("driving")
        return said


class LinkChildControl:
    """The control socket of the simulated link child: takes its hello, lets it connect,
    sends its link commands and gathers the frames the helper sends it."""

    def __init__(self, path):
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        self.server.bind(path)
        self.server.listen(4)
        self.conn = None
        self.buffer = b""
        self.lines = []
        self.got = []  # local frames the helper sent the child

    def accept(self, timeout=30.0):
        ready, _, _ = select.select([self.server], [], [], timeout)
        if not ready:
            raise AssertionError("the link child never reported")
        self.conn, _ = self.server.accept()
        hello = self.wait_line(lambda line: line.startswith("hello "), timeout)
        self.command("connect")
        return hello

    def _pump(self, timeout):
        ready, _, _ = select.select([self.conn], [], [], timeout)
        if not ready:
            return
        data = self.conn.recv(65536)
        if not data:
            raise AssertionError("the link child went away")
        self.buffer += data
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            text = line.decode()
            if text.startswith("got "):
                self.got.append(bytes.fromhex(text[4:]))
            else:
                self.lines.append(text)

    def wait_line(self, match, timeout=20.0):
        end = time.monotonic() + timeout
        while True:
            for i, line in enumerate(self.lines):
                if match(line):
                    del self.lines[: i + 1]
                    return line
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no line from the link child matched (last: %r)" % self.lines[-3:])
            self._pump(min(left, 0.2))

    def command(self, line):
        self.conn.sendall((line + "\n").encode())
        self.wait_line(lambda l: l == "ok " + line)

    def pump(self, timeout=0.05):
        self._pump(timeout)

    def take_wire_tx(self, carrier, link):
        """The device frames the helper sent on one link since the last call."""
        out, keep = [], []
        for frame in self.got:
            if len(frame) >= 12 and frame[2] == 35 and frame[8] == carrier and struct.unpack_from("<H", frame, 10)[0] == link:
                out.append(frame[12:])
            else:
                keep.append(frame)
        self.got = keep
        return out


class SimulatedCarrier:
    """One link of a simulated USB (3) or Bluetooth LE (2) carrier: packets of 64 or 20
    bytes, the first of each frame with the start flag."""

    PACKET = {3: 64, 2: 20}

    def __init__(self, control, carrier, link, knob):
        self.control, self.carrier, self.link, self.knob = control, carrier, link, knob

    def up(self):
        self.control.command("up %d %d" % (self.carrier, self.link))

    def down(self):
        self.control.command("down %d %d" % (self.carrier, self.link))

    def flush(self):
        size = self.PACKET[self.carrier]
        self.knob.keep_alive()
        for frame in self.knob.take_outbox():
            for at in range(0, len(frame), size):
                start = 1 if at == 0 else 0
                self.control.command("rx %d %d %d %s" % (self.carrier, start, self.link, frame[at : at + size].hex()))

    def deliver(self):
        for frame in self.control.take_wire_tx(self.carrier, self.link):
            self.knob.feed(frame, True, self.carrier)

    def exchange_until(self, condition, timeout=20.0):
        """Sends what the knob has, then relays the helper's frames until condition()."""
        end = time.monotonic() + timeout
        while True:
            self.flush()
            self.deliver()
            if condition():
                return True
            if time.monotonic() > end:
                return False
            self.control.pump(0.05)
