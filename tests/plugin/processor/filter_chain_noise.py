#!/usr/bin/python3
"""Noise for a filter under test beside a dry copy of itself, and the measurement of the two.

  filter_chain_noise.py play [--level DB] [--channels N] [--sine HZ --rate HZ]
      writes white noise (or a sine of HZ, its peak at the level) to standard output without
      end, raw float32 little-endian, 4 channels (or N), the same on every channel (pacat plays it into a sink of 4 channels whose first
      two go through the filter and whose last two are copied past it).
  filter_chain_noise.py measure [--frames N] [--guard-seconds S]
      reads the same 4-channel raw format from standard input (parec on the sink's monitor) and,
      once N frames in a row carry channel 1 as a delayed, scaled copy of channel 3 and channel 2
      as one of channel 4 (the filtered sound against the dry one of the same recording, so the
      player's and the recorder's starts do not matter), prints
        left_gain_db=.. left_delay=.. left_match=.. right_gain_db=.. right_delay=.. right_match=..
      the gain (least squares) and the delay in samples of each filtered channel against its dry
      one, and the normalised correlation there (1 for an exact copy). Exits with status 1,
      printing what it last saw, when no such stretch came within S seconds of recording.
  filter_chain_noise.py take TAKE --channels N --rate HZ --seconds S [--guard-seconds G] [--sine HZ]
      reads N channels at HZ from standard input (the filter's channels, then one dry channel
      last) and, once a second in a row carries the first channel as the filtered dry sound
      (the calibration is in; of a sine, whose delay the correlation finds to a fraction of a
      sample only, as a copy within 0.1 %), records S seconds: TAKE.raw grows as they come (its size tells
      how far the take is), and at the end TAKE holds, for each filtered channel, the dry
      channel, then that channel (32-bit floats), as bypass_switch_take.py reads a take.

Run with /usr/bin/python3 (Debian's python3-numpy).
"""

import argparse
import sys

import numpy as np

RATE = 48000
CHANNELS = 4
BLOCK = 4800
# The longest delay looked for, in samples.
MAX_DELAY = 8192
# A stretch is the filtered dry sound when each channel's correlation with its dry copy is above
# this: a scaled, delayed copy gives 1 within the rounding of 32-bit samples, while a stretch
# with some silence or a ramp of the gain in it (the plug-in's fade-in as the calibration comes
# in) gives less (some 0.9997 for a fade of 30 ms in a second).
MATCH = 0.99999


def play(level_db, channels, sine_hz, rate):
    rng = np.random.default_rng(20270102)
    scale = 10.0 ** (level_db / 20.0)
    out = sys.stdout.buffer
    played = 0
    while True:
        if sine_hz:
            # The phase from the whole count, so that no block boundary bends the sine.
            mono = (scale * np.sin(2.0 * np.pi * sine_hz * (np.arange(played, played + BLOCK) % rate) / rate)).astype(np.float32)
            played += BLOCK
        else:
            mono = (rng.standard_normal(BLOCK) * scale).astype(np.float32)
        out.write(np.repeat(mono[:, None], channels, axis=1).tobytes())


def against(wet, dry):
    """Delay, gain and match of wet as a delayed copy of dry (both of one length)."""
    n = len(wet)
    size = 1 << int(np.ceil(np.log2(2 * n)))
    correlation = np.fft.irfft(np.fft.rfft(wet, size) * np.conj(np.fft.rfft(dry, size)), size)
    delay = int(np.argmax(np.abs(correlation[:MAX_DELAY + 1])))
    moved_wet, moved_dry = wet[delay:], dry[:n - delay]
    energy = float(np.dot(moved_dry, moved_dry))
    if energy <= 0.0 or not np.any(moved_wet):
        return delay, float("-inf"), 0.0
    gain = float(np.dot(moved_wet, moved_dry)) / energy
    match = float(np.dot(moved_wet, moved_dry)) / np.sqrt(energy * float(np.dot(moved_wet, moved_wet)))
    return delay, 20.0 * np.log10(abs(gain)) if gain != 0.0 else float("-inf"), match


