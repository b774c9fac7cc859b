#!/usr/bin/python3
"""A firmware update through the real Tilmet program: a copy of Tilmet and its simulated
link child ("Orskel") in a folder of their own, with a `velko_knob_fw.qkfw` beside them
written and signed by tests/support/make_knob_firmware_fixtures.py, and a simulated knob
(tests/support/simulated_knob.py) adopted over USB that reports an older build.

  knob_firmware_end_to_end.py PROGRAM_DIR PROOFS_MODULE_DIR SUPPORT_DIR LAYOUT_HEADER TEST_KEY

Cases: the offer names the file's size, build, the first 16 bytes of `sha256sum` and the
key id big-endian; a knob that stalls gets the window again after a second; a lost chunk
brings it again; what the knob received `cmp`s equal to the file, its signature checks
with the test key; the file replaced mid-transfer is not sent, and once the knob is back
on the new build the replaced file is offered; a refusal ends that offer; an
acknowledgement off the chunk grid ends the transfer; a knob that fails the install is
not offered that build again.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "..", "..", "support"))
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else ".")

import knob_session_proofs as proofs  # noqa: E402  (generated from the helper's header)
import make_knob_firmware_fixtures as fixtures  # noqa: E402
import simulated_knob as sim  # noqa: E402
from tilmet_scratch_home import TilmetScratchHome  # noqa: E402

USB = 3
TEST_KEY_ID = 0xE7
faults = []


def expect(condition, text):
    if not condition:
        faults.append(text)
    return condition


def device(n):
    return bytes([0xAB, 0, 0xCD, 0, 0, 0, n, n])


def sha256sum(path):
    return bytes.fromhex(subprocess.run(["sha256sum", path], check=True, capture_output=True, text=True).stdout.split()[0])


def write_image(layout, pem, path, size, version, seed):
    """Writes beside the file and renames it over, as an installer would."""
    temporary = path + ".new"
    with open(temporary, "wb") as f:
        f.write(fixtures.signed_file(fixtures.read_layout(layout), pem, size, version, None, seed))
    os.replace(temporary, path)


def scenario(control, image, layout, pem, folder):
    old = open(image, "rb").read()
    knob = sim.SimulatedKnob(device(1), proofs)
    knob.ota.running_build = 20
    knob.ota.trusted = {TEST_KEY_ID: fixtures.make_key(pem)}
    knob.ota.window = 4
    knob.ota.stall = True
    knob.ota.lose = {128}
    usb = sim.SimulatedCarrier(control, USB, 11, knob)
    usb.up()
    knob.hello()
    expect(usb.exchange_until(lambda: knob.welcome_result is not None) and knob.welcome_result == 0, "the knob was not welcomed")
    knob.secret()
    knob.auth()
    if not expect(usb.exchange_until(lambda: knob.authok_verified is not None) and knob.authok_verified, "the knob was not adopted"):
        return
    knob.status()

    # The offer follows the STATUS once its short hold passed.
    if not expect(usb.exchange_until(lambda: knob.ota.offers, 15), "no OTA_OFFER after STATUS with an older build"):
        return
    size, build, digest, key_id = knob.ota.offers[0]
    offer_body = knob.of_type(sim.OTA_OFFER)[0][4]
    expect((size, build) == (len(old), 27), "the offer names %d bytes, build %d" % (size, build))
    expect(digest == sha256sum(image)[:16], "the offer's digest %s is not the start of sha256sum" % digest.hex())
    expect(key_id == TEST_KEY_ID and offer_body[24:28] == bytes([0, TEST_KEY_ID, 0, 0]),
           "the key id is not big-endian in the offer: %s" % offer_body[24:28].hex())

    # The stalled knob gets the first window, and the same window again a second later.
    expect(usb.exchange_until(lambda: knob.ota.data_offsets[:4] == [0, 32, 64, 96], 10),
           "the first window was not offsets 0, 32, 64, 96: %r" % knob.ota.data_offsets[:8])
    first_window_at = time.monotonic()
    expect(usb.exchange_until(lambda: knob.ota.data_offsets.count(0) >= 2, 10), "a stalled knob got no resend")
    expect(time.monotonic() - first_window_at >= 0.8, "the window was resent before its second passed")
    knob.ota.stall = False

    # The chunk at 128 is lost once: it comes again (the knob repeats its acknowledgement).
    expect(usb.exchange_until(lambda: knob.ota.data_offsets.count(128) >= 2, 10), "the lost chunk at 128 never came again")
    expect(any(ack == (128, 0, 0) for ack in knob.ota.acks[knob.ota.acks.index((128, 0, 0)) + 1 :]),
           "the knob's lost chunk brought no repeated acknowledgement")

    # Replaced while the transfer runs: the transfer goes on with the bytes it started with.
    write_image(layout, pem, image, 1100, "1.4.28", 2)
    new = open(image, "rb").read()
    expect(usb.exchange_until(lambda: knob.ota.outcome is not None, 30), "the transfer never completed")
    expect(knob.ota.outcome == "verified", "the knob could not verify what it received: %s" % knob.ota.outcome)
    received = os.path.join(folder, "received.qkfw"), os.path.join(folder, "sent.qkfw")
    with open(received[0], "wb") as f:
        f.write(knob.ota.received_image())
    with open(received[1], "wb") as f:
        f.write(old)
    expect(subprocess.run(["cmp", received[0], received[1]]).returncode == 0, "what the knob received differs from the file")
    expect(all(offset % 32 == 0 and offset < len(old) for offset in knob.ota.data_offsets), "a chunk offset off the grid")
    usb.exchange_until(lambda: False, 0.3)

    # The knob restarts into build 27: a new HELLO, and the replaced file (build 28) is offered.
    knob.ota.refuse = 6
    knob.hello()
    expect(usb.exchange_until(lambda: knob.welcome_result is not None) and knob.welcome_result == 0, "the restarted knob was not welcomed")
    knob.auth()
    expect(usb.exchange_until(lambda: knob.authok_verified is not None) and knob.authok_verified, "the restarted knob did not authenticate")
    knob.status()
    expect(usb.exchange_until(lambda: len(knob.ota.offers) >= 2, 15), "the replaced file was not offered after the transfer")
    if len(knob.ota.offers) >= 2:
        size, build, digest, _ = knob.ota.offers[1]
        expect((size, build, digest) == (len(new), 28, sha256sum(image)[:16]),
               "the second offer names %d bytes, build %d, %s" % (size, build, digest.hex()))
    # Refused with status 6: nothing is sent for it, and it is not offered again.
    count = len(knob.ota.data_offsets)
    usb.exchange_until(lambda: False, 2.5)
    expect(len(knob.ota.data_offsets) == count and len(knob.ota.offers) == 2, "a refused offer went on or came again")

    # A second knob acknowledges offset 48, off the chunk grid: the helper stops sending.
    other = sim.SimulatedKnob(device(2), proofs)
    other.ota.running_build = 20
    other.ota.trusted = knob.ota.trusted
    other.ota.odd_ack = 48
    usb2 = sim.SimulatedCarrier(control, USB, 12, other)
    usb2.up()
    other.hello()
    expect(usb2.exchange_until(lambda: other.welcome_result is not None) and other.welcome_result == 0, "the second knob was not welcomed")
    other.secret()
    other.auth()
    expect(usb2.exchange_until(lambda: other.authok_verified is not None) and other.authok_verified, "the second knob was not adopted")
    other.status()
    expect(usb2.exchange_until(lambda: (48, 0, 0) in other.ota.acks, 15), "the second knob was never offered and sent data")
    usb2.exchange_until(lambda: False, 2.5)
    # Only the first window was ever sent: no further window and no resend a second later.
    first_window = [32 * i for i in range(other.ota.window)]
    expect(sorted(other.ota.data_offsets) == sorted(set(other.ota.data_offsets))
           and set(other.ota.data_offsets) <= set(first_window),
           "the helper went on sending after an acknowledgement of 48: %r" % other.ota.data_offsets)
    expect(len(other.ota.offers) == 1, "a knob that broke the transfer rules was offered again at once")

    # A third knob takes everything and then fails the install itself (result 3, code 4).
    third = sim.SimulatedKnob(device(3), proofs)
    third.ota.running_build = 20
    third.ota.trusted = knob.ota.trusted
    third.ota.results, third.ota.fail_code = [1, 3], 4
    usb3 = sim.SimulatedCarrier(control, USB, 13, third)
    usb3.up()
    third.hello()
    expect(usb3.exchange_until(lambda: third.welcome_result is not None) and third.welcome_result == 0, "the third knob was not welcomed")
    third.secret()
    third.auth()
    expect(usb3.exchange_until(lambda: third.authok_verified is not None) and third.authok_verified, "the third knob was not adopted")
    third.status()
    expect(usb3.exchange_until(lambda: third.ota.outcome is not None, 30), "the third knob never received the whole image")
    expect(third.ota.received_image() == new, "the third knob did not receive the replaced file")
    usb3.exchange_until(lambda: False, 2.5)
    expect(len(third.ota.offers) == 1, "a build that failed to install was offered again")

    for k, name in ((knob, "first"), (other, "second"), (third, "third")):
        c = k.reader.counters
        expect(c == {"crc": 0, "seq": 0, "dir": 0, "other": 0}, "the %s knob dropped frames from the helper: %s" % (name, c))


def main():
    programs, layout, pem = sys.argv[1], sys.argv[4], sys.argv[5]
    with TilmetScratchHome(os.path.join(programs, "Tilmet"), link_child_control=True,
                           programs=(os.path.join(programs, "Orskel"),)) as home:
        image = os.path.join(home.bin, "velko_knob_fw.qkfw")
        write_image(layout, pem, image, 1000, "1.4.27", 1)
        try:
            control = home.admitted_link_child()
            if expect(control is not None, "the link child was never admitted"):
                scenario(control, image, layout, pem, home.home)
        except Exception as error:  # a knob that could not go on is a fault, with what came before
            faults.append("stopped: %s: %s" % (type(error).__name__, error))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
