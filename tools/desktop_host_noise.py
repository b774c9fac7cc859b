#!/usr/bin/python3
"""White noise for the desktop host's run, and its measurement on the other side.

  desktop_host_noise.py play [--level DB]
      writes the noise to standard output without end, raw float32 little-endian stereo at
      48 kHz, the same on both channels: one period of PERIOD samples from a fixed seed,
      played again and again (pacat plays it).
  desktop_host_noise.py measure [--level DB] [--frames N] [--settle N]
      reads what the output carries from standard input in the same raw format (parec on the
      output's monitor), waits until both channels carry sound, drops SETTLE frames more and
      measures the next N frames against the played noise: each channel's gain and delay
      (circular cross-correlation with the period, so the player and the recorder need not
      start together). Prints one line:
        correction_gain_db=.. correction_delay=.. left_gain_db=.. left_delay=.. right_gain_db=..
        right_delay=.. left_match=.. right_match=..
      The match is the normalised correlation at the peak (1 for the played noise itself); the
      correction is the left channel against the right one (their delays' difference, and the
      gain that fits the left channel to the right one so moved).

Run with /usr/bin/python3 (Debian's python3-numpy).
"""

import argparse
import sys

import numpy as np

RATE = 48000
PERIOD = 1 << 16
SEED = 20261229


def period(level_db):
    noise = np.random.default_rng(SEED).standard_normal(PERIOD)
    noise *= 10.0 ** (level_db / 20.0) / np.sqrt(np.mean(noise ** 2))
    return noise.astype(np.float32)


def play(level_db):
    stereo = np.repeat(period(level_db), 2).tobytes()
    out = sys.stdout.buffer
    try:
        while True:
            out.write(stereo)
    except (BrokenPipeError, KeyboardInterrupt):
        pass


def frames_from(stream, count):
    """The next count stereo frames; None when the input ends first."""
    wanted = count * 8
    data = bytearray()
    while len(data) < wanted:
        chunk = stream.read(wanted - len(data))
        if not chunk:
            return None
        data += chunk
    return np.frombuffer(bytes(data), dtype="<f4").reshape(-1, 2).astype(np.float64)


def measure(level_db, frames, settle):
    reference = period(level_db).astype(np.float64)
    stream = sys.stdin.buffer
    # The output is silent until the host runs its correction on the noise: wait for a block
    # in which both channels carry sound.
    block = RATE // 10
    while True:
        recorded = frames_from(stream, block)
        if recorded is None:
            sys.exit("desktop_host_noise: the recording ended before the output carried sound")
        if np.all(np.sqrt(np.mean(recorded ** 2, axis=0)) > 1e-4):
            break
    if settle > 0 and frames_from(stream, settle) is None:
        sys.exit("desktop_host_noise: the recording ended while settling")
    recorded = frames_from(stream, frames)
    if recorded is None:
        sys.exit("desktop_host_noise: the recording ended before the measurement")

    spectrum = np.conj(np.fft.rfft(reference))
    energy = np.sum(reference ** 2)
    fields = {}
    for channel, name in enumerate(("left", "right")):
        # The recording folded onto one period: its circular correlation with the period is
        # the correlation with the endless played signal.
        folded = np.zeros(PERIOD)
        samples = recorded[:, channel]
        for start in range(0, len(samples), PERIOD):
            piece = samples[start:start + PERIOD]
            folded[:len(piece)] += piece
        correlation = np.fft.irfft(np.fft.rfft(folded) * spectrum, PERIOD)
        delay = int(np.argmax(np.abs(correlation)))
        # How much of the played period each output sample saw, for the gain of a recording
        # that is not a whole number of periods.
        weight = energy * len(samples) / PERIOD
        gain = correlation[delay] / weight
        match = abs(correlation[delay]) / np.sqrt(weight * np.sum(samples ** 2))
        fields[name + "_gain_db"] = "%.2f" % (20.0 * np.log10(abs(gain)))
        fields[name + "_delay"] = str(delay)
        fields[name + "_match"] = "%.3f" % match
    # The left channel against the right one, moved by the difference of their delays: both are
    # one stream, so a gap or a jump of the stream (a busy machine) moves them together and only
    # the samples at its edges differ; the played period's gain does not enter.
    lag = (int(fields["left_delay"]) - int(fields["right_delay"])) % PERIOD
    if lag > PERIOD // 2:
        lag -= PERIOD
    left, right = recorded[:, 0], recorded[:, 1]
    if lag >= 0:
        left, right = left[lag:], right[:len(right) - lag]
    else:
        left, right = left[:len(left) + lag], right[-lag:]
    fields["correction_gain_db"] = "%.2f" % (20.0 * np.log10(abs(np.dot(left, right) / np.dot(right, right))))
    fields["correction_delay"] = str(lag)
    print(" ".join("%s=%s" % (key, fields[key]) for key in
                   ("correction_gain_db", "correction_delay", "left_gain_db", "left_delay", "right_gain_db",
                    "right_delay", "left_match", "right_match")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=("play", "measure"))
    parser.add_argument("--level", type=float, default=-18.0)
    parser.add_argument("--frames", type=int, default=RATE)
    parser.add_argument("--settle", type=int, default=RATE // 2)
    options = parser.parse_args()
    if options.mode == "play":
        play(options.level)
    else:
        measure(options.level, options.frames, options.settle)


if __name__ == "__main__":
    main()
