#!/usr/bin/python3
"""Writes the NumPy and SciPy references that the wizard's DSP tests compare with.

Usage: make_dsp_fixtures.py OUTPUT_FOLDER

Run with /usr/bin/python3: Debian's python3-numpy and python3-scipy are installed
for that interpreter only. One function per reference; each writes its own files,
named after it, and the C++ tests read them by those names.

Formats: complex vectors are raw little-endian complex128 (ndarray.tofile); scalars
are text lines "name 0x<IEEE-754 bits>" so that no digits are lost; cluster cases are
whitespace-separated text with doubles written by repr (which round-trips exactly).
"""

import math
import os
import struct
import sys

import numpy as np
import scipy.ndimage
import scipy.optimize
import scipy.signal
import scipy.special

FFT_LARGEST_POWER = 21


def splitmix_uniform(seed, count):
    """count values in [-0.5, 0.5) from the splitmix64 stream of seed; the C++
    tests generate the same inputs bit for bit."""
    with np.errstate(over="ignore"):
        z = np.uint64(seed) + np.uint64(0x9E3779B97F4A7C15) * (np.arange(count, dtype=np.uint64) + np.uint64(1))
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return (z >> np.uint64(11)).astype(np.float64) * 2.0 ** -53 - 0.5


def fft_input(power):
    """The complex input of the transforms of 2^power points: real parts are the even
    elements of the stream seeded with power, imaginary parts the odd ones."""
    n = 1 << power
    stream = splitmix_uniform(power, 2 * n)
    return stream[0::2] + 1j * stream[1::2]


def write_fft_references(out):
    """numpy.fft.fft and ifft of the splitmix input at every power of two up to 2^21."""
    for power in range(FFT_LARGEST_POWER + 1):
        x = fft_input(power)
        np.fft.fft(x).astype(np.complex128).tofile(os.path.join(out, "fft_forward_%d.bin" % power))
        np.fft.ifft(x).astype(np.complex128).tofile(os.path.join(out, "fft_inverse_%d.bin" % power))


def bits(value):
    return "0x%016x" % struct.unpack("<Q", struct.pack("<d", value))[0]


def write_gaussian_tail_reference(out):
    """The z of a two-sided Gaussian tail of 1e-9: the 200-step bisection with
    math.erfc, and SciPy's inverse complementary error function."""
    low, high = 0.0, 40.0
    for _ in range(200):
        mid = (low + high) / 2
        if math.erfc(mid / 1.4142135623730951) > 1e-9:
            low = mid
        else:
            high = mid
    with open(os.path.join(out, "gaussian_tail.txt"), "w") as f:
        f.write("bisection %s\n" % bits((low + high) / 2))
        f.write("scipy %s\n" % bits(math.sqrt(2) * float(scipy.special.erfcinv(1e-9))))
        f.write("half_width %s\n" % bits(math.sqrt(2 * math.log(2))))


# name, rows, columns, flag pattern ("random" with a density, "checkerboard", "all").
CLUSTER_CASES = [
    ("single_cell", 1, 1, "all", 0.0),
    ("one_row", 1, 40, "random", 0.5),
    ("one_column", 40, 1, "random", 0.5),
    ("empty", 9, 11, "random", 0.0),
    ("sparse", 24, 31, "random", 0.2),
    ("half", 32, 32, "random", 0.5),
    ("dense", 17, 45, "random", 0.75),
    ("percolating", 128, 96, "random", 0.58),
    ("checkerboard", 12, 13, "checkerboard", 0.0),
    ("all_flagged", 7, 19, "all", 0.0),
]


def cluster_flags(rows, columns, pattern, density, rng):
    if pattern == "all":
        return np.ones((rows, columns), dtype=np.uint8)
    if pattern == "checkerboard":
        r, c = np.indices((rows, columns))
        return ((r + c) % 2 == 0).astype(np.uint8)
    return (rng.random((rows, columns)) < density).astype(np.uint8)


