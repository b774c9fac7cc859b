#!/usr/bin/python3
"""Checks a take of jack_signal_probe --record through the plug-in while its Bypass was
switched: on every channel, every stretch is the sound before a switch, the sound after it or
their crossfade, and nothing else (no silence that neither sound holds, no sound of an earlier
moment), and no run of exact zeros.

    bypass_switch_take.py TAKE --channels N --rate HZ --switches K [--returns R] [--pair-at SECONDS]...
                          [--host-period FRAMES] [--first-stretch A B] [--second-stretch A B]
    bypass_switch_take.py TAKE --channels N --rate HZ --sine --first-stretch A B
                          --second-stretch A B --switch-region A B [--switch-region A B]...

TAKE holds, per channel, the played samples, then the recorded ones, as 32-bit floats. The two
sounds are found in stretches of the take where they play alone (seconds from its start: the
first from the take's start, the second between the first switch and the next): each is the
input at a gain and a delay (the least-squares gain at the lag of the largest
cross-correlation). Then every window of 32 samples from the first stretch on is fitted with
the two sounds under weights that may move linearly across the window: a window the fit does
not hold (a residual above 10 % of the window's level; a fade's first and last samples bend the
weights within a window by less, the faults leave far more) is a stretch of neither; the
weights must stay those of an equal-power crossfade (each between 0 and 1, their squares
summing to 1); each switch is one crossfade, no longer than the fade and a window on either
side; R of them (none unless told) are toggled back before their fade ended, each a crossfade
that turns back to the sound it left, again no longer than the fade and a window on either
side (a switch that went on to the other sound or did not happen at all fails). A channel whose
two sounds are one (as late and as loud in bypass as in correction)
must play it throughout. No run of exact zeros is allowed near a switch.

Each --pair-at is a pair of switches sent at that moment (seconds into the take), so close
together that the second may land while the first one's fade runs: each is
heard as nothing (both landed in one host cycle), as a crossfade toggled back (turning back from
where the fade stood, so it lasts at most twice the fade and a window on either side), or as
two switches, and within SWITCH_REACH of its moment every window must hold the sounds as near
a switch (a fault there may leave no crossfade to be heard at all). When nothing else fails but
no pair was toggled back on any channel, the take
showed no switch landing inside a fade: it exits 3, and the caller takes another.

--host-period FRAMES names the JACK server's period for a take whose host, busy, now and then
hands the plug-in's sound on some whole periods late for a while (the recording's lag steps up
by a period or a few, and back): a window that fits the two sounds, or their crossfade, both
that many periods late (1 to 8) is the host's, counted and not judged, and so is a window
the lag stepped within (its samples up to a point at one lag, the rest at another). Sound the plug-in held
from an earlier switch is seconds old, and silence fits no sound: neither passes for it.

What a busy machine does to the take is told apart from what a switch does: a period the
JACK server ran the plug-in late in (the dummy driver goes on without it) is a stretch of
neither sound too, but far from a switch. Only windows within SWITCH_REACH seconds of a
switch fail the check; the others are counted and printed. Where the played sound is itself
recorded through the host (filter-chain's dry channel beside the plug-in's), a cycle the
host's graph dropped is silence on every channel, the dry one too, which noise never is: the
windows from such a dropout to as far as the longest delay looked for after it are the
host's, and are counted, not judged, and the gains are measured without them (the median
of short stretches', which a glitch that left no silence does not move). Prints one line per channel;
exits 1 when a channel fails.

--sine checks a take of a sine instead, whose sound before and after a switch a window cannot
tell apart: within each switch region (seconds; where the caller knows a switch fell), the
largest sample-to-sample step may not pass the largest step of the modelled equal-power
crossfade of the two sounds (their own largest steps, found in the two stretches, and the
fade's turn of their levels) by more than a quarter, and no run of exact zeros is allowed
there. A jump to a sound at full level, or out of silence, is many times that step. The
played sine, recorded through the host, shows the host's own glitches (a step beyond its
own): from each to as far as the longest delay after it, the take is not judged."""

import argparse
import sys

import numpy as np

WINDOW = 32
SWITCH_REACH = 0.15  # seconds either side of a switch that must hold the sounds exactly


def host_dropouts(played, reach):
    """The samples a dropout of the host's graph touches: runs of exact zeros in the played
    sound (4 or more), from a window before each to reach samples after it."""
    zero = np.concatenate([[False], played == 0.0, [False]])
    edges = np.flatnonzero(np.diff(zero.astype(np.int8)))
    touched = np.zeros(len(played), dtype=bool)
    for a, b in zip(edges[0::2], edges[1::2]):
        if b - a >= 4:
            touched[max(0, a - WINDOW):min(len(played), b + reach + WINDOW)] = True
    return touched


