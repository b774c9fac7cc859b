#!/usr/bin/python3
"""One take of bench/replace_while_playing.sh: jack_signal_probe's recording of every input played
and every output recorded while the plug-in's calibration OLD was replaced by NEW, REQUEST seconds
after the take began. On output 1, whose routes' responses WORK/output1.npz holds (their inputs and
the responses of calibrations a and b), it prints one line: the time from the request to the
output's leaving the old sound (the first 10 ms window more than -20 dB off the old sound through
the path's delay, found before the request), the time from the request to the new sound (the first
window from which the output stays within -20 dB of the new calibration's sound to the take's end),
the time between the two, the longest silence after the request (ms, in 10 ms windows), the path's
delay (samples) and the old sound's error before the request (dB).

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
    print("none none - %d %d %s" % (longest * 10, lag, before))
    sys.exit(0)
# The new sound: the first window from which the output stays within -20 dB of the new
# calibration's sound (what came in, through its responses) to the take's end. The new engine
# begins with a history of its own making, so that moment includes the filling of its responses'
# length.
e_new = errors(expected[new])
new_at = next((k for k in range(leave, count) if (e_new[k:] < -20).all()), None)
ms = lambda frame: "%.0f" % ((frame / rate - request) * 1000)
print("%s %s %s %d %d %s" % (ms(leave * w), "none" if new_at is None else ms(new_at * w),
                             "-" if new_at is None else "%.0f" % ((new_at - leave) * w / rate * 1000), longest * 10, lag, before))
