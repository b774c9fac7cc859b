#!/usr/bin/python3
"""One take of bench/replace_while_playing.sh: jack_signal_probe's recording of every input played
and every output recorded while the plug-in's calibration OLD was replaced by NEW, REQUEST seconds
after the take began. On output 1, whose routes' responses WORK/output1.npz holds (their inputs and
the responses of calibrations a and b), it prints one line: the time from the request to the
new engine's start (the end of the old engine's last period: the last period after the request
within -60 dB of the old sound through the path's delay, found before the request), how well the
new engine's prediction fits from 0.1 s to 0.4 s after it (dB: from its start it plays what came
in from then on through the new responses), the periods between the request and the new engine's
start that were not the old sound, the time from the request to the steady new sound (the first
10 ms window from which the output stays within -20 dB of the new responses over the whole
history for 0.5 s: the new engine's responses filled), the longest silence after the request
(ms, in 10 ms windows), the path's delay (samples) and the old sound's error before the request
(dB).

usage: bench/replace_take.py WORK CHANNELS RATE OLD NEW REQUEST PERIOD
"""
import sys

import numpy as np

work, channels, rate, old, new, request = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5], float(sys.argv[6])
period = int(sys.argv[7])
take = np.memmap(work + "/take.f32", dtype=np.float32, mode="r")
frames = take.size // (2 * channels)
take = take.reshape(channels, 2, frames)
routes = np.load(work + "/output1.npz")
recorded = np.asarray(take[0, 1], np.float64)
size = 1 << int(np.ceil(np.log2(frames + routes["a"].shape[1])))
played = {k: np.fft.rfft(np.asarray(take[k, 0], np.float64), size) for k in set(routes["inputs"].tolist())}
def predicted(name):
    total = np.zeros(size // 2 + 1, complex)
    for k, ir in zip(routes["inputs"], routes[name]):
        total += played[int(k)] * np.fft.rfft(ir.astype(np.float64), size)
    return np.fft.irfft(total, size)
expected = {name: predicted(name) for name in (old, new)}
# The path's delay: the lag of the largest cross-correlation with the old sound before the request.
# What was played before the take began is not in it: the prediction holds once the responses'
# length has passed.
settled = routes["a"].shape[1] + int(0.2 * rate)
part = slice(settled, max(settled + 1, int((request - 0.05) * rate)))
seg = np.zeros(size); seg[part] = recorded[part]
lag = int(np.argmax(np.fft.irfft(np.fft.rfft(seg) * np.conj(np.fft.rfft(expected[old])), size)[:8192]))
w = int(0.01 * rate)
count = frames // w
def errors(name):
    shifted = np.concatenate([np.zeros(lag), expected[name]])[:count * w].reshape(count, w)
    y = recorded[:count * w].reshape(count, w)
    return 10 * np.log10(np.maximum(((y - shifted) ** 2).sum(1), 1e-30) / np.maximum((shifted ** 2).sum(1), 1e-30))
def errors(signal):
    shifted = np.concatenate([np.zeros(lag), signal])[:count * w].reshape(count, w)
    y = recorded[:count * w].reshape(count, w)
    return 10 * np.log10(np.maximum(((y - shifted) ** 2).sum(1), 1e-30) / np.maximum((shifted ** 2).sum(1), 1e-30))
e_old = errors(expected[old])
first = int(request * rate) // w
before = "%.0f" % np.median(e_old[settled // w:first - 1]) if first > settled // w + 1 else "-"
energy = (recorded[:count * w].reshape(count, w) ** 2).sum(1)
longest = run = 0
for k in range(first, count):
    run = run + 1 if energy[k] < 1e-12 else 0
    longest = max(longest, run)
leave = next((k for k in range(first, count) if e_old[k] >= -20), None)
if leave is None:
    print("none - 0 none %d %d %s" % (longest * 10, lag, before))
    sys.exit(0)
# Period by period: the last period after the request that is still the old sound (within -60 dB)
# ends the old engine; the periods before it that are not (a host that stops running the plug-in
# for a moment) are counted. The new engine starts with no history: from its start S it plays what
# came in from S on through the new responses; S is the period after the old engine's last, or one
# beside it, whichever its prediction fits best from 0.1 s to 0.4 s after it.
p = period
older = np.concatenate([np.zeros(lag), expected[old]])[:frames]
def period_error(k, signal):
    part = slice(k * p, (k + 1) * p)
    return 10 * np.log10(max(((recorded[part] - signal[part]) ** 2).sum(), 1e-30) / max((signal[part] ** 2).sum(), 1e-30))
first_period = int(request * rate) // p
old_periods = [k for k in range(first_period, frames // p) if period_error(k, older) < -60]
switch = (old_periods[-1] + 1) if old_periods else first_period
off_before = sum(1 for k in range(first_period, switch) if k not in set(old_periods))
spectra = {int(k): np.fft.rfft(ir.astype(np.float64), size) for k, ir in zip(routes["inputs"], routes[new])}
def fresh(start):
    total = np.zeros(size // 2 + 1, complex)
    for k, spectrum in spectra.items():
        x = np.asarray(take[k, 0], np.float64).copy()
        x[:max(start, 0)] = 0.0
        total += np.fft.rfft(x, size) * spectrum
    return np.concatenate([np.zeros(lag), np.fft.irfft(total, size)])[:frames]
def misfit(start):
    signal = fresh(start)
    judge = slice(min(frames - 1, start + lag + int(0.1 * rate)), min(frames, start + lag + int(0.4 * rate)))
    return 10 * np.log10(max(((recorded[judge] - signal[judge]) ** 2).sum(), 1e-30) / max((signal[judge] ** 2).sum(), 1e-30))
fits = {start: misfit(start) for start in (switch * p - lag - p, switch * p - lag, switch * p - lag + p)}
start = min(fits, key=fits.get)
# The steady new sound: the first window from which the output stays within -20 dB of the new
# calibration's sound over the whole history for 0.5 s (the new engine's responses filled; a
# period the graph misses later is the server log's to count).
e_new = errors(expected[new])
new_at = next((k for k in range(leave, count - 50) if (e_new[k:k + 50] < -20).all()), None)
ms = lambda frame: "%.0f" % ((frame / rate - request) * 1000)
print("%s %.0f %d %s %d %d %s" % (ms(switch * p), fits[start], off_before, "none" if new_at is None else ms(new_at * w),
                                  longest * 10, lag, before))