def sound_of(played, recorded, start, end, max_lag, dropouts):
    """The gain and delay of recorded against played over [start, end), the host's dropouts
    left out of the gain."""
    segment = recorded[start:end].astype(np.float64)
    best_lag, best = 0, -1.0
    n = end - start
    size = 1 << int(np.ceil(np.log2(n + max_lag + 1)))
    source = played[start - max_lag:end].astype(np.float64)
    corr = np.fft.irfft(np.fft.rfft(segment, size) * np.conj(np.fft.rfft(source, size)), size)
    # corr[k] pairs recorded[start + i] with played[start - max_lag + i - k]: the lag is max_lag - k.
    for k in range(0, max_lag + 1):
        value = abs(corr[(-k) % size])
        if value > best:
            best, best_lag = value, max_lag - k
    reference = played[start - best_lag:end - best_lag].astype(np.float64)
    # The median of the gains of stretches of 256 samples clear of the host's dropouts: a
    # glitch of the host that left no silence moves a few of them, not the median.
    gains = []
    for at in range(0, n - 255, 256):
        if not dropouts[start + at:start + at + 256].any():
            r = reference[at:at + 256]
            gains.append(np.dot(segment[at:at + 256], r) / max(np.dot(r, r), 1e-30))
    if not gains:
        return float(np.dot(segment, reference) / max(np.dot(reference, reference), 1e-30)), best_lag
    return float(np.median(gains)), best_lag


def delayed(played, gain, lag):
    out = np.zeros(len(played))
    out[lag:] = gain * played[:len(played) - lag]
    return out


