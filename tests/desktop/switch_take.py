#!/usr/bin/python3
"""The sound a switch of Tessaly Desktop leaves on its output, sample by sample: a seeded source
to play, and the judge of a take of the output's monitor recorded while the switches were made.

    switch_take.py play FILE --channels N [--sine K HZ ...] | pacat ...
    switch_take.py judge SOURCE TAKE --channels N --reference K --events E,E,...
                   [--sine K HZ ...] [--bypassed-in-step K,K,...] [--corrected-in-step K,K,...]

play writes N channels of 32-bit floats at 48 kHz, interleaved, to its standard output and to
FILE: seeded noise on every channel (each its own) but those given a sine (K counted from 0).

judge finds the source in the take by cross-correlation, then follows the reference channel (a
channel whose sound differs in every state, as a covered channel at a gain of its own does) in
blocks: each block is the source at one gain and one delay, or a block of change. Runs of equal
blocks are the steady states; between two runs is a switch (the sound changes) or an excursion
(the same sound on both sides: a switch released before its fade ended, or soon after); two
runs of one gain at two delays are a stretch the server dropped or added, no switch. The
events must be heard as given: "bypass-on", "bypass-off" (the correction's Bypass, an
equal-power crossfade of 2 ms), "bypass-quick" (on and off again at once: an excursion towards
the bypassed sound of the nearest earlier "bypass-on", or nothing at all when the release came
before the correction took the switch), "disable" and "enable" (the host's
Correction switch, a linear crossfade of 5 ms).

Around each event (0.4 s either side) every channel is checked: a noise channel in windows of
32 samples, each of which must be the sound before, the sound after or their crossfade (the
least-squares fit of the two under weights that may move across the window; a residual above
10 % of the window's level is a stretch of neither: silence neither holds, or the sound of
another moment), its weights those of the event's crossfade, the crossfade no longer than the
fade and a window on either side (a channel whose sounds before and after are one must play
it throughout, swelled by at most an equal-power crossfade's 3 dB); a sine channel for its
largest sample-to-sample step (at most twice the sine's own at its louder level; a gap or a
jump in phase is far more); every channel for runs of exact zeros. In each bypassed state the
channels given with --bypassed-in-step must all be as late as one another, and in each corrected
state (the first, and the one after each "bypass-off" and "enable") those given with
--corrected-in-step (a covered channel whose route adds no delay of its own beside the channels
the calibration does not cover, all at the correction's latency) must be as late as one another
too.

Prints the reference channel's states, then a line per event and channel: its sounds before
and after (gain, and delay in samples against the reference channel's first state), the
windows of crossfade or the largest step, and what fails. Exits 0 when every check holds, 1
when a channel fails one, 2 when the events heard are not the
events given (a take the server disturbed: a dropout moves the sound in time)."""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugin", "processor"))
from bypass_switch_take import WINDOW, delayed, sound_of  # noqa: E402

RATE = 48000
BLOCK = 2048
PAD = 1200  # the source is taken this far ahead of the take, so that every delay is a positive lag
MAX_LAG = 2400
AROUND = int(0.4 * RATE)
FADES = {"bypass": (int(RATE * 0.002), "equal-power"), "correction": (int(RATE * 0.005), "linear")}


def sines_of(pairs):
    return {int(k): float(hz) for k, hz in (pairs or [])}


def play(path, channels, sines):
    """Writes the source to standard output, as fast as the player takes it, and every block
    of it to path as well, until the player goes."""
    noise = [np.random.default_rng(1000 + k) for k in range(channels)]
    block, frame = 4800, 0
    with open(path, "wb") as copy:
        while True:
            t = (frame + np.arange(block)) / RATE
            data = np.empty((block, channels), np.float32)
            for k in range(channels):
                if k in sines:
                    data[:, k] = 0.25 * np.sin(2 * np.pi * sines[k] * t)
                else:
                    data[:, k] = np.clip(noise[k].normal(0.0, 0.1, block), -0.5, 0.5)
            copy.write(data.tobytes())
            copy.flush()
            try:
                sys.stdout.buffer.write(data.tobytes())
                sys.stdout.buffer.flush()
            except (BrokenPipeError, OSError):
                return 0
            frame += block