def write_cell_cluster_references(out):
    """scipy.ndimage.label (4-connected), find_objects and sum_labels on the grids of
    CLUSTER_CASES, with random values and weights."""
    rng = np.random.default_rng(20261227)
    for name, rows, columns, pattern, density in CLUSTER_CASES:
        flags = cluster_flags(rows, columns, pattern, density, rng)
        values = rng.normal(size=(rows, columns))
        weights = rng.random((rows, columns))
        labels, count = scipy.ndimage.label(flags)
        index = np.arange(1, count + 1)
        sizes = scipy.ndimage.sum_labels(np.ones_like(values), labels, index) if count else []
        sums = scipy.ndimage.sum_labels(values, labels, index) if count else []
        weight_sums = scipy.ndimage.sum_labels(weights, labels, index) if count else []
        boxes = scipy.ndimage.find_objects(labels)
        with open(os.path.join(out, "clusters_%s.txt" % name), "w") as f:
            f.write("%d %d\n" % (rows, columns))
            f.write(" ".join(str(int(v)) for v in flags.ravel()) + "\n")
            f.write(" ".join(repr(float(v)) for v in values.ravel()) + "\n")
            f.write(" ".join(repr(float(v)) for v in weights.ravel()) + "\n")
            f.write(" ".join(str(int(v)) for v in labels.ravel()) + "\n")
            f.write("%d\n" % count)
            for k in range(count):
                rs, cs = boxes[k]
                f.write("%d %s %s %d %d %d %d\n" % (int(sizes[k]), repr(float(sums[k])), repr(float(weight_sums[k])),
                                                    rs.start, rs.stop - 1, cs.start, cs.stop - 1))


# The 48 kHz row of the current multi-take table: rate, f1, f2, sweep, start silence,
# end silence, total.
TAKE_48K = (48000, 3.260694209779045, 24000.0, 262144, 48000, 48256, 358400)


def played_take(profile):
    """One take as the capture engine plays it: the single-precision sweep (computed in
    double, faded in single precision) at the start silence, zeros elsewhere."""
    rate, f1, f2, n, start, _, total = profile
    length = (n / rate) / math.log(f2 / f1)
    k = 2 * math.pi * f1 * length
    i = np.arange(n, dtype=np.float64)
    sweep = (0.3535533905932738 * np.sin(np.fmod(k * np.exp(i / rate / length), 2 * math.pi))).astype(np.float32)
    fade = int(n * 0.001)
    if fade >= 2:
        ramp = ((np.cos(np.arange(fade) * math.pi / (fade - 1)) + 1.0) * 0.5).astype(np.float32)
        sweep[n - fade:] *= ramp
    take = np.zeros(total)
    take[start:start + n] = sweep.astype(np.float64)
    return take


def fractional_impulse(length, position, amplitude, half_width=64):
    """A Hann-windowed sinc impulse at a fractional position."""
    h = np.zeros(length)
    centre = int(round(position))
    n = np.arange(centre - half_width, centre + half_width + 1)
    window = 0.5 + 0.5 * np.cos(math.pi * (n - position) / (half_width + 1))
    h[n] = amplitude * np.sinc(n - position) * window
    return h


def write_room_recording_reference(out):
    """A room's impulse response (direct sound at 100.37 samples, 0.5 at 523.8, -0.3 at
    1711.2 and a decaying noise tail) and the played take convolved with it, with white
    noise at -100 dBFS; the same recording 5 samples later. Real signals are stored as
    complex128 with zero imaginary parts."""
    rate, total = TAKE_48K[0], TAKE_48K[6]
    rng = np.random.default_rng(39102)
    length = 24000
    ir = fractional_impulse(length, 100.37, 1.0) + fractional_impulse(length, 523.8, 0.5) \
        + fractional_impulse(length, 1711.2, -0.3)
    t = np.arange(length) / rate
    tail = 0.02 * rng.normal(size=length) * 10.0 ** (-3.0 * t / 0.3)
    tail[:200] = 0.0
    ir += tail
    recording = scipy.signal.fftconvolve(played_take(TAKE_48K), ir)[:total]
    recording += 1e-5 * rng.normal(size=total)
    later = np.concatenate([np.zeros(5), recording[:-5]])
    ir.astype(np.complex128).tofile(os.path.join(out, "room_ir.bin"))
    recording.astype(np.complex128).tofile(os.path.join(out, "room_recording.bin"))
    later.astype(np.complex128).tofile(os.path.join(out, "room_recording_later.bin"))