def measure(frames, guard_seconds):
    source = sys.stdin.buffer
    window = np.zeros((0, CHANNELS), dtype=np.float32)
    seen = "nothing was recorded"
    recorded = 0
    settled_from = None
    while recorded < guard_seconds * RATE:
        data = source.read(BLOCK * CHANNELS * 4)
        if not data:
            break
        block = np.frombuffer(data[:len(data) // (CHANNELS * 4) * CHANNELS * 4], dtype="<f4").reshape(-1, CHANNELS)
        recorded += len(block)
        window = np.concatenate([window, block])[-(frames + MAX_DELAY):]
        if len(window) < frames + MAX_DELAY:
            continue
        if settled_from is not None and recorded < settled_from + frames + MAX_DELAY:
            continue
        figures = [against(window[:, side].astype(np.float64), window[:, side + 2].astype(np.float64))
                   for side in (0, 1)]
        seen = " ".join("%s_gain_db=%.2f %s_delay=%d %s_match=%.4f" % (name, gain, name, delay, name, match)
                        for name, (delay, gain, match) in zip(("left", "right"), figures))
        if not all(match > MATCH for _, _, match in figures):
            settled_from = None
            continue
        # The first stretch that matches may still hold the last of the fade-in's slow end
        # (seen: -6.009 dB at a match of 0.999991, -6.000 a second later): the figures are those
        # of the next stretch, recorded wholly after it, which must match as well.
        if settled_from is None:
            settled_from = recorded
            continue
        print(seen, flush=True)
        return 0
    print("no stretch of %d frames carried the filtered dry sound in %d s of recording; last: %s"
          % (frames, recorded // RATE, seen), file=sys.stderr)
    return 1


def take(path, channels, rate, seconds, guard_seconds, sine):
    source = sys.stdin.buffer
    frame_bytes = channels * 4
    block = rate // 10
    window = np.zeros((0, channels), dtype=np.float32)
    recorded = 0
    settled = False
    while not settled:
        if recorded > guard_seconds * rate:
            print("the first channel never carried the filtered dry sound in %d s of recording" % guard_seconds, file=sys.stderr)
            return 1
        data = source.read(block * frame_bytes)
        if len(data) < frame_bytes:
            print("the recording ended before the filtered sound came", file=sys.stderr)
            return 1
        frames = np.frombuffer(data[:len(data) // frame_bytes * frame_bytes], dtype="<f4").reshape(-1, channels)
        recorded += len(frames)
        window = np.concatenate([window, frames])[-(rate + MAX_DELAY):]
        if len(window) == rate + MAX_DELAY:
            _, _, match = against(window[:, 0].astype(np.float64), window[:, -1].astype(np.float64))
            settled = match > (0.999 if sine else MATCH)
    wanted = int(seconds * rate)
    chunks = []
    got = 0
    with open(path + ".raw", "wb") as progress:
        while got < wanted:
            data = source.read(min(block, wanted - got) * frame_bytes)
            if len(data) < frame_bytes:
                print("the recording ended %d frames into the take" % got, file=sys.stderr)
                return 1
            data = data[:len(data) // frame_bytes * frame_bytes]
            progress.write(data)
            progress.flush()
            chunks.append(np.frombuffer(data, dtype="<f4").reshape(-1, channels))
            got += len(chunks[-1])
    frames = np.concatenate(chunks)[:wanted]
    with open(path, "wb") as out:
        for k in range(channels - 1):
            out.write(frames[:, -1].tobytes())
            out.write(frames[:, k].tobytes())
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=("play", "measure", "take"))
    parser.add_argument("take_file", nargs="?")
    parser.add_argument("--level", type=float, default=-20.0)
    parser.add_argument("--channels", type=int, default=CHANNELS)
    parser.add_argument("--rate", type=int, default=RATE)
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--sine", type=float, default=0.0)
    parser.add_argument("--frames", type=int, default=RATE)
    parser.add_argument("--guard-seconds", type=int, default=120)
    args = parser.parse_args()
    try:
        if args.mode == "play":
            play(args.level, args.channels, args.sine, args.rate)
            return 0
        if args.mode == "take":
            if not args.take_file or args.channels < 2:
                parser.error("take needs TAKE and at least one filtered channel beside the dry one")
            return take(args.take_file, args.channels, args.rate, args.seconds, args.guard_seconds, args.sine)
        return measure(args.frames, args.guard_seconds)
    except BrokenPipeError:
        return 0


if __name__ == "__main__":
    sys.exit(main())
