#!/usr/bin/python3
"""The lag of a two-channel recording's second channel behind its first (bench/desktop_host_compare.sh).

  probe_lag.py FILE.wav
      reads a 32-bit float WAV of two channels (pw-record), leaves out its first half second and
      prints the lag at the peak of the two channels' cross-correlation:
        latency_frames=.. latency_ms=..

Run with /usr/bin/python3 (Debian's python3-numpy).
"""

import sys

import numpy as np

RATE = 48000

raw = open(sys.argv[1], "rb").read()
at = raw.find(b"data") + 8
usable = (len(raw) - at) // 8 * 8
frames = np.frombuffer(raw[at:at + usable], dtype="<f4").reshape(-1, 2)[RATE // 2:].astype(np.float64)
if len(frames) < RATE or not np.any(frames[:, 0]) or not np.any(frames[:, 1]):
    sys.exit("probe_lag: the recording carries no sound on both channels")
size = 1 << int(np.ceil(np.log2(2 * len(frames))))
correlation = np.fft.irfft(np.fft.rfft(frames[:, 1], size) * np.conj(np.fft.rfft(frames[:, 0], size)), size)
lag = int(np.argmax(correlation))
lag = lag - size if lag > size // 2 else lag
print("latency_frames=%d latency_ms=%.1f" % (lag, lag * 1000.0 / RATE))
