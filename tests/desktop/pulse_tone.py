#!/usr/bin/env python3
"""Tone and spectrum helpers of the PulseAudio back end's tests.

  pulse_tone.py play FREQUENCY       writes a stereo float32 tone at 48 kHz to standard output
                                     until the reader goes
  pulse_tone.py analyse FILE SKIP [CHANNELS]
                                     reads stereo (or CHANNELS) float32 frames at 48 kHz from
                                     FILE, leaves out the first SKIP frames, and prints the first
                                     channel's strongest frequency (NumPy FFT, Hann window) and
                                     its peak level
  pulse_tone.py silence FILE SKIP    the same frames: prints the longest stretch, in seconds, of
                                     10 ms blocks in a row that are all silent (below -80 dBFS)
  pulse_tone.py playeach CHANNELS    writes CHANNELS float32 channels at 48 kHz, channel k a tone
                                     of toneOf(k) Hz at 0.5, and on every channel the same quiet
                                     noise (RMS 0.05), until the reader goes
  pulse_tone.py lags FILE SKIP CHANNELS
                                     prints, per channel, in samples, how much later than the
                                     first channel its share of that common noise comes (the
                                     cross-correlation's peak above the tones' band)
  pulse_tone.py levels FILE SKIP CHANNELS
                                     prints, per channel, its strongest frequency and its level
                                     at that frequency (the amplitude of that tone alone)

With PULSE_TONE_STARTED set to a path, play and playeach create that file once their first block
is written, so that a test can wait for the sound itself rather than for the player's stream.
"""
import os
import sys

import numpy as np

RATE = 48000


def started():
    """Marks the first block as written (see PULSE_TONE_STARTED above)."""
    path = os.environ.get("PULSE_TONE_STARTED")
    if path:
        open(path, "w").close()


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
            if phase == 0:
                started()
            phase += block
    except (BrokenPipeError, KeyboardInterrupt):
        pass


def analyse(path, skip, channels=2, strongest=False):
    """The peak frequency and level of the first channel, or with strongest of the loudest one."""
    frames = np.fromfile(path, dtype=np.float32)
    frames = frames[: len(frames) // channels * channels].reshape(-1, channels)[skip:]
    if len(frames) < 1024:
        print("0 0")
        return
    channel = int(np.argmax(np.max(np.abs(frames), axis=0))) if strongest else 0
    left = frames[:, channel].astype(np.float64)
    spectrum = np.abs(np.fft.rfft(left * np.hanning(len(left))))
    spectrum[0] = 0.0
    peak = np.argmax(spectrum) * RATE / len(left)
    print(f"{peak:.2f} {np.max(np.abs(left)):.6g}")


def tone_of(channel):
    """The frequency of channel k's tone: 100 Hz apart, on whole FFT bins of a 0.2 s window."""
    return 400.0 + 100.0 * channel


def play_each(channels):
    block = 4800
    phase = 0
    out = sys.stdout.buffer
    noise = np.random.default_rng(3)
    try:
        while True:
            t = (np.arange(block) + phase) / RATE
            tones = np.stack([0.5 * np.sin(2 * np.pi * tone_of(k) * t) for k in range(channels)], axis=1)
            tones += 0.05 * noise.standard_normal((block, 1))
            out.write(tones.astype(np.float32).tobytes())
            out.flush()
            if phase == 0:
                started()
            phase += block
    except (BrokenPipeError, KeyboardInterrupt):
        pass


def levels(path, skip, channels):
    frames = np.fromfile(path, dtype=np.float32)
    frames = frames[: len(frames) // channels * channels].reshape(-1, channels)[skip:]
    window = RATE // 5
    if len(frames) < window:
        print(" ".join(["0 0"] * channels))
        return
    frames = frames[:window].astype(np.float64)
    parts = []
    for k in range(channels):
        spectrum = np.abs(np.fft.rfft(frames[:, k] * np.hanning(window))) * 4.0 / window
        spectrum[0] = 0.0
        b = int(np.argmax(spectrum))
        parts.append(f"{b * RATE / window:.1f} {spectrum[b]:.4f}")
    print(" ".join(parts))


# The noise is compared above the tones (the highest is toneOf(15), 1.9 kHz).
NOISE_BAND_HZ = 3000.0
MAX_LAG = 2400


def lags(path, skip, channels):
    frames = np.fromfile(path, dtype=np.float32)
    frames = frames[: len(frames) // channels * channels].reshape(-1, channels)[skip:].astype(np.float64)
    n = len(frames)
    if n < 4 * MAX_LAG:
        print(" ".join(["nan"] * channels))
        return
    size = 1 << int(np.ceil(np.log2(2 * n)))
    spectra = np.fft.rfft(frames, size, axis=0)
    spectra[: int(NOISE_BAND_HZ * size / RATE)] = 0.0
    reference = spectra[:, 0]
    parts = []
    for k in range(channels):
        correlation = np.fft.irfft(spectra[:, k] * np.conj(reference), size)
        window = np.concatenate([correlation[: MAX_LAG + 1], correlation[-MAX_LAG:]])
        lag = np.concatenate([np.arange(0, MAX_LAG + 1), np.arange(-MAX_LAG, 0)])[int(np.argmax(np.abs(window)))]
        parts.append(str(int(lag)))
    print(" ".join(parts))


def silence(path, skip):
    frames = np.fromfile(path, dtype=np.float32)
    frames = frames[: len(frames) // 2 * 2].reshape(-1, 2)[skip:]
    block = RATE // 100
    blocks = len(frames) // block
    quiet = np.max(np.abs(frames[: blocks * block].reshape(blocks, block * 2)), axis=1) < 1e-4
    longest = run = 0
    for q in quiet:
        run = run + 1 if q else 0
        longest = max(longest, run)
    print(f"{longest * block / RATE:.2f}")


if __name__ == "__main__":
    if sys.argv[1] == "play":
        play(float(sys.argv[2]))
    elif sys.argv[1] == "playeach":
        play_each(int(sys.argv[2]))
    elif sys.argv[1] == "levels":
        levels(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "lags":
        lags(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "silence":
        silence(sys.argv[2], int(sys.argv[3]))
    else:
        analyse(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 2, len(sys.argv) > 5 and sys.argv[5] == "strongest")
