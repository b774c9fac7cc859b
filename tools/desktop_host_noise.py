#!/usr/bin/python3
"""White noise for the desktop host's run, and its measurement on the other side.

  desktop_host_noise.py play [--level DB]
      writes the noise to standard output without end, raw float32 little-endian stereo at
      48 kHz, the same on both channels: one period of PERIOD samples from a fixed seed,
      played again and again (pacat plays it).
  desktop_host_noise.py measure [--level DB] [--frames N] [--guard-seconds S]
                                [--continuity-seconds C] [--progress]
      reads what the output carries from standard input in the same raw format (parec on the
      output's monitor) until N frames in a row, in blocks of BLOCK, carry the played noise on
      both channels (at most S seconds of recording, 120 by default), and measures them against
      it: each channel's gain and delay (circular cross-correlation with the period, so the
      player and the recorder need not start together). Prints one line:
        correction_gain_db=.. correction_delay=.. left_gain_db=.. left_delay=.. right_gain_db=..
        right_delay=.. left_match=.. right_match=.. left_fit_gain_db=.. left_fit_delay=..
        left_fit_match=.. right_fit_gain_db=.. right_fit_delay=.. right_fit_match=..
        correction_fit_delay=.. [blocks=.. discontinuities=.. worst_block_match=..]
      The match is the normalised correlation at the peak (1 for the played noise itself); the
      correction is the left channel against the right one (their delays' difference, and the
      gain that fits the left channel to the right one so moved). The fit figures are each
      channel of the whole run against the played noise at the best fractional delay (found to
      a thousandth of a sample): its gain by least squares and the normalised correlation there;
      correction_fit_delay is the left one's fitted delay after the right one's, round the period.
      With C, the next C seconds of the recording are checked block by block for
      discontinuities: a block whose delay is not the run's (a repeated or skipped stretch) or
      that is not the played noise there (a dropout, silence, a click) is one.
      --progress: every PROGRESS_SECONDS of recording read, a line "progress: ..." before the
      summary (how much is recorded and what it is doing: looking for the noise, or checking
      continuity with the discontinuities so far), so that a long recording is seen to run.

  desktop_host_noise.py latency INPUT OUTPUT
      records the two sources (the host's input, the tap's monitor, and its output's monitor)
      with two record streams of this one process (libpulse's simple API), four times with the
      order swapped each time, and prints the lag of the output behind the input, in frames and
      milliseconds, the mean of the four:
        latency_frames=.. latency_ms=.. spread_frames=..
      Each stream is placed on the monotonic clock from the server's own figure of its latency
      after every read (the median of the read's time less that latency and the frames read),
      so that the streams need not start together: the lag is the cross-correlation's less the
      difference of their starts.

Run with /usr/bin/python3 (Debian's python3-numpy).
"""

import argparse
import sys

import numpy as np

RATE = 48000
PERIOD = 1 << 16
BLOCK = 4096
# The normalised correlation above which a block is the played noise (at most some 0.07 for a
# block of noise that is not).
MATCH = 0.3
SEED = 20261229
PROGRESS_SECONDS = 10