def write_geometric_median_references(out):
    """Random sets of 3 to 7 complex points with the smallest sum of distances that
    scipy.optimize.minimize finds (Nelder-Mead from the mean, tight tolerances); one set
    per line: count, the points' real and imaginary parts, the sum."""
    rng = np.random.default_rng(39103)
    with open(os.path.join(out, "geometric_median_sets.txt"), "w") as f:
        for case in range(40):
            count = 3 + case % 5
            points = rng.normal(size=(count, 2)) * rng.uniform(0.01, 100.0)

            def distance_sum(y):
                return float(np.sum(np.hypot(points[:, 0] - y[0], points[:, 1] - y[1])))

            best = scipy.optimize.minimize(distance_sum, points.mean(axis=0), method="Nelder-Mead",
                                           options={"xatol": 1e-12, "fatol": 1e-14, "maxiter": 20000})
            f.write("%d %s %s\n" % (count, " ".join(repr(float(v)) for v in points.ravel()), repr(float(best.fun))))


def fnv1a64(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def write_mask_hash_references(out):
    """64-bit FNV-1a over keep masks, one byte per cell (1 kept, 0 excised), take after
    take: random masks of three takes, and all-kept masks of two takes of 77 frames of
    257 bins (20000 samples at 48 kHz)."""
    rng = np.random.default_rng(39107)
    masks = rng.integers(0, 4, size=(3, 500))
    with open(os.path.join(out, "mask_hash.txt"), "w") as f:
        f.write("%d %d\n" % masks.shape)
        for mask in masks:
            f.write(" ".join(str(int(v)) for v in mask) + "\n")
        f.write("random 0x%016x\n" % fnv1a64(bytes(int(v != 0) for v in masks.ravel())))
        f.write("all_kept 0x%016x\n" % fnv1a64(bytes([1]) * (2 * 77 * 257)))


# ---- Single-take sweep-noise analysis: spectrogram, quantiles, medians, rounding,
# 8-connected components and a room take.

# name, window h, hop g, first bin f, last bin e, frames F, splitmix seed.
SINGLE_TAKE_SPECTROGRAM_CASES = [
    ("even_frames", 64, 16, 1, 32, 40, 501),
    ("odd_frames", 128, 7, 3, 50, 33, 502),
    ("one_frame", 32, 5, 0, 16, 1, 503),
    ("quarter_scale", 512, 25, 1, 213, 61, 504),
]


def write_single_take_spectrogram_references(out):
    """|rfft|^2 of the float32 frames times the float32 periodic Hann window, bins f..e,
    of a splitmix signal whose level falls by 2^-3 every 8 frames."""
    for name, h, g, f, e, frames, seed in SINGLE_TAKE_SPECTROGRAM_CASES:
        x = single_take_spectrogram_input(seed, (frames - 1) * g + h)
        w = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(h) / h)).astype(np.float32)
        rows = []
        for t in range(frames):
            frame = x[t * g:t * g + h].astype(np.float32) * w
            spectrum = np.fft.rfft(frame.astype(np.float64))
            rows.append((spectrum.real ** 2 + spectrum.imag ** 2)[f:e + 1])
        np.array(rows, dtype=np.float64).tofile(os.path.join(out, "single_take_spectrogram_%s.bin" % name))