def check_channel(played, recorded, rate, switches, returns, pair_at, host_period, first, second, fade):
    pairs = len(pair_at)
    max_lag = int(0.05 * rate)
    dropouts = host_dropouts(played, max_lag)
    g1, d1 = sound_of(played, recorded, int(first[0] * rate), int(first[1] * rate), max_lag, dropouts)
    g2, d2 = sound_of(played, recorded, int(second[0] * rate), int(second[1] * rate), max_lag, dropouts)
    before = delayed(played, g1, d1)
    after = delayed(played, g2, d2)
    one_sound = d1 == d2 and abs(g1 - g2) <= 1e-3 * max(abs(g1), 1e-9)
    start = int(first[0] * rate)
    end = len(recorded) - WINDOW
    y = recorded.astype(np.float64)
    tau = (np.arange(WINDOW) - (WINDOW - 1) / 2.0) / WINDOW
    worst = 0.0
    faults = []  # (sample, text): windows that are no crossfade of the two sounds
    states = []  # (sample, state): 'b' before, 'a' after, 'x' a crossfade of the two
    dropped, late = 0, 0
    shifts = [k * host_period for k in range(1, 9)] if host_period else []

    def fit(t, shift, a=0, b=WINDOW):
        # Samples a to b of the window at t against the two sounds shift samples late.
        target = y[t + a:t + b]
        c = before[t + a - shift:t + b - shift]
        e = after[t + a - shift:t + b - shift]
        slope = tau[a:b]
        columns = [c, c * slope] if one_sound else [c, c * slope, e, e * slope]
        basis = np.stack(columns, axis=1)
        weights, *_ = np.linalg.lstsq(basis, target, rcond=None)
        residual = np.sqrt(np.mean((target - basis @ weights) ** 2))
        level = np.sqrt(np.mean(target ** 2)) + np.sqrt(np.mean(c ** 2))
        return weights, residual / max(level, 1e-12)

    def held(weights, ratio):
        # The fit holds with the weights of the one sound or of an equal-power crossfade.
        if ratio > 0.1:
            return False
        if one_sound:
            return abs(weights[0] - 1.0) <= 0.02
        a, b = weights[0], weights[2]
        return min(a, b) >= -0.05 and max(a, b) <= 1.05 and abs(a * a + b * b - 1.0) <= 0.15

    def handed_on_late(t):
        # The whole window some periods late, or (where the host's lag stepped within it) its
        # samples up to a point at one lag and the rest at another, each part of 8 or more.
        lags = [0] + [shift for shift in shifts if t - shift >= 0]
        if any(held(*fit(t, shift)) for shift in lags[1:]):
            return True
        for split in range(8, WINDOW - 7):
            for first_lag in lags:
                if held(*fit(t, first_lag, 0, split)):
                    if any(held(*fit(t, lag, split, WINDOW)) for lag in lags if lag != first_lag):
                        return True
        return False

    for t in range(start, end, WINDOW):
        if dropouts[t:t + WINDOW].any():
            dropped += 1
            continue
        weights, ratio = fit(t, 0)
        if ratio > 0.1 and shifts and handed_on_late(t):
            late += 1
            continue
        worst = max(worst, ratio)
        if ratio > 0.1:
            faults.append((t, "%.4f s: a stretch of neither sound (residual %.1f %% of its level)" % (t / rate, 100.0 * ratio)))
            continue
        a = weights[0]
        b = 0.0 if one_sound else weights[2]
        if one_sound:
            if abs(a - 1.0) > 0.02:
                faults.append((t, "%.4f s: the one sound at weight %.3f" % (t / rate, a)))
            states.append((t, 'b'))
            continue
        if min(a, b) < -0.05 or max(a, b) > 1.05 or abs(a * a + b * b - 1.0) > 0.15:
            faults.append((t, "%.4f s: weights %.3f and %.3f are no equal-power crossfade" % (t / rate, a, b)))
            continue
        states.append((t, 'b' if b < 0.05 else ('a' if a < 0.05 else 'x')))

    # Each switch: the one sound to the other, through at most the fade's windows and one on each side.
    problems = []
    runs, returned, switch_at = [], [], []
    current, mixed, last_steady = None, 0, None
    for t, state in states:
        if state == 'x':
            mixed += 1
            continue
        if current is not None and state != current:
            runs.append(mixed)
            switch_at.append((last_steady, t))
        elif mixed:
            returned.append(mixed)
            switch_at.append((last_steady, t))
            if len(returned) > (0 if one_sound else returns + pairs):
                problems.append("%.4f s: a crossfade of %d windows that returned to the sound it left" % (t / rate, mixed))
        current, mixed, last_steady = state, 0, t
    # Beyond the K switches and the R toggled back, each pair adds none, two switches, or one
    # toggled back.
    pairs_apart = (len(runs) - switches) // 2
    pairs_back = len(returned) - returns
    if one_sound:
        if runs:
            problems.append("%d switches heard on a channel whose two sounds are one" % len(runs))
    elif (len(runs) < switches or len(runs) > switches + 2 * pairs or (len(runs) - switches) % 2
          or pairs_back < 0 or pairs_apart + pairs_back > pairs):
        if pairs:
            problems.append("%d switches and %d toggled back heard: %d switches, %d toggled back and %d pairs sent"
                            % (len(runs), len(returned), switches, returns, pairs))
        elif len(runs) != switches:
            problems.append("%d switches heard, %d expected" % (len(runs), switches))
        else:
            problems.append("%d switches toggled back heard, %d expected" % (len(returned), returns))
    longest_fade = fade // WINDOW + 2
    for windows in runs:
        if windows > longest_fade:
            problems.append("a crossfade of %d windows, longer than the fade's %d" % (windows, longest_fade))
    # A fade turned back from where it stood returns as fast as it went: twice the fade at most.
    longest_return = 2 * (fade // WINDOW) + 2
    for windows in returned:
        if windows > longest_return:
            problems.append("a crossfade toggled back of %d windows, longer than twice the fade's %d" % (windows, longest_return))

    reach = int(SWITCH_REACH * rate)
    switch_at += [(int(at * rate), int(at * rate)) for at in pair_at]
    near = lambda t: any(a - reach <= t <= b + reach for a, b in switch_at)
    problems += [text for t, text in faults if near(t)]
    far = sum(1 for t, _ in faults if not near(t))
    zeros, longest = 0, 0
    for t in range(start, len(recorded)):
        zeros = zeros + 1 if recorded[t] == 0.0 and not dropouts[t] else 0
        if zeros >= 2 and near(t):
            longest = max(longest, zeros)
    if longest >= 2:
        problems.append("a run of %d exact zeros near a switch" % longest)
    summary = ("before %.2f dB at %d samples, after %.2f dB at %d samples%s; %d switches heard, crossfades of %s windows; "
               "%s; worst residual %.2f %%; %d windows of neither sound far from a switch (a late period); "
               "%d windows in the host's dropouts, %d handed on whole periods late") % (
        20 * np.log10(max(abs(g1), 1e-12)), d1, 20 * np.log10(max(abs(g2), 1e-12)), d2, " (one sound)" if one_sound else "",
        len(runs), ",".join(str(r) for r in runs) or "no",
        "%d toggled back, of %s windows" % (len(returned), ",".join(str(r) for r in returned)) if returned else "none toggled back",
        100.0 * worst, far, dropped, late)
    return summary, problems[:5], (None if one_sound else pairs_back)


def typical_peak(values, block):
    """The median of the blocks' largest absolute values: a sine's own peak, which a glitch in
    a few blocks does not move."""
    blocks = len(values) // block
    return float(np.median(np.max(np.abs(values[:blocks * block].reshape(blocks, block)), axis=1)))


def check_sine(played, recorded, rate, first, second, regions, fade):
    """The largest step within each switch region against the modelled crossfade's, the
    host's glitches left out: its dropouts, and the steps of the played sine beyond its own
    (a cycle the graph skipped or repeated) with as far as the longest delay after them."""
    reach = int(0.05 * rate)
    block = int(rate // 100)
    played_steps = np.abs(np.diff(played.astype(np.float64), prepend=played[0]))
    glitches = host_dropouts(played, reach)
    for t in np.flatnonzero(played_steps > 1.5 * typical_peak(played_steps, block)):
        glitches[max(0, t - WINDOW):t + reach + WINDOW] = True
    kept = ~glitches
    y = recorded.astype(np.float64)
    steps_all = np.abs(np.diff(y, prepend=y[0])) * kept
    stretch = lambda v, a, b: v[int(a * rate):int(b * rate)]
    step_before, step_after = typical_peak(stretch(steps_all, *first), block), typical_peak(stretch(steps_all, *second), block)
    level_before, level_after = typical_peak(stretch(y, *first), block), typical_peak(stretch(y, *second), block)
    # y = cos(t) b + sin(t) a with t turning by pi/2 over the fade: a step is at most the two
    # sounds' own steps in quadrature and the turn times their levels in quadrature.
    model = np.hypot(step_before, step_after) + (np.pi / 2.0 / fade) * np.hypot(level_before, level_after)
    problems, worst, excused = [], 0.0, 0
    for a, b in regions:
        steps = stretch(steps_all, a, b)
        excused += int(np.sum(~stretch(kept, a, b)))
        at = int(np.argmax(steps))
        worst = max(worst, steps[at] / model)
        if steps[at] > 1.25 * model:
            problems.append("%.4f s: a step of %.4f, %.1f times the modelled crossfade's largest (%.4f)"
                            % (a + at / rate, steps[at], steps[at] / model, model))
        zeros, longest = 0, 0
        for v, k in zip(stretch(y, a, b), stretch(kept, a, b)):
            zeros = zeros + 1 if v == 0.0 and k else 0
            longest = max(longest, zeros)
        if longest >= 2:
            problems.append("a run of %d exact zeros in the switch region from %.3f s" % (longest, a))
    summary = ("sine before at %.3f, after at %.3f, own steps %.4f and %.4f; the largest step in the switch regions %.2f "
               "times the modelled crossfade's; %d samples there in the host's glitches") % (
        level_before, level_after, step_before, step_after, worst, excused)
    return summary, problems[:5]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("take")
    parser.add_argument("--channels", type=int, required=True)
    parser.add_argument("--rate", type=float, required=True)
    parser.add_argument("--switches", type=int)
    parser.add_argument("--sine", action="store_true")
    parser.add_argument("--switch-region", type=float, nargs=2, action="append", default=[])
    parser.add_argument("--returns", type=int, default=0)
    parser.add_argument("--pair-at", type=float, action="append", default=[])
    parser.add_argument("--host-period", type=int, default=0)
    parser.add_argument("--first-stretch", type=float, nargs=2, default=[0.55, 1.3])
    parser.add_argument("--second-stretch", type=float, nargs=2, default=[2.3, 3.2])
    options = parser.parse_args()
    if options.sine != bool(options.switch_region) or options.sine == (options.switches is not None):
        parser.error("a noise take gives --switches, a sine take --sine and its --switch-region")
    data = np.fromfile(options.take, dtype=np.float32)
    frames = len(data) // (2 * options.channels)
    if frames == 0:
        print("bypass_switch_take: the take is empty")
        return 1
    fade = int(options.rate * 0.002)
    failed = False
    pairs_back = []
    for k in range(options.channels):
        base = 2 * k * frames
        played = data[base:base + frames]
        recorded = data[base + frames:base + 2 * frames]
        if options.sine:
            summary, problems = check_sine(played, recorded, options.rate, options.first_stretch, options.second_stretch,
                                           options.switch_region, fade)
        else:
            summary, problems, back = check_channel(played, recorded, options.rate, options.switches, options.returns,
                                                    options.pair_at, options.host_period, options.first_stretch,
                                                    options.second_stretch, fade)
            if back is not None:
                pairs_back.append(back)
        print("channel %d: %s%s" % (k + 1, summary, "" if not problems else "; FAILS: " + "; ".join(problems)))
        failed = failed or bool(problems)
    if failed:
        return 1
    if options.pair_at and not any(pairs_back):
        print("bypass_switch_take: none of the %d pairs was toggled back inside a fade on any channel" % len(options.pair_at))
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
