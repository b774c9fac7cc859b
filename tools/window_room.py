#!/usr/bin/python3
"""The simulated rooms a measurement through Ondrel's window takes (tools/window_run.sh's
window_measurement_room), and what is true of each, written beside it.

    window_room.py ROOM_FILE TRUTH_FILE [--room shipped | --room LEFT,RIGHT,LOUDER,SPACING]

--room shipped (the default): the repository's room (src/wizard/tools/two_loudspeaker_room.json),
  whose direct sounds are single whole-sample taps.
--room LEFT,RIGHT,LOUDER,SPACING: a generated room. The Left loudspeaker's direct sound reaches
  the seat LEFT frames after it is played and the Right one's RIGHT frames after (each may fall
  between two samples, e.g. 420.333), the Right one LOUDER dB louder than the Left (negative:
  quieter); the two loudspeakers stand SPACING frames of air apart (at 48 kHz and 343 m/s). Each
  direct sound is band-limited (a Kaiser-windowed sinc centred on its arrival) and followed by an
  early reflection. SPACING must close a triangle with the two seat distances (no wider than
  their sum, no narrower than their difference): a room whose loudspeakers stand further apart
  than the seat can hear them is none a person can stand in. A direct sound arrives at least
  HALF_TAPS frames and at most MAX_ARRIVAL frames after it is played, and the loudspeakers stand
  at most MAX_SPACING frames apart: the capture records STOP_SILENCE frames after a sweep ends
  (the 48 kHz sweep's stop silence), and a response that ends later than that is cut off,
  its sweep's last part unrecorded. What the response needs of those frames is the device's
  round trip (its input and output latency and its largest block) and the response's own
  length after its direct sound (the early reflection; the nearfield row's far loudspeaker is
  one tap).

Both rooms play the same microphone: the seat, and "nearfield-K" parked in front of loudspeaker
K at the nearfield screen's standing distance, hearing the other loudspeaker from SPACING away.

TRUTH_FILE (JSON): per loudspeaker (the seat's paths to input channel 0, by output channel) its
direct sound's true arrival in frames (to a fraction of a sample) and its band-limited height
(the peak of the continuous sound the samples carry), both of the path's impulse response before
the path's own delayFrames and gain, which a reader adds as the room it runs says. The shipped
room's are its largest sample, where and as high as it is.

Run with /usr/bin/python3 (Debian's python3-numpy).
"""

import argparse
import json
import math
import os
import sys

import numpy as np

RATE, AIR = 48000, 343.0
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "wizard", "tools",
                       "two_loudspeaker_room.json")
# The microphone's preamp turned up by 7 dB, as the wizard's level checks ask: the sensitivity
# test's pink-noise peak then sits mid-band (-22 dBFS), however long the room's faster clock makes
# its one-second bursts (the peak of a longer one is higher).
PREAMP = 2.24
# A generated room's louder direct sound is as high as the shipped room's louder one, so that the
# wizard's level checks find it where they find the shipped room's.
GENERATED_LOUDER_HEIGHT = 0.5
# Half the length of a band-limited direct sound, in samples either side of its arrival.
HALF_TAPS = 48
KAISER_BETA = 8.0
# Each direct sound's early reflection: a whole-sample tap some 3.6 and 4.8 ms later, at 0.3
# and 0.25 of its height.
REFLECTIONS = ((173, 0.3), (231, 0.25))
# What the wizard's capture records after a sweep at 48 kHz: the multi-take sweep's stop silence.
STOP_SILENCE = 48256


def capture_bounds(device):
    """(the latest arrival of a direct sound, the widest spacing) whose whole response the
    capture still records after a sweep on this device, and the device's longest round trip."""
    round_trip = device["inputLatency"] + device["outputLatency"] + max(device["bufferSizes"])
    after_direct = max(max(later for later, _ in REFLECTIONS), HALF_TAPS) + 1
    return STOP_SILENCE - round_trip - after_direct, STOP_SILENCE - round_trip - 1, round_trip, after_direct


def band_limited(arrival, height, length):
    """A sound of that height at a fractional arrival, as a converter's samples carry it: a sinc
    centred on the arrival under a Kaiser window, zero elsewhere."""
    ir = np.zeros(length)
    first = int(math.floor(arrival)) - HALF_TAPS + 1
    n = np.arange(first, first + 2 * HALF_TAPS)
    offset = n - arrival
    # The Kaiser window, centred on the arrival, at each tap's distance from it.
    window = np.i0(KAISER_BETA * np.sqrt(np.clip(1.0 - (offset / (HALF_TAPS + 0.5)) ** 2, 0.0, 1.0))) / np.i0(KAISER_BETA)
    ir[n] = height * np.sinc(offset) * window
    return ir


def heard_peak(ir, near):
    """Where and how high the continuous sound that the samples carry peaks within a sample of
    `near` (its ideal reconstruction, each sample a sinc), to a ten-thousandth of a sample."""
    n = np.nonzero(ir)[0]
    t = near + np.linspace(-1.0, 1.0, 20001)
    heard = np.abs(np.sinc(t[:, None] - n[None, :]) @ ir[n])
    k = int(np.argmax(heard))
    return float(t[k]), float(heard[k])


def taps(*peaks):
    """Single whole-sample taps (frame, height)."""
    ir = [0.0] * (max(at for at, _ in peaks) + 1)
    for at, height in peaks:
        ir[at] = height
    return ir