def single_take_spectrogram_input(seed, count):
    """The splitmix stream scaled by 2^(-3 * floor(i / 128)): exact in both languages."""
    return splitmix_uniform(seed, count) * np.exp2(-3.0 * np.floor(np.arange(count) / 128))


SINGLE_TAKE_QUARTILE_LENGTHS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100, 1001]


def single_take_quartile_input(n, coarse):
    """splitmix values of seed 7000 + n; coarse ones are floored to eighths (many ties)."""
    v = splitmix_uniform(7000 + n, n) * 1000.0
    return np.floor(v * 8.0) / 8.0 if coarse else v


def write_single_take_quartile_references(out):
    """numpy.quantile(v, [.25, .5, .75]) of float64 and float32 vectors."""
    with open(os.path.join(out, "single_take_quartiles.txt"), "w") as f:
        for dtype in ("float64", "float32"):
            for coarse in (0, 1):
                for n in SINGLE_TAKE_QUARTILE_LENGTHS:
                    v = single_take_quartile_input(n, coarse).astype(dtype)
                    q = np.quantile(v, [0.25, 0.5, 0.75])
                    f.write("%s %d %d %s\n" % (dtype, n, coarse, " ".join(bits(float(x)) for x in q)))


# name, rows, columns, NaN density.
SINGLE_TAKE_MEDIAN_CASES = [
    ("one_row", 1, 6, 0.3),
    ("two_rows", 2, 9, 0.3),
    ("odd_rows", 7, 11, 0.25),
    ("even_rows", 10, 8, 0.1),
    ("mostly_nan", 5, 12, 0.8),
]


def write_single_take_median_references(out):
    """numpy.nanmedian(axis=0) of float32 matrices with NaN cells (all-NaN columns too)."""
    import warnings
    rng = np.random.default_rng(20261228)
    for name, rows, columns, density in SINGLE_TAKE_MEDIAN_CASES:
        m = rng.normal(size=(rows, columns)).astype(np.float32)
        m[rng.random((rows, columns)) < density] = np.nan
        if columns > 3:
            m[:, 2] = np.nan
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            median = np.nanmedian(m, axis=0).astype(np.float32)
        m.tofile(os.path.join(out, "single_take_median_%s_matrix.bin" % name))
        median.tofile(os.path.join(out, "single_take_median_%s.bin" % name))


def write_single_take_rint_references(out):
    """numpy.rint of halves, near-halves, large and random values, as bit patterns."""
    values = [k + 0.5 for k in range(-10, 11)]
    values += [0.49999999999999994, -0.49999999999999994, 0.5000000000000001, 2.0 ** 52 - 0.5, -(2.0 ** 52) + 0.5,
               2.0 ** 53, 1e300, -1e300, 5e-324, -0.0, 0.0]
    values += list(splitmix_uniform(8001, 200) * 2000.0)
    with open(os.path.join(out, "single_take_rint.txt"), "w") as f:
        for v in values:
            f.write("%s %s\n" % (bits(float(v)), bits(float(np.rint(v)))))


# name, frames, bins, pattern ("random" with a density, "checkerboard", "empty").
SINGLE_TAKE_COMPONENT_CASES = [
    ("sparse", 40, 30, "random", 0.2),
    ("percolating", 64, 48, "random", 0.42),
    ("dense", 20, 25, "random", 0.7),
    ("checkerboard", 11, 13, "checkerboard", 0.0),
    ("empty", 9, 7, "random", 0.0),
    ("one_frame", 1, 50, "random", 0.5),
    ("one_bin", 50, 1, "random", 0.5),
]


