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
  than the seat can hear them is none a person can stand in.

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
    # Each direct sound's early reflection: a whole-sample tap some 3.6 and 4.8 ms later, at
    # 0.3 and 0.25 of its height.
    reflections = ((173, 0.3), (231, 0.25))
    seat, truth = [], {}
    for channel, (arrival, height, (later, share)) in enumerate(zip((left, right), heights, reflections)):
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
        if min(left, right) < HALF_TAPS or max(left, right) > 20 * RATE:
            sys.exit("window_room: a direct sound arrives %d to %d frames after it is played, not at %g and %g"
                     % (HALF_TAPS, 20 * RATE, left, right))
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