def aligned_source(source, take, reference):
    """The source shifted to the take (PAD samples ahead): found by the cross-correlation of a
    stretch of the take's reference channel with the whole source channel."""
    start, length = int(0.2 * RATE), 8192
    piece = take[start:start + length, reference].astype(np.float64)
    whole = source[:, reference].astype(np.float64)
    size = 1 << int(np.ceil(np.log2(len(whole) + length)))
    corr = np.fft.irfft(np.fft.rfft(whole, size) * np.conj(np.fft.rfft(piece, size)), size)
    found = int(np.argmax(np.abs(corr[:len(whole)])))  # source[found + i] ~ take[start + i]
    base = found - start + PAD
    shifted = np.zeros(take.shape, np.float64)
    lo, hi = max(0, -base), min(len(take), len(source) - base)
    if hi > lo:
        shifted[lo:hi] = source[lo + base:hi + base]
    return shifted


def fit(played, recorded, start, end):
    # The played sound is the player's own file, which no dropout of the host's graph touches.
    gain, lag = sound_of(played, recorded, start, end, MAX_LAG, np.zeros(len(played), dtype=bool))
    model = delayed(played, gain, lag)[start:end]
    segment = recorded[start:end].astype(np.float64)
    residual = np.sqrt(np.mean((segment - model) ** 2)) / max(np.sqrt(np.mean(segment ** 2)), 1e-12)
    return gain, lag, residual


def steady_runs(played, recorded):
    """[start, end, gain, lag] of every run of at least two blocks of one sound."""
    runs, current = [], None
    for b in range(MAX_LAG, len(recorded) - BLOCK, BLOCK):
        gain, lag, residual = fit(played, recorded, b, b + BLOCK)
        same = (current is not None and current[1] == b and residual < 0.1 and lag == current[3]
                and abs(20 * np.log10(max(abs(gain), 1e-9) / max(abs(current[2]), 1e-9))) < 0.3)
        if same:
            current[1] = b + BLOCK
            continue
        if current is not None and current[1] - current[0] >= 2 * BLOCK:
            runs.append(current)
        current = [b, b + BLOCK, gain, lag] if residual < 0.1 else None
    if current is not None and current[1] - current[0] >= 2 * BLOCK:
        runs.append(current)
    return runs


def same_sound(a, b):
    return a[3] == b[3] and abs(20 * np.log10(max(abs(a[2]), 1e-9) / max(abs(b[2]), 1e-9))) < 0.3


def same_gain(a, b):
    return abs(20 * np.log10(max(abs(a[2]), 1e-9) / max(abs(b[2]), 1e-9))) < 0.3


def events_heard(runs):
    """(kind, run before, run after) between consecutive runs; kind "switch" or "excursion";
    runs of one sound next to each other (nothing between) are one run. Two runs of one gain at
    two delays are no switch (every switch of these takes moves the reference channel's gain):
    the server dropped or added a stretch between them, which moves the whole take in time."""
    merged = [list(runs[0])] if runs else []
    for run in runs[1:]:
        if same_sound(merged[-1], run) and run[0] == merged[-1][1]:
            merged[-1][1] = run[1]
        else:
            merged.append(list(run))
    events = []
    for a, b in zip(merged, merged[1:]):
        if same_sound(a, b):
            events.append(("excursion", a, b))
        elif not same_gain(a, b):
            events.append(("switch", a, b))
    return events, merged