class Recording:
    """The recording on standard input, read in stereo frames: counts what has been read and,
    with progress, prints a progress line each time another PROGRESS_SECONDS of it has come."""

    def __init__(self, stream, progress):
        self.stream = stream
        self.progress = progress
        self.frames = 0
        self.doing = "looking for the played noise"

    def frames_from(self, count):
        recorded = frames_from(self.stream, count)
        if recorded is None:
            return None
        before = self.frames // (PROGRESS_SECONDS * RATE)
        self.frames += count
        if self.progress and self.frames // (PROGRESS_SECONDS * RATE) > before:
            print("progress: %d s recorded, %s" % (self.frames // RATE, self.doing))
            sys.stdout.flush()
        return recorded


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


def block_against(reference, spectrum, piece, start):
    """One block of one channel, recorded from frame start on, against the played period: the
    delay, the gain and the match there."""
    # The block at its place in the period: its circular correlation with the period is the
    # correlation with the endless played signal.
    places = (start + np.arange(len(piece))) % PERIOD
    folded = np.zeros(PERIOD)
    folded[places] = piece
    correlation = np.fft.irfft(np.fft.rfft(folded) * spectrum, PERIOD)
    delay = int(np.argmax(np.abs(correlation)))
    seen = np.sum(reference[(places - delay) % PERIOD] ** 2)
    energy = np.sum(piece ** 2)
    if energy <= 0.0:
        return delay, 0.0, 0.0
    return delay, abs(correlation[delay]) / seen, abs(correlation[delay]) / np.sqrt(seen * energy)


def delayed(spectrum_of_period, delay):
    """The played period delayed by a fractional number of samples (it repeats, so the delay is
    exact in the frequency domain)."""
    bins = np.arange(len(spectrum_of_period))
    shifted = spectrum_of_period * np.exp(-2j * np.pi * bins * delay / PERIOD)
    if PERIOD % 2 == 0:
        shifted[-1] = shifted[-1].real * np.cos(np.pi * delay)
    return np.fft.irfft(shifted, PERIOD)


def fractional_fit(reference_spectrum, piece, start, delay):
    """One channel of a recorded run from frame start on, against the played period moved by a
    fractional delay near the integer one: the best delay, the gain there and the match."""
    places = (start + np.arange(len(piece))) % PERIOD

    def figures(d):
        model = delayed(reference_spectrum, d)[places]
        dot = np.dot(piece, model)
        return dot / np.dot(model, model), dot / np.sqrt(np.dot(model, model) * np.dot(piece, piece))

    # A coarse look over two samples either side, then golden sections to a thousandth.
    grid = delay + np.arange(-2.0, 2.0001, 0.125)
    best = grid[int(np.argmax([figures(d)[1] for d in grid]))]
    low, high = best - 0.125, best + 0.125
    ratio = (np.sqrt(5.0) - 1.0) / 2.0
    a, b = high - ratio * (high - low), low + ratio * (high - low)
    fa, fb = figures(a)[1], figures(b)[1]
    while high - low > 1e-3:
        if fa > fb:
            high, b, fb = b, a, fa
            a = high - ratio * (high - low)
            fa = figures(a)[1]
        else:
            low, a, fa = a, b, fb
            b = low + ratio * (high - low)
            fb = figures(b)[1]
    best = (low + high) / 2.0
    gain, match = figures(best)
    return best, gain, match


def measure(level_db, frames, guard_seconds, continuity_seconds=0, progress=False):
    reference = period(level_db).astype(np.float64)
    spectrum = np.conj(np.fft.rfft(reference))
    stream = Recording(sys.stdin.buffer, progress)
    # The output is silent, or carries a fading or broken start, until the host runs its
    # correction on the noise steadily: the measurement is the first run of blocks in a row in
    # which both channels are the played noise, each channel at one delay throughout. A block is
    # short, so that a gap in the stream or a slip as the output settles spoils one block and
    # starts the run again with the next; the continuity check after the run takes no such
    # allowance.
    wanted = max(1, frames // BLOCK)
    run = []
    start = 0
    while len(run) < wanted:
        recorded = stream.frames_from(BLOCK)
        if recorded is None:
            sys.exit("desktop_host_noise: the recording ended before the output carried the noise")
        found = [block_against(reference, spectrum, recorded[:, c], start) for c in (0, 1)]
        start += BLOCK
        if not all(match > MATCH for _, _, match in found):
            run = []
        else:
            # A run holds one delay: a block that moved (the output settling as it starts) begins
            # a new one.
            if run and any(found[c][0] != run[0][1][c][0] for c in (0, 1)):
                run = []
            run.append((recorded, found))
        if start > guard_seconds * RATE:
            sys.exit("desktop_host_noise: no run of %d blocks of the played noise in %d s of recording (last block's matches %s)"
                     % (wanted, guard_seconds, ", ".join("%.3f" % match for _, _, match in found)))

    # Every channel's delay is the one most blocks found, its gain and match their median.
    fields = {}
    delays = []
    for channel, name in enumerate(("left", "right")):
        delays.append(np.array([found[channel][0] for _, found in run]))
        fields[name + "_gain_db"] = "%.2f" % (20.0 * np.log10(np.median([found[channel][1] for _, found in run])))
        fields[name + "_delay"] = str(int(np.bincount(delays[-1]).argmax()))
        fields[name + "_match"] = "%.3f" % np.median([found[channel][2] for _, found in run])
    # The left channel against the right one, moved by the difference of their delays: both are
    # one stream, so whatever moves the stream moves them together; the played period's gain
    # does not enter.
    lag = int(np.bincount((delays[0] - delays[1]) % PERIOD).argmax())
    if lag > PERIOD // 2:
        lag -= PERIOD
    recorded = np.concatenate([block for block, _ in run])
    left, right = recorded[:, 0], recorded[:, 1]
    if lag >= 0:
        left, right = left[lag:], right[:len(right) - lag]
    else:
        left, right = left[:len(left) + lag], right[-lag:]
    fields["correction_gain_db"] = "%.2f" % (20.0 * np.log10(abs(np.dot(left, right) / np.dot(right, right))))
    fields["correction_delay"] = str(lag)
    keys = ["correction_gain_db", "correction_delay", "left_gain_db", "left_delay", "right_gain_db", "right_delay",
            "left_match", "right_match"]

    # Each channel against the played noise at its best fractional delay, over the run but its
    # first quarter (where the output may still be fading in).
    settled = (len(run) // 4) * BLOCK
    run_start = start - len(recorded) + settled
    period_spectrum = np.fft.rfft(reference)
    models = []
    for channel, name in enumerate(("left", "right")):
        delay, gain, match = fractional_fit(period_spectrum, recorded[settled:, channel], run_start, int(fields[name + "_delay"]))
        models.append(delayed(period_spectrum, delay))
        fields[name + "_fit_gain_db"] = "%.3f" % (20.0 * np.log10(abs(gain)))
        fields[name + "_fit_delay"] = "%.3f" % delay
        fields[name + "_fit_match"] = "%.5f" % match
        keys += [name + "_fit_gain_db", name + "_fit_delay", name + "_fit_match"]
    # The left channel's fitted delay after the right one's. Both delays are places in the
    # period, so the difference is taken round it: a left channel just past the period's end
    # (a small delay) behind a right one just before it is a few samples later, not a period
    # earlier.
    fit_lag = (float(fields["left_fit_delay"]) - float(fields["right_fit_delay"])) % PERIOD
    if fit_lag > PERIOD / 2:
        fit_lag -= PERIOD
    fields["correction_fit_delay"] = "%.3f" % fit_lag
    keys.append("correction_fit_delay")

    if continuity_seconds > 0:
        # Block by block: each channel against the played noise at the fitted delay; a block
        # repeated or skipped, a dropout or a slipping delay takes a block off it.
        blocks = discontinuities = 0
        worst = 1.0
        while blocks * BLOCK < continuity_seconds * RATE:
            stream.doing = "%.0f of the %g s of the continuity check done, %d discontinuities so far" % (
                blocks * BLOCK / RATE, continuity_seconds, discontinuities)
            block = stream.frames_from(BLOCK)
            if block is None:
                sys.exit("desktop_host_noise: the recording ended %.1f s into the continuity check" % (blocks * BLOCK / RATE))
            broken = False
            places = (start + np.arange(BLOCK)) % PERIOD
            for channel in (0, 1):
                model = models[channel][places]
                piece = block[:, channel]
                energy = np.dot(piece, piece) * np.dot(model, model)
                match = np.dot(piece, model) / np.sqrt(energy) if energy > 0.0 else 0.0
                worst = min(worst, match)
                broken = broken or match < 0.99
            discontinuities += 1 if broken else 0
            blocks += 1
            start += BLOCK
        fields["blocks"] = str(blocks)
        fields["discontinuities"] = str(discontinuities)
        fields["worst_block_match"] = "%.5f" % worst
        keys += ["blocks", "discontinuities", "worst_block_match"]
    print(" ".join("%s=%s" % (key, fields[key]) for key in keys))
    sys.stdout.flush()


def latency(input_source, output_source):
    import ctypes
    import threading

    simple = ctypes.CDLL("libpulse-simple.so.0")

    class SampleSpec(ctypes.Structure):
        _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]

    class BufferAttr(ctypes.Structure):
        _fields_ = [(name, ctypes.c_uint32) for name in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]

    simple.pa_simple_new.restype = ctypes.c_void_p
    simple.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                     ctypes.POINTER(SampleSpec), ctypes.c_void_p, ctypes.POINTER(BufferAttr),
                                     ctypes.POINTER(ctypes.c_int)]
    simple.pa_simple_read.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
    simple.pa_simple_free.argtypes = [ctypes.c_void_p]
    simple.pa_simple_get_latency.restype = ctypes.c_uint64
    simple.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    float32le, record = 5, 2
    frames = RATE * 3
    chunk = 240

    def one(order):
        streams = []
        for source in order:
            sample_spec = SampleSpec(float32le, RATE, 2)
            attr = BufferAttr(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 480 * 8)
            error = ctypes.c_int(0)
            stream = simple.pa_simple_new(None, b"latency", record, source.encode(), b"latency", ctypes.byref(sample_spec), None,
                                          ctypes.byref(attr), ctypes.byref(error))
            if not stream:
                sys.exit("desktop_host_noise: could not record %s (error %d)" % (source, error.value))
            streams.append(stream)
        recorded = [None, None]
        starts = [0.0, 0.0]

        def read(i):
            import time
            data = ctypes.create_string_buffer(frames * 8)
            error = ctypes.c_int(0)
            view = (ctypes.c_char * (frames * 8)).from_buffer(data)
            estimates = []
            for at in range(0, frames, chunk):
                piece = ctypes.addressof(view) + at * 8
                simple.pa_simple_read(streams[i], ctypes.c_void_p(piece), chunk * 8, ctypes.byref(error))
                now = time.monotonic()
                lag = simple.pa_simple_get_latency(streams[i], ctypes.byref(error)) * 1e-6
                # The frame after this read was captured lag before now.
                estimates.append(now - lag - (at + chunk) / RATE)
            starts[i] = float(np.median(estimates[len(estimates) // 3:]))
            recorded[i] = np.frombuffer(data.raw, dtype="<f4").reshape(-1, 2)[RATE:, 1].astype(np.float64)

        threads = [threading.Thread(target=read, args=(i,)) for i in (0, 1)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for stream in streams:
            simple.pa_simple_free(stream)
        heard, played = (1, 0) if order[0] == input_source else (0, 1)
        size = 1 << 18
        correlation = np.fft.irfft(np.fft.rfft(recorded[heard], size) * np.conj(np.fft.rfft(recorded[played], size)), size)
        lag = int(np.argmax(correlation))
        lag = lag - size if lag > size // 2 else lag
        return lag + (starts[heard] - starts[played]) * RATE

    lags = [one((input_source, output_source) if i % 2 == 0 else (output_source, input_source)) for i in range(4)]
    print("latency_frames=%.0f latency_ms=%.1f spread_frames=%d" % (np.mean(lags), np.mean(lags) * 1000.0 / RATE,
                                                                    round(max(lags) - min(lags))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=("play", "measure", "latency"))
    parser.add_argument("sources", nargs="*")
    parser.add_argument("--level", type=float, default=-18.0)
    parser.add_argument("--frames", type=int, default=RATE)
    parser.add_argument("--guard-seconds", type=int, default=120)
    parser.add_argument("--continuity-seconds", type=float, default=0.0)
    parser.add_argument("--progress", action="store_true")
    options = parser.parse_args()
    if options.mode == "play":
        play(options.level)
    elif options.mode == "latency":
        if len(options.sources) != 2:
            parser.error("latency needs the input and the output source")
        latency(*options.sources)
    else:
        measure(options.level, options.frames, options.guard_seconds, options.continuity_seconds, options.progress)


if __name__ == "__main__":
    main()