def shipped_seat(room):
    seat = room.pop("paths")
    truth = {}
    for path in seat:
        ir = np.asarray(path["impulseResponse"])
        peak = int(np.argmax(np.abs(ir)))
        if path["inputChannel"] == 0:
            truth[path["outputChannel"]] = {"arrival": float(peak), "height": float(abs(ir[peak]))}
    return seat, truth


def generated_seat(room, left, right, louder):
    template = room["paths"][0]
    room.pop("paths")
    ratio = 10 ** (louder / 20)  # the Right one's height over the Left one's
    heights = (GENERATED_LOUDER_HEIGHT / max(1.0, ratio), GENERATED_LOUDER_HEIGHT * min(1.0, ratio))
    seat, truth = [], {}
    for channel, (arrival, height, (later, share)) in enumerate(zip((left, right), heights, REFLECTIONS)):
        length = int(math.ceil(arrival)) + max(later, HALF_TAPS) + 1
        direct = band_limited(arrival, 1.0, length)
        # Off the sample grid the window takes a little of the sound's height (under 0.1 dB):
        # scaled so that what the samples carry peaks at the height asked for.
        direct *= height / heard_peak(direct, arrival)[1]
        ir = direct.copy()
        ir[int(round(arrival)) + later] += share * height
        seat.append(dict(template, outputChannel=channel, impulseResponse=[float(x) for x in ir], delayFrames=0, gain=1.0))
        truth[channel] = {"arrival": arrival, "height": heard_peak(direct, arrival)[1]}
    return seat, truth


def main():
    parser = argparse.ArgumentParser(description="Writes the room of a measurement through Ondrel's window and its truth.")
    parser.add_argument("room_file")
    parser.add_argument("truth_file")
    parser.add_argument("--room", default="shipped", help="shipped, or LEFT,RIGHT,LOUDER,SPACING (frames, frames, dB, frames)")
    arguments = parser.parse_args()

    room = json.load(open(SHIPPED))
    for noise in room["noise"]:
        noise["level"] = 5e-4
    if arguments.room == "shipped":
        seat, truth = shipped_seat(room)
        # Both rows give one distance, 6 m.
        apart = round(6.0 / AIR * RATE)
    else:
        try:
            left, right, louder, spacing = (float(word) for word in arguments.room.split(","))
        except ValueError:
            sys.exit("window_room: --room is shipped or LEFT,RIGHT,LOUDER,SPACING (four numbers), not %r" % arguments.room)
        latest, widest, round_trip, after_direct = capture_bounds(room["devices"][0])
        if min(left, right) < HALF_TAPS:
            sys.exit("window_room: a direct sound arrives at least %d frames after it is played (half its band-limited "
                     "length), not at %g and %g" % (HALF_TAPS, left, right))
        if max(left, right) > latest:
            sys.exit("window_room: a direct sound arrives at most %d frames after it is played, not at %.10g: the capture "
                     "records %d frames after a sweep (its stop silence at 48 kHz), of which the response needs %d besides "
                     "(the device's round trip of up to %d frames and the %d frames of the response after its direct sound)"
                     % (latest, max(left, right), STOP_SILENCE, round_trip + after_direct, round_trip, after_direct))
        if spacing > widest:
            sys.exit("window_room: loudspeakers stand at most %d frames apart, not %.10g: the nearfield capture records %d "
                     "frames after a sweep (its stop silence at 48 kHz), of which the far loudspeaker's response needs %d "
                     "besides (the device's round trip of up to %d frames and its one tap)"
                     % (widest, spacing, STOP_SILENCE, round_trip + 1, round_trip))
        if not -20 <= louder <= 20:
            sys.exit("window_room: the Right loudspeaker is at most 20 dB louder or quieter than the Left, not %g" % louder)
        if not abs(left - right) <= spacing <= left + right:
            sys.exit("window_room: loudspeakers %g frames apart cannot be %g and %g frames from one seat "
                     "(the spacing lies between %g and %g)" % (spacing, left, right, abs(left - right), left + right))
        seat, truth = generated_seat(room, left, right, louder)
        apart = int(round(spacing))

    for path in seat:
        path["gain"] = PREAMP
    # Parked in front of loudspeaker K at the screen's standing distance (a credit card's short
    # side, 53.98 mm: 8 frames of air at 48 kHz), the microphone hears K's direct sound 26 to
    # 32 dB over the seat's, so that the row's first sweep (K's own, peaking at -9 dBFS less the
    # speaker screen's 30 dB of headroom) peaks at -12 dBFS, mid the -18 to -6 dBFS the
    # nearfield capture accepts; then K's early reflection. The other loudspeaker, the room's
    # spacing away, comes 14 dB under K: the row's auto-gain lifts it by its 6 dB limit to
    # -20 dBFS, short of the band but within the 10 dB under it that the capture takes without
    # asking to raise the limit ("Some speakers are too quiet").
    standoff = round(0.05398 / AIR * RATE)
    placements = {"seat": seat}
    for parked in seat:
        k = parked["outputChannel"]
        placements["nearfield-%d" % k] = [
            dict(p, impulseResponse=taps((standoff, 10.0), (standoff + 350, 0.15)) if p["outputChannel"] == k
                 else taps((apart, 2.0)), delayFrames=0, gain=PREAMP)
            for p in seat]
    room["paths"] = []
    room["placements"] = placements
    room["placement"] = "seat"
    json.dump(room, open(arguments.room_file, "w"))
    json.dump({"loudspeakers": [dict(truth[k], outputChannel=k) for k in sorted(truth)]},
              open(arguments.truth_file, "w"), indent=1)


if __name__ == "__main__":
    main()
