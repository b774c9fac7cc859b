#!/usr/bin/python3
"""White noise on many channels, and the gaps in its recording (bench/desktop_host_load.sh, the
desktop host's fault tests).

  surround_noise.py play CHANNELS
      writes independent white noise on each of CHANNELS channels to stdout, 32-bit float
      little-endian at 48 kHz, -18 dBFS RMS, until the reader goes.
  surround_noise.py gaps CHANNELS SECONDS
      reads a recording of CHANNELS channels (the same format) from stdin: skips what comes
      before the noise, then takes SECONDS of it in 10 ms blocks and prints
        blocks=N broken_blocks=B gaps=G longest_gap_ms=L channels_silent=C
      where a broken block is one in which some channel was digital silence for a millisecond
      or more (the sound broke off there), a gap a run of broken blocks, and channels_silent the
      channels that never carried the noise. Exits 1 when no noise came within 30 s.
"""

import sys

import numpy as np

RATE = 48000
BLOCK = RATE // 100


def play(channels):
    generator = np.random.default_rng(136)
    level = 10 ** (-18 / 20)
    out = sys.stdout.buffer
    try:
        while True:
            out.write((generator.standard_normal((BLOCK * 10, channels)) * level).astype("<f4").tobytes())
    except (BrokenPipeError, KeyboardInterrupt):
        pass


def blocks_from(stream, channels):
    size = BLOCK * channels * 4
    pending = b""
    while True:
        chunk = stream.read(size - len(pending))
        if not chunk:
            return
        pending += chunk
        if len(pending) == size:
            yield np.frombuffer(pending, dtype="<f4").reshape(BLOCK, channels)
            pending = b""


def gaps(channels, seconds):
    wanted = int(seconds * 100)
    source = blocks_from(sys.stdin.buffer, channels)
    # The noise starts once the host plays: the first block in which every channel sounds, which
    # may begin in silence; the blocks taken start after it.
    waited = 0
    block = None
    for block in source:
        if np.all(np.max(np.abs(block), axis=0) > 0.0):
            block = next(source, None)
            break
        waited += 1
        if waited > 3000:
            print("no noise on all %d channels within 30 s" % channels, file=sys.stderr)
            return 1
    else:
        print("the recording ended before the noise came", file=sys.stderr)
        return 1
    heard = np.zeros(channels, dtype=bool)
    carried = np.zeros(channels, dtype=int)  # each channel's zeros at the end of the last block
    taken = broken = runs = longest = run = 0
    while block is not None and taken < wanted:
        heard |= np.max(np.abs(block), axis=0) > 0.0
        # A break: a millisecond or more of exact zeros on a channel (noise at -18 dBFS is
        # never zero twice running), counted in the block where it reaches a millisecond.
        hit = False
        for channel in range(channels):
            zero = block[:, channel] == 0.0
            count = carried[channel]
            for value in zero if zero.any() else ():
                count = count + 1 if value else 0
                if count >= RATE // 1000:
                    hit = True
            carried[channel] = count if zero.any() else 0
        if hit:
            broken += 1
            run += 1
            longest = max(longest, run)
        else:
            if run:
                runs += 1
            run = 0
        taken += 1
        block = next(source, None)
    print("blocks=%d broken_blocks=%d gaps=%d longest_gap_ms=%d channels_silent=%d"
          % (taken, broken, runs, longest * 10, int(channels - np.count_nonzero(heard))))
    return 0 if taken == wanted else 1


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "play":
        play(int(sys.argv[2]))
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "gaps":
        return gaps(int(sys.argv[2]), float(sys.argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
