#!/usr/bin/python3
"""room_measure on simulated rooms: the delay and gain it measures per loudspeaker against the
ones the room has, and its refusals of rooms it cannot measure.

    room_measure_test.py <room_measure> <sample room file>
"""
import json
import math
import os
import re
import subprocess
import sys
import tempfile

program, sample = sys.argv[1], sys.argv[2]
failures = []

LINE = re.compile(r"^loudspeaker (\d+): delay known (\S+), measured (\S+) samples; "
                  r"gain known (\S+) dB, measured (\S+) dB; arrival (\S+) samples, (\S+), SNR (\S+) dB$")


def run(room):
    env = dict(os.environ)
    env.pop("REZOVERIZO_SIMULATED_AUDIO", None)
    if room is not None:
        env["REZOVERIZO_SIMULATED_AUDIO"] = room
    done = subprocess.run([program], env=env, capture_output=True, text=True, timeout=900)
    return done.returncode, done.stdout, done.stderr


def number(text):
    """A printed value; "-" (not measured) is NaN, which fails every comparison."""
    return float("nan") if text == "-" else float(text)


def check(condition, what):
    if not condition:
        failures.append(what)


with tempfile.TemporaryDirectory() as scratch:
    with open(sample) as f:
        base = json.load(f)

    # Another room on the same interface: other latencies, an acoustic delay before the taps,
    # a path gain and only the second output reaching the microphone.
    other = json.loads(json.dumps(base))
    other["devices"][0]["inputLatency"] = 96
    other["devices"][0]["outputLatency"] = 160
    second = other["paths"][1]
    second["delayFrames"] = 250
    second["gain"] = 0.8
    second["impulseResponse"] = [0.0] * 40 + [0.6, -0.2, 0.1]
    other["paths"] = [second]
    other_file = os.path.join(scratch, "other.json")
    with open(other_file, "w") as f:
        json.dump(other, f)

    # The room's own values, worked out here: the strongest tap after the acoustic delay, both
    # latencies and one output block of 64 to 4096 frames; the path gain times that tap.
    def expected(room, channel):
        device = room["devices"][0]
        path = next(p for p in room["paths"] if p["outputChannel"] == channel)
        taps = path["impulseResponse"]
        strongest = max(range(len(taps)), key=lambda i: abs(taps[i]))
        frames = path["delayFrames"] + strongest + device["inputLatency"] + device["outputLatency"]
        return frames, 20 * math.log10(abs(path["gain"] * taps[strongest]))

    for name, room, rooms, channels in (("sample room", sample, base, [0, 1]), ("other room", other_file, other, [1])):
        code, out, err = run(room)
        check(code == 0, f"{name}: exit {code}\n{out}\n{err}")
        rows = [LINE.match(line) for line in out.splitlines() if line.startswith("loudspeaker ")]
        check(all(rows), f"{name}: unparsed lines\n{out}")
        rows = [r for r in rows if r]
        check([int(r.group(1)) for r in rows] == channels, f"{name}: loudspeakers {[r.group(1) for r in rows]}\n{out}")
        for r in rows:
            known_delay, delay, known_gain, gain, arrival = (number(r.group(i)) for i in (2, 3, 4, 5, 6))
            frames, decibels = expected(rooms, int(r.group(1)))
            block = known_delay - frames
            check(64 <= block <= 4096 and block == 2 ** round(math.log2(block)),
                  f"{name}: loudspeaker {r.group(1)} known delay {known_delay} is not {frames} and one block")
            check(abs(known_gain - decibels) < 0.01, f"{name}: loudspeaker {r.group(1)} known gain {known_gain} vs {decibels:.2f}")
            check(abs(delay - known_delay) <= 0.5, f"{name}: loudspeaker {r.group(1)} delay {delay} vs {known_delay}")
            check(abs(gain - known_gain) <= 0.5, f"{name}: loudspeaker {r.group(1)} gain {gain} vs {known_gain} dB")
            # The wizard's onset takes the first envelope sample at a fifth of the peak: on these
            # single taps, the analytic response's side lobe 3 samples before the tap.
            check(-3.5 <= arrival - known_delay <= 0.5, f"{name}: loudspeaker {r.group(1)} arrival {arrival} vs {known_delay}\n{out}")
            check(r.group(7) == "OK", f"{name}: loudspeaker {r.group(1)} arrival {r.group(7)}")
            check(number(r.group(8)) >= 40.0, f"{name}: loudspeaker {r.group(1)} SNR {r.group(8)}")


    deaf = json.loads(json.dumps(base))
    for path in deaf["paths"]:
        path["inputChannel"] = 1
    deaf_file = os.path.join(scratch, "deaf.json")
    with open(deaf_file, "w") as f:
        json.dump(deaf, f)
    broken_file = os.path.join(scratch, "broken.json")
    with open(broken_file, "w") as f:
        f.write("{ not json")

    for name, room, message in (
        ("no room", None, "REZOVERIZO_SIMULATED_AUDIO names no simulated room file"),
        ("unreadable room", broken_file, "room_measure: cannot read the room " + broken_file),
        ("no path to the microphone", deaf_file, "room_measure: no output of Studio Interface reaches its input 0"),
    ):
        code, out, err = run(room)
        check(code == 2, f"{name}: exit {code}")
        check(message in err, f"{name}: stderr {err!r}")

for failure in failures:
    print("FAIL:", failure)
print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