def check_noise(played, recorded, first, second, other, lo, hi, fade, shape):
    """Faults of one noise channel over [lo, hi): first and second are the sounds (gain, lag)
    before and after; other, for an excursion, the sound it goes towards."""
    a_sound = delayed(played, *first)
    b_sound = delayed(played, *(other if other is not None else second))
    target = other if other is not None else second
    one_sound = first[1] == target[1] and abs(first[0] - target[0]) <= 1e-3 * max(abs(first[0]), 1e-9)
    tau = (np.arange(WINDOW) - (WINDOW - 1) / 2.0) / WINDOW
    y = recorded.astype(np.float64)
    faults, mixed = [], 0
    for t in range(lo, hi - WINDOW, WINDOW):
        a, b = a_sound[t:t + WINDOW], b_sound[t:t + WINDOW]
        basis = np.stack([a, a * tau] if one_sound else [a, a * tau, b, b * tau], axis=1)
        weights, *_ = np.linalg.lstsq(basis, y[t:t + WINDOW], rcond=None)
        residual = np.sqrt(np.mean((y[t:t + WINDOW] - basis @ weights) ** 2))
        level = np.sqrt(np.mean(y[t:t + WINDOW] ** 2)) + np.sqrt(np.mean(a ** 2))
        if residual > 0.1 * max(level, 1e-12):
            faults.append("%.4f s: a stretch of neither sound (residual %.0f %% of its level)" % (t / RATE, 100 * residual / level))
            continue
        wa, wb = weights[0], 0.0 if one_sound else weights[2]
        if one_sound:
            # An equal-power crossfade of a sound with itself swells it by up to 3 dB.
            if wa < 0.98 or wa > (1.43 if shape == "equal-power" else 1.02):
                faults.append("%.4f s: the one sound at weight %.3f" % (t / RATE, wa))
            continue
        if max(abs(wa), abs(wb)) < 0.05:
            faults.append("%.4f s: silence that neither sound holds" % (t / RATE))
            continue
        whole = wa * wa + wb * wb if shape == "equal-power" else wa + wb
        if min(wa, wb) < -0.05 or max(wa, wb) > 1.05 or abs(whole - 1.0) > 0.15:
            faults.append("%.4f s: weights %.3f and %.3f are no %s crossfade" % (t / RATE, wa, wb, shape))
            continue
        mixed += 1 if min(wa, wb) >= 0.05 else 0
    longest = (2 if other is not None else 1) * (fade // WINDOW + 2)
    if mixed > longest:
        faults.append("%d windows of crossfade, more than the fade's %d" % (mixed, longest))
    return faults, mixed


def check_sine(recorded, hz, lo, hi, levels):
    steps = np.abs(np.diff(recorded[lo:hi].astype(np.float64)))
    own = 2 * np.pi * hz / RATE * max(levels)
    worst = float(np.max(steps)) if len(steps) else 0.0
    faults = []
    if worst > 2.0 * own:
        at = lo + int(np.argmax(steps))
        faults.append("%.4f s: a step of %.4f, %.1f times the sine's own %.4f" % (at / RATE, worst, worst / own, own))
    return faults, worst / max(own, 1e-12)


def zero_runs(recorded, lo, hi):
    zero = recorded[lo:hi] == 0.0
    longest, run = 0, 0
    for z in zero:
        run = run + 1 if z else 0
        longest = max(longest, run)
    return ["a run of %d exact zeros" % longest] if longest >= 2 else []


def judge(options):
    sines = sines_of(options.sine)
    n = options.channels
    source = np.fromfile(options.source, dtype=np.float32)
    source = source[:len(source) // n * n].reshape(-1, n)
    take = np.fromfile(options.take, dtype=np.float32)
    take = take[:len(take) // n * n].reshape(-1, n)
    if len(take) < 2 * RATE:
        print("switch_take: the take holds %d frames, too few" % len(take))
        return 2
    expected = options.events.split(",")
    played = aligned_source(source, take, options.reference)
    runs = steady_runs(played[:, options.reference], take[:, options.reference])
    events, merged = events_heard(runs)
    kinds = ["excursion" if e.endswith("-quick") else "switch" for e in expected]
    heard = [kind for kind, _, _ in events]
    print("the reference channel's states: " + " | ".join(
        "%.2f-%.2f s %.1f dB at %d" % (r[0] / RATE, r[1] / RATE, 20 * np.log10(max(abs(r[2]), 1e-9)), r[3] - PAD) for r in merged))
    if heard != kinds and heard == [k for k in kinds if k != "excursion"]:
        # Switched on and off again before the correction took the first: nothing to hear.
        print("switch_take: %s not heard (released before the correction took it)" % ",".join(e for e in expected if e.endswith("-quick")))
        expected = [e for e in expected if not e.endswith("-quick")]
    elif heard != kinds:
        print("switch_take: heard %s, the events were %s: a disturbed take" % (",".join(heard) or "nothing", options.events))
        return 2

    failed = False
    last_bypassed = None  # the run of the last bypass-on, towards which an excursion goes
    engaged_from = None  # the run that bypass-on left
    state_runs = {}  # bypassed runs (the run after bypass-on or disable), by event index
    for index, ((kind, before, after), name) in enumerate(zip(events, expected)):
        fade, shape = FADES["bypass" if name.startswith("bypass") else "correction"]
        lo = max(before[0], before[1] - AROUND)
        hi = min(after[1], after[0] + AROUND)
        if name in ("bypass-on", "disable"):
            state_runs[index] = after
        if name == "bypass-on":
            last_bypassed, engaged_from = after, before
        if name.endswith("-quick") and last_bypassed is None:
            print("switch_take: %s with no bypassed state before it to go towards" % name)
            return 2
        for k in range(n):
            y = take[:, k]
            p = played[:, k]
            stretch = lambda run, tail: (max(run[0], run[1] - AROUND), run[1]) if tail else (run[0], min(run[1], run[0] + AROUND))
            first = fit(p, y, *stretch(before, True))[:2]
            second = fit(p, y, *stretch(after, False))[:2]
            other = None
            if kind == "excursion":
                # As late against the sound it left as at the engage, wherever the take moved since.
                gain, lag = fit(p, y, *stretch(last_bypassed, False))[:2]
                other = (gain, lag + before[3] - engaged_from[3])
            if k in sines:
                near = (before, after) + ((last_bypassed,) if kind == "excursion" else ())
                levels = [np.max(np.abs(y[slice(*stretch(r, False))])) for r in near]
                faults, ratio = check_sine(y, sines[k], lo, hi, levels)
                summary = "largest step %.2f times the sine's own" % ratio
            else:
                faults, mixed = check_noise(p, y, first, second, other, lo, hi, fade, shape)
                summary = "%.1f dB at %d, then %.1f dB at %d; %d windows of crossfade" % (
                    20 * np.log10(max(abs(first[0]), 1e-9)), first[1] - PAD, 20 * np.log10(max(abs(second[0]), 1e-9)),
                    second[1] - PAD, mixed)
            faults += zero_runs(y, lo, hi)
            print("%s at %.3f s, channel %d: %s%s" % (name, before[1] / RATE, k + 1, summary,
                                                        "" if not faults else "; FAILS: " + "; ".join(faults[:4])))
            failed = failed or bool(faults)

    def in_step(option, states):
        channels = [int(k) for k in option.split(",")] if option else []
        ok = True
        for name, run in states if channels else []:
            lags = [fit(played[:, k], take[:, k], run[0], run[1])[1] - PAD for k in channels]
            same = len(set(lags)) <= 1
            print("%s: the channels %s at %s samples%s" % (name, ",".join(str(k + 1) for k in channels),
                                                            ",".join(str(v) for v in lags), "" if same else "; FAILS: not in step"))
            ok = ok and same
        return ok

    bypassed = [(expected[index], run) for index, run in state_runs.items()]
    corrected = [("in correction at the start", events[0][1] if events else merged[0])] if merged else []
    corrected += [("%s, in correction" % expected[index], after) for index, (_, _, after) in enumerate(events)
                  if expected[index] in ("bypass-off", "enable")]
    failed = not in_step(options.bypassed_in_step, bypassed) or failed
    failed = not in_step(options.corrected_in_step, corrected) or failed
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["play", "judge"])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--channels", type=int, required=True)
    parser.add_argument("--sine", nargs=2, action="append", metavar=("K", "HZ"))
    parser.add_argument("--reference", type=int, default=0)
    parser.add_argument("--events", default="")
    parser.add_argument("--bypassed-in-step", default="")
    parser.add_argument("--corrected-in-step", default="")
    options = parser.parse_args()
    if options.command == "play":
        return play(options.files[0], options.channels, sines_of(options.sine))
    options.source, options.take = options.files[0], options.files[1]
    return judge(options)


if __name__ == "__main__":
    sys.exit(main())