def write_single_take_component_references(out):
    """scipy.ndimage.label with numpy.ones((3, 3)): per component its size, its cells
    later than their bin's arrival frame and its latest frame."""
    rng = np.random.default_rng(20261229)
    for name, frames, bins, pattern, density in SINGLE_TAKE_COMPONENT_CASES:
        flags = cluster_flags(frames, bins, pattern, density, rng)
        arrival = rng.integers(-3, frames + 3, size=bins)
        labels, count = scipy.ndimage.label(flags, structure=np.ones((3, 3)))
        t = np.indices((frames, bins))[0]
        later = (t > arrival[np.newaxis, :]) & (labels > 0)
        with open(os.path.join(out, "single_take_components_%s.txt" % name), "w") as f:
            f.write("%d %d\n" % (frames, bins))
            f.write(" ".join(str(int(v)) for v in flags.ravel()) + "\n")
            f.write(" ".join(str(int(v)) for v in arrival) + "\n")
            f.write("%d\n" % count)
            for k in range(1, count + 1):
                member = labels == k
                f.write("%d %d %d\n" % (int(member.sum()), int((later & member).sum()), int(t[member].max())))


def single_take_sweep_48k():
    """The 48 kHz single-take take as the loudspeaker plays it (float32 sweep between its
    silences)."""
    rate, f1, f2, n, s0, total = 48000, 3.260694209779045, 24000.0, 524288, 48000, 716800
    length = n / rate / math.log(f2 / f1)
    i = np.arange(n, dtype=np.float64)
    sweep = (0.3535533905932738 * np.sin(np.fmod(2 * np.pi * f1 * length * np.exp(i / rate / length), 2 * np.pi))).astype(np.float32)
    fade = int(n * 0.001)
    k = np.arange(fade, dtype=np.float64)
    sweep[n - fade:] *= ((np.cos(k * np.pi / (fade - 1)) + 1.0) * 0.5).astype(np.float32)
    take = np.zeros(total, dtype=np.float64)
    take[s0:s0 + n] = sweep
    return take


def write_single_take_room_take(out):
    """The 48 kHz take through a room: direct sound at 480 samples with gain 0.5, one
    reflection, a diffuse tail falling 60 dB in 0.3 s, and noise at -90 dBFS RMS."""
    import scipy.signal
    rng = np.random.default_rng(20261230)
    rate = 48000
    ir = np.zeros(480 + int(0.4 * rate))
    ir[480] = 0.5
    ir[480 + 1700] = 0.2
    tail = np.arange(len(ir) - 960)
    ir[960:] += 0.02 * rng.normal(size=len(tail)) * 10.0 ** (-3.0 * tail / (0.3 * rate))
    take = single_take_sweep_48k()
    room = scipy.signal.fftconvolve(take, ir)[:len(take)]
    room += rng.normal(size=len(take)) * 10.0 ** (-90.0 / 20.0)
    room.astype(np.float64).tofile(os.path.join(out, "single_take_room_take_48000.bin"))


# ---- Multi-take combine: the room recording without its noise, so that every take's
# start-silence floor is the noise the test gives it.

def write_multi_take_clean_room_recording(out):
    """The played 48 kHz take through the room of write_room_recording_reference (read
    back from its room_ir.bin), without noise, as raw float64."""
    ir = np.fromfile(os.path.join(out, "room_ir.bin"), dtype=np.complex128).real
    total = TAKE_48K[6]
    recording = scipy.signal.fftconvolve(played_take(TAKE_48K), ir)[:total]
    recording.astype(np.float64).tofile(os.path.join(out, "multi_take_clean_room_recording.bin"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_fft_references(out)
    write_gaussian_tail_reference(out)
    write_cell_cluster_references(out)
    write_room_recording_reference(out)
    write_geometric_median_references(out)
    write_mask_hash_references(out)
    write_single_take_spectrogram_references(out)
    write_single_take_quartile_references(out)
    write_single_take_median_references(out)
    write_single_take_rint_references(out)
    write_single_take_component_references(out)
    write_single_take_room_take(out)
    write_multi_take_clean_room_recording(out)


if __name__ == "__main__":
    main()
