#!/usr/bin/python3
"""room_measure on simulated rooms: the delay and gain it measures per loudspeaker against the
ones the room has, the arrivals of its nearfield row against the room's delays, and its
refusals of rooms it cannot measure.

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
GEO = re.compile(r"^geo play (\d+)/(\d+) parked (\d+) out (\d+): delay known (\S+) samples; "
                 r"arrival (\S+) samples, (\S+), SNR (\S+) dB; (\S+) (\d+) samples, peak (\S+) dBFS$")


def run(room, arguments=()):
    env = dict(os.environ)
    env.pop("REZOVERIZO_SIMULATED_AUDIO", None)
    if room is not None:
        env["REZOVERIZO_SIMULATED_AUDIO"] = room
    done = subprocess.run([program, *arguments], env=env, capture_output=True, text=True, timeout=1400)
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

        # A line as each sweep and the position's analysis begin, and as each play of the row
        # begins, each before the results it leads to: two sweeps per loudspeaker, in turn.
        progress = [f"room_measure: loudspeaker {c} ({k + 1} of {len(channels)}): sweep {s} of 2"
                    for k, c in enumerate(channels) for s in (1, 2)]
        progress += ["room_measure: analysing the position's recordings", "(the loudspeakers' results)"]
        progress += [f"room_measure: nearfield sweep {k + 1} of {len(channels)}, loudspeaker {c}" for k, c in enumerate(channels)]
        progress += ["(the row's results)"]
        shown = []
        for line in out.splitlines():
            if line.startswith(("room_measure: loudspeaker ", "room_measure: nearfield sweep ", "room_measure: analysing ")):
                shown.append(line)
            for prefix, results in (("loudspeaker ", "(the loudspeakers' results)"), ("geo play ", "(the row's results)")):
                if line.startswith(prefix) and shown[-1:] != [results]:
                    shown.append(results)
        check(shown == progress, f"{name}: the progress lines and results come as {shown}, not {progress}\n{out}")

        # The nearfield row, parked at the first loudspeaker: it plays first, then the others.
        plays = [GEO.match(line) for line in out.splitlines() if line.startswith("geo play ")]
        check(plays and all(plays), f"{name}: unparsed nearfield lines\n{out}")
        plays = [p for p in plays if p]
        check([int(p.group(4)) for p in plays] == channels, f"{name}: nearfield plays {[p.group(4) for p in plays]}\n{out}")
        known = {int(r.group(1)): number(r.group(2)) for r in rows}
        for i, p in enumerate(plays):
            out_ch, parked = int(p.group(4)), int(p.group(3))
            check((int(p.group(1)), int(p.group(2)), parked) == (i + 1, len(channels), channels[0]),
                  f"{name}: nearfield line {p.group(0)}")
            known_delay, arrival = number(p.group(5)), number(p.group(6))
            check(known_delay == known.get(out_ch), f"{name}: nearfield out {out_ch} known delay {known_delay} vs {known.get(out_ch)}")
            # The same onset rule as the position's, on the row's short high sweep.
            check(-3.5 <= arrival - known_delay <= 0.5, f"{name}: nearfield out {out_ch} arrival {arrival} vs {known_delay}\n{out}")
            # The refusal rules cannot be applied to every clean play (UNTESTABLE); none is
            # refused.
            check(p.group(7) in ("OK", "UNTESTABLE"), f"{name}: nearfield out {out_ch} arrival {p.group(7)}")
            check(number(p.group(8)) >= 40.0, f"{name}: nearfield out {out_ch} SNR {p.group(8)}")
            check(p.group(9) == f"Geo/{parked:03d}{out_ch:03d}.wav", f"{name}: nearfield capture {p.group(9)}")
            # A second of silence, the 0.35 s sweep and half a second after it, at 48 kHz.
            check(int(p.group(10)) >= int(1.85 * 48000), f"{name}: nearfield capture of {p.group(10)} samples")
            check(-60.0 < number(p.group(11)) < 0.0, f"{name}: nearfield capture peak {p.group(11)} dBFS")


    deaf = json.loads(json.dumps(base))
    for path in deaf["paths"]:
        path["inputChannel"] = 1
    deaf_file = os.path.join(scratch, "deaf.json")
    with open(deaf_file, "w") as f:
        json.dump(deaf, f)
    broken_file = os.path.join(scratch, "broken.json")
    with open(broken_file, "w") as f:
        f.write("{ not json")

    # A room of placements whose microphone starts where it hears no loudspeaker (the seat's
    # paths belong to another placement).
    parked = json.loads(json.dumps(base))
    parked["placements"] = {"hall": [], "seat": parked.pop("paths")}
    parked["placement"] = "hall"
    parked_file = os.path.join(scratch, "parked.json")
    with open(parked_file, "w") as f:
        json.dump(parked, f)

    headroom = "room_measure: --headroom needs a level from -120 to 0 dB"
    wait = "room_measure: --service-wait needs a number of seconds from 1 to 86400"
    for name, room, arguments, message in (
        ("no room", None, (), "REZOVERIZO_SIMULATED_AUDIO names no simulated room file"),
        ("unreadable room", broken_file, (), "room_measure: cannot read the room " + broken_file),
        ("no path to the microphone", deaf_file, (), "room_measure: no output of Studio Interface reaches its input 0"),
        ("the microphone placed away", parked_file, (), "room_measure: no output of Studio Interface reaches its input 0"),
        ("a headroom above 0 dB", sample, ("--headroom", "3"), headroom),
        ("a headroom below -120 dB", sample, ("--headroom", "-121"), headroom),
        ("a headroom that is no number", sample, ("--headroom", "loud"), headroom),
        ("no headroom given", sample, ("--headroom",), headroom),
        ("a service wait of 0 s", sample, ("--upload", "--service-wait", "0"), wait),
        ("a service wait that is no number", sample, ("--upload", "--service-wait", "soon"), wait),
        ("no service wait given", sample, ("--service-wait",), wait),
    ):
        code, out, err = run(room, arguments)
        check(code == 2, f"{name}: exit {code}")
        check(message in err, f"{name}: stderr {err!r}")

for failure in failures:
    print("FAIL:", failure)
print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
