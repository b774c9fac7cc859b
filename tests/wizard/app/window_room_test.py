#!/usr/bin/python3
"""The window road's rooms (tools/window_room.py) and the truth written beside them: each
loudspeaker's direct sound at the seat is where and as high as the truth says, as an
independent look finds it (the impulse response band-limited by zero-padding its spectrum,
64 times finer), the nearfield placements hear the other loudspeaker from the room's spacing,
and rooms no seat could be in, or whose responses end past what the capture records after a
sweep, are refused with the reason and the figure.

Usage: window_room_test.py TOOLS_FOLDER
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

tool = os.path.join(sys.argv[1], "window_room.py")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def write(folder, *room):
    room_file, truth_file = os.path.join(folder, "room.json"), os.path.join(folder, "room.truth.json")
    done = subprocess.run(["/usr/bin/python3", tool, room_file, truth_file, *room], capture_output=True, text=True)
    if done.returncode != 0:
        return None, None, done.stderr.strip()
    return json.load(open(room_file)), json.load(open(truth_file)), ""


def heard_peak(ir, factor=64):
    """Where and how high the band-limited sound peaks, found by zero-padding the spectrum."""
    padded = np.zeros(4 * len(ir))
    padded[:len(ir)] = ir
    spectrum = np.fft.rfft(padded)
    fine = np.fft.irfft(spectrum, len(padded) * factor) * factor
    k = int(np.argmax(np.abs(fine)))
    # The parabola through the finest grid's three samples about the peak.
    a, b, c = np.abs(fine[k - 1:k + 2])
    shift = 0.5 * (a - c) / (a - 2 * b + c)
    return (k + shift) / factor, b - 0.25 * (a - c) * shift


# (the --room argument, the spacing the nearfield rows hear the other loudspeaker from, the
# Right one's level over the Left one's in dB)
rooms = [
    ("shipped", 840, 20 * np.log10(0.25 / 0.5)),
    ("300,420.333,6.38,490", 490, 6.38),
    ("612.75,455.5,-4.5,900", 900, -4.5),
    ("200.5,201.25,0,50", 50, 0.0),
    # The latest arrival and the widest spacing whose responses the capture still records.
    ("43872,43800.5,0,44103", 44103, 0.0),
    # Arrivals 39,952 samples apart, the road's far-apart room.
    ("48,40000.5,0,39960", 39960, 0.0),
]
with tempfile.TemporaryDirectory() as folder:
    for argument, spacing, louder in rooms:
        room, truth, error = write(folder, "--room", argument)
        if room is None:
            failures.append("%s: refused: %s" % (argument, error))
            continue
        seat = {p["outputChannel"]: p for p in room["placements"]["seat"] if p["inputChannel"] == 0}
        levels = {}
        for true in truth["loudspeakers"]:
            k = true["outputChannel"]
            ir = np.asarray(seat[k]["impulseResponse"])
            # The direct sound alone: the reflections come 173 samples and more after it.
            direct = ir.copy()
            direct[int(round(true["arrival"])) + 100:] = 0.0
            at, height = heard_peak(direct)
            check(abs(at - true["arrival"]) < 0.02, "%s: loudspeaker %d peaks at %.4f, the truth says %.4f" % (argument, k, at, true["arrival"]))
            check(abs(20 * np.log10(height / true["height"])) < 0.01,
                  "%s: loudspeaker %d peaks %.4f high, the truth says %.4f" % (argument, k, height, true["height"]))
            levels[k] = 20 * np.log10(true["height"])
            # Parked in front of the other loudspeaker, the microphone hears this one from the spacing.
            other = room["placements"]["nearfield-%d" % (1 - k)]
            heard = next(p for p in other if p["outputChannel"] == k)["impulseResponse"]
            check(int(np.argmax(np.abs(heard))) == spacing, "%s: nearfield-%d hears loudspeaker %d at %d, not %d"
                  % (argument, 1 - k, k, int(np.argmax(np.abs(heard))), spacing))
        check(abs(levels[1] - levels[0] - louder) < 0.01,
              "%s: the Right loudspeaker is %.3f dB over the Left, not %.3f" % (argument, levels[1] - levels[0], louder))

    # Rooms no seat could be in, and arguments that are no room.
    refusals = [
        ("300,420,0,800", "loudspeakers 800 frames apart cannot be 300 and 420 frames from one seat (the spacing lies between 120 and 720)"),
        ("300,420,0,100", "loudspeakers 100 frames apart cannot be 300 and 420 frames from one seat"),
        ("10,420,0,420", "a direct sound arrives at least 48 frames after it is played (half its band-limited length), not at 10 and 420"),
        # Past what the capture records after a sweep: its stop silence, 48,256 frames, less the
        # device's round trip (24 + 32 frames of latency and a block of up to 4096) and the 232
        # frames of the response after its direct sound.
        ("48,959999.5,0,959960", "a direct sound arrives at most 43872 frames after it is played, not at 959999.5: the capture "
         "records 48256 frames after a sweep (its stop silence at 48 kHz), of which the response needs 4384 besides (the "
         "device's round trip of up to 4152 frames and the 232 frames of the response after its direct sound)"),
        ("43872.25,400,0,43500", "a direct sound arrives at most 43872 frames after it is played, not at 43872.25"),
        ("43000,43500,0,44104", "loudspeakers stand at most 44103 frames apart, not 44104: the nearfield capture records 48256 "
         "frames after a sweep (its stop silence at 48 kHz), of which the far loudspeaker's response needs 4153 besides (the "
         "device's round trip of up to 4152 frames and its one tap)"),
        ("300,420,25,420", "the Right loudspeaker is at most 20 dB louder or quieter than the Left, not 25"),
        ("300,420,6", "--room is shipped or LEFT,RIGHT,LOUDER,SPACING (four numbers), not '300,420,6'"),
    ]
    for argument, said in refusals:
        room, _, error = write(folder, "--room", argument)
        check(room is None and said in error, "%s: %s" % (argument, "written" if room else "refused with %r" % error))

for failure in failures:
    print("window_room_test: " + failure, file=sys.stderr)
sys.exit(1 if failures else 0)
