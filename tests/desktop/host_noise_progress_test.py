#!/usr/bin/python3
"""The desktop host run's measurement (tools/desktop_host_noise.py measure) shows its progress
on a long recording: with --progress, one "progress: " line for every 10 s of recording read,
saying what it is doing (looking for the played noise, or how far the continuity check is and
the discontinuities so far), before the summary, which stays the last line; without it, the
summary alone. The recordings are the tool's own played noise, after a stretch of silence
where the output has not started yet.

Usage: host_noise_progress_test.py TOOL
"""

import subprocess
import sys

import numpy as np

tool = sys.argv[1]
RATE = 48000
failures = []


def played(seconds):
    """The first seconds of what the tool plays, as pacat would get it."""
    play = subprocess.Popen(["/usr/bin/python3", tool, "play"], stdout=subprocess.PIPE)
    data = play.stdout.read(int(seconds * RATE) * 8)
    play.kill()
    play.wait()
    return data


def measure(recording, *options):
    done = subprocess.run(["/usr/bin/python3", tool, "measure", *options], input=recording, capture_output=True)
    return done.returncode, done.stdout.decode().splitlines(), done.stderr.decode()


noise = played(40)
silence = np.zeros(2 * 12 * RATE, dtype="<f4").tobytes()
# (what, the recording, the options, the progress lines expected in order)
cases = [
    ("noise at once, a 15 s check", noise, ["--continuity-seconds", "15", "--progress"],
     ["progress: 10 s recorded, 9 of the 15 s of the continuity check done, 0 discontinuities so far"]),
    ("12 s of silence first, a 25 s check", silence + noise, ["--continuity-seconds", "25", "--progress"],
     ["progress: 10 s recorded, looking for the played noise",
      "progress: 20 s recorded, 7 of the 25 s of the continuity check done, 0 discontinuities so far",
      "progress: 30 s recorded, 17 of the 25 s of the continuity check done, 0 discontinuities so far"]),
    ("no --progress", silence + noise, ["--continuity-seconds", "25"], []),
]
for what, recording, options, expected in cases:
    status, lines, errors = measure(recording, *options)
    if status != 0:
        failures.append("%s: the measurement failed (%d): %s" % (what, status, errors.strip()))
        continue
    progress = [line for line in lines if line.startswith("progress: ")]
    if progress != expected:
        failures.append("%s: progress lines %r, expected %r" % (what, progress, expected))
    if not lines or not lines[-1].startswith("correction_gain_db=") or "discontinuities=0" not in lines[-1]:
        failures.append("%s: the last line is not the summary of a continuous recording: %r" % (what, lines[-1:]))

for failure in failures:
    print("host_noise_progress_test: " + failure, file=sys.stderr)
sys.exit(1 if failures else 0)
