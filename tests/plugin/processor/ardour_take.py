#!/usr/bin/python3
"""The recorded take of the Ardour roads, and the measurement of what Ardour made of it.

  ardour_take.py write LEFT.wav RIGHT.wav [--sine-from SECONDS]
      writes white noise (a fixed seed, a different stretch on each channel) into the two mono
      32-bit float WAV files of the take's region, as long as each already is, so that the
      session plays it; with --sine-from, from that second on a 220 Hz sine (its peak at
      -12 dB, its phase from the take's start) on both channels instead.
  ardour_take.py measure LEFT.wav RIGHT.wav RENDER.wav [RENDER_RIGHT.wav]
      reads the take and what Ardour rendered of it (one stereo file, as an export writes, or
      two mono ones, as a bounce does) and prints one line:
        left_gain_db=.. left_delay=.. left_match=.. right_gain_db=.. right_delay=.. right_match=..
      each rendered channel against its take channel: the delay in samples (negative when the
      rendered sound is early), the gain by least squares there, and the normalised correlation
      (1 for a scaled, moved copy). The first and last second are left out, so that a fade-in
      as the plug-in starts does not count.
  ardour_take.py measure LEFT.wav RIGHT.wav RENDER.wav [RENDER_RIGHT.wav] --window FROM TO
      the same, of the stretch of the take from FROM to TO seconds alone.
  ardour_take.py switch-take LEFT.wav RIGHT.wav RENDER.wav [RENDER_RIGHT.wav] --to TAKE [--window FROM TO]
      writes the take and the render as bypass_switch_take.py reads a take: for each channel
      the take's samples, then the rendered ones, as 32-bit floats, of one length; with
      --window, of the stretch from FROM to TO seconds alone (its seconds then count from FROM).

Run with /usr/bin/python3 (Debian's python3-numpy).
"""

import struct
import sys

import numpy as np

RATE = 48000
SINE_HZ = 220.0
SINE_PEAK = 10.0 ** (-12.0 / 20.0)
# The largest delay looked for, either way, in samples.
MAX_DELAY = 8192
FLOAT = 3
EXTENSIBLE = 0xFFFE


def chunks(data):
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV file")
    offset = 12
    while offset + 8 <= len(data):
        name = data[offset:offset + 4]
        size = struct.unpack_from("<I", data, offset + 4)[0]
        yield name, offset + 8, size
        offset += 8 + size + (size & 1)


