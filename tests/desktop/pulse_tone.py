#!/usr/bin/env python3
"""Tone and spectrum helpers of the PulseAudio back end's tests.

  pulse_tone.py play FREQUENCY       writes a stereo float32 tone at 48 kHz to standard output
                                     until the reader goes
  pulse_tone.py analyse FILE SKIP    reads stereo float32 frames at 48 kHz from FILE, leaves out
                                     the first SKIP frames, and prints the strongest frequency
                                     (NumPy FFT, Hann window) and the peak level
"""
import sys

import numpy as np

RATE = 48000


def play(frequency):
    block = 4800
    phase = 0
    out = sys.stdout.buffer
    try:
        while True:
            t = (np.arange(block) + phase) / RATE
            tone = (0.5 * np.sin(2 * np.pi * frequency * t)).astype(np.float32)
            out.write(np.repeat(tone, 2).tobytes())
            out.flush()
            phase += block
    except (BrokenPipeError, KeyboardInterrupt):
        pass


def analyse(path, skip):
    frames = np.fromfile(path, dtype=np.float32)
    frames = frames[: len(frames) // 2 * 2].reshape(-1, 2)[skip:]
    if len(frames) < 1024:
        print("0 0")
        return
    left = frames[:, 0].astype(np.float64)
    spectrum = np.abs(np.fft.rfft(left * np.hanning(len(left))))
    spectrum[0] = 0.0
    peak = np.argmax(spectrum) * RATE / len(left)
    print(f"{peak:.2f} {np.max(np.abs(frames)):.6g}")


if __name__ == "__main__":
    if sys.argv[1] == "play":
        play(float(sys.argv[2]))
    else:
        analyse(sys.argv[2], int(sys.argv[3]))
