#!/usr/bin/python3
"""Compares two takes of jack_signal_probe --record through the same plug-in (two engines, two
runs of the host): the second's output against the first's on the same input.

usage: compare_takes.py FIRST SECOND CHANNELS [--skip SECONDS] [--rate HZ] [--max-delay SAMPLES]

Each take is, per channel, the samples played, then those recorded. The probe's noise is the
same sequence in every take, begun a little earlier or later against the moment its connections
stood: the played runs are lined up first (the lag at which they match exactly). Over what both
takes hold after SKIP seconds (the settle time and the longest response, so that both outputs
come from input of the same take), the second output is then lined up with the first by their
largest cross-correlation, and the line printed is

  offset=K delay=D gain_db=G correlation=R channels=C

K the played runs' offset, D how many samples later the second output is than the first (its
extra latency), G the second's level against the first's and R the smallest correlation
coefficient of the two outputs over the channels. Exit status 1 when the played runs do not
match (not the same input) or a take is silent.
"""
import argparse
import sys

import numpy as np


def read(path, channels):
    data = np.fromfile(path, dtype=np.float32)
    if channels <= 0 or data.size % (2 * channels) != 0:
        sys.exit("compare_takes: %s does not hold %d channels of played and recorded runs" % (path, channels))
    return data.reshape(channels, 2, -1).astype(np.float64)


def lag_of(a, b, max_lag):
    """The lag L (|L| <= max_lag) at which b[t + L] best matches a[t], by FFT cross-correlation."""
    size = 1
    while size < len(a) + len(b):
        size *= 2
    spectrum = np.fft.rfft(b, size) * np.conj(np.fft.rfft(a, size))
    correlation = np.fft.irfft(spectrum, size)
    lags = np.concatenate([np.arange(0, max_lag + 1), np.arange(-max_lag, 0)])
    values = correlation[lags % size]
    return int(lags[int(np.argmax(values))])


def main():
    parser = argparse.ArgumentParser(description="Compares two probe takes.")
    parser.add_argument("first")
    parser.add_argument("second")
    parser.add_argument("channels", type=int)
    parser.add_argument("--skip", type=float, default=2.0)
    parser.add_argument("--rate", type=float, default=48000.0)
    parser.add_argument("--max-delay", type=int, default=8192)
    arguments = parser.parse_args()
    first = read(arguments.first, arguments.channels)
    second = read(arguments.second, arguments.channels)
    skip = int(arguments.skip * arguments.rate)

    # The played runs: the second's sample t + offset is the first's sample t.
    played_a, played_b = first[0, 0], second[0, 0]
    offset = lag_of(played_a, played_b, min(len(played_a), len(played_b)) // 2)
    start_a = max(0, -offset)
    length = min(len(played_a) - start_a, len(played_b) - (start_a + offset))
    if length <= skip + 4 * arguments.max_delay:
        sys.exit("compare_takes: the takes overlap by %d samples, too few past the %d skipped" % (length, skip))
    for c in range(arguments.channels):
        a = first[c, 0, start_a:start_a + length]
        b = second[c, 0, start_a + offset:start_a + offset + length]
        if not np.array_equal(a, b):
            print("compare_takes: channel %d was not played the same input in both takes" % (c + 1), file=sys.stderr)
            return 1

    delays, gains, correlations = [], [], []
    for c in range(arguments.channels):
        out_a = first[c, 1, start_a + skip:start_a + length]
        out_b = second[c, 1, start_a + offset + skip:start_a + offset + length]
        if not out_a.any() or not out_b.any():
            print("compare_takes: channel %d is silent in a take" % (c + 1), file=sys.stderr)
            return 1
        delay = lag_of(out_a, out_b, arguments.max_delay)
        # Sample t of the first output against sample t + delay of the second.
        lo, hi = max(0, -delay), min(len(out_a), len(out_b) - delay)
        x, y = out_a[lo:hi], out_b[lo + delay:hi + delay]
        delays.append(delay)
        gains.append(10.0 * np.log10(np.sum(y * y) / np.sum(x * x)))
        correlations.append(float(np.sum(x * y) / np.sqrt(np.sum(x * x) * np.sum(y * y))))
    delay_text = str(delays[0]) if len(set(delays)) == 1 else ",".join(str(d) for d in delays)
    print("offset=%d delay=%s gain_db=%.3f correlation=%.7f channels=%d"
          % (offset, delay_text, max(gains, key=abs), min(correlations), arguments.channels))
    return 0


if __name__ == "__main__":
    sys.exit(main())