def read(path):
    """The samples of a float or integer PCM WAV file, frames × channels, and where its data is."""
    data = open(path, "rb").read()
    fmt = None
    for name, start, size in chunks(data):
        if name == b"fmt ":
            tag, channels, _, _, _, bits = struct.unpack_from("<HHIIHH", data, start)
            if tag == EXTENSIBLE:
                tag = struct.unpack_from("<H", data, start + 24)[0]
            fmt = tag, channels, bits
        elif name == b"data" and fmt is not None:
            tag, channels, bits = fmt
            raw = data[start:start + size]
            if tag == FLOAT and bits == 32:
                samples = np.frombuffer(raw, dtype="<f4")
            elif tag == 1 and bits in (16, 32):
                samples = np.frombuffer(raw, dtype="<i%d" % (bits // 8)) / float(1 << (bits - 1))
            elif tag == 1 and bits == 24:
                b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
                samples = ((b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)) << 8 >> 8) / float(1 << 23)
            else:
                raise ValueError("%s: unsupported WAV format %d/%d" % (path, tag, bits))
            return samples.reshape(-1, channels).astype(np.float64), start, size
    raise ValueError("%s: no audio data" % path)


def write(paths, sine_from=None):
    rng = np.random.default_rng(20270102)
    for path in paths:
        samples, start, size = read(path)
        if samples.shape[1] != 1:
            raise ValueError("%s: the take's files are mono" % path)
        take = rng.standard_normal(len(samples)) * 0.1
        if sine_from is not None:
            at = int(sine_from * RATE)
            take[at:] = SINE_PEAK * np.sin(2.0 * np.pi * SINE_HZ * np.arange(at, len(take)) / RATE)
        data = bytearray(open(path, "rb").read())
        data[start:start + size] = take.astype("<f4").tobytes()
        open(path, "wb").write(bytes(data))


def against(wet, dry, window=None):
    """Delay (signed), gain in dB and match of wet as a scaled, moved copy of dry: over the
    take without its first and last second, or over window (first and last sample)."""
    n = min(len(wet), len(dry))
    wet, dry = wet[:n], dry[:n]
    first, last = window if window is not None else (RATE, n - RATE)
    # The delay is looked for within the stretch compared (and as far either side as it may be).
    low, high = max(0, first - MAX_DELAY), min(n, last + MAX_DELAY)
    near_wet = wet[low:high]
    near_dry = np.zeros(high - low)
    near_dry[first - low:last - low] = dry[first:last]
    size = 1 << int(np.ceil(np.log2(2 * (high - low))))
    correlation = np.fft.irfft(np.fft.rfft(near_wet, size) * np.conj(np.fft.rfft(near_dry, size)), size)
    lags = np.concatenate([np.arange(0, MAX_DELAY + 1), np.arange(-MAX_DELAY, 0)])
    delay = int(lags[int(np.argmax(np.abs(np.concatenate([correlation[:MAX_DELAY + 1], correlation[-MAX_DELAY:]]))))])
    moved_wet = wet[first + delay:last + delay]
    moved_dry = dry[first:last]
    energy = float(np.dot(moved_dry, moved_dry))
    product = float(np.dot(moved_wet, moved_dry))
    if energy <= 0.0 or not np.any(moved_wet) or product == 0.0:
        return delay, float("-inf"), 0.0
    gain = product / energy
    match = product / np.sqrt(energy * float(np.dot(moved_wet, moved_wet)))
    return delay, 20.0 * np.log10(abs(gain)), match


def take_and_render(left, right, renders):
    """The take's two channels and the render's, as written (one stereo file or two mono ones)."""
    take = [read(left)[0][:, 0], read(right)[0][:, 0]]
    if len(renders) == 1:
        rendered = read(renders[0])[0]
        if rendered.shape[1] < 2:
            raise ValueError("%s: expected two channels" % renders[0])
        rendered = [rendered[:, 0], rendered[:, 1]]
    else:
        rendered = [read(renders[0])[0][:, 0], read(renders[1])[0][:, 0]]
    return take, rendered


def switch_take(left, right, renders, path, window=None):
    take, rendered = take_and_render(left, right, renders)
    n = min(len(take[0]), len(rendered[0]))
    first, last = window if window is not None else (0, n)
    if not 0 <= first < last <= n:
        raise ValueError("the window %.3f to %.3f s is not within the take's %.3f s" % (first / RATE, last / RATE, n / RATE))
    with open(path, "wb") as out:
        for k in (0, 1):
            out.write(take[k][first:last].astype("<f4").tobytes())
            out.write(rendered[k][first:last].astype("<f4").tobytes())


def measure(left, right, renders, window=None):
    take, rendered = take_and_render(left, right, renders)
    if min(len(take[0]), len(rendered[0])) < 3 * RATE:
        raise ValueError("the take or the render is shorter than three seconds")
    figures = [against(rendered[k], take[k], window) for k in (0, 1)]
    print(" ".join("%s_gain_db=%.2f %s_delay=%d %s_match=%.5f" % (name, gain, name, delay, name, match)
                   for name, (delay, gain, match) in zip(("left", "right"), figures)))


def main():
    arguments = sys.argv[1:]
    if len(arguments) == 5 and arguments[0] == "write" and arguments[3] == "--sine-from":
        write(arguments[1:3], float(arguments[4]))
        return 0
    if len(arguments) == 3 and arguments[0] == "write":
        write(arguments[1:3])
        return 0
    window = None
    if len(arguments) > 3 and arguments[-3] == "--window":
        window = (int(float(arguments[-2]) * RATE), int(float(arguments[-1]) * RATE))
        arguments = arguments[:-3]
    if len(arguments) in (6, 7) and arguments[0] == "switch-take" and arguments[-2] == "--to":
        switch_take(arguments[1], arguments[2], arguments[3:-2], arguments[-1], window)
        return 0
    if len(arguments) in (4, 5) and arguments[0] == "measure":
        measure(arguments[1], arguments[2], arguments[3:], window)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
