#!/usr/bin/python3
"""The stand-in service's calibration job: from the recordings of the first listening
position of a measurement (one mono WAV per loudspeaker, keyed as the wizard uploads them,
position * 1000 + channel, e.g. 000000.wav and 000001.wav; gzip-compressed as the wizard
uploads them, or plain) it writes, with NumPy, a calibration that lines the loudspeakers up:
per loudspeaker a delay that makes its arrival land with the latest one, and a gain that
brings its level to the quietest one's, and on every route the latency budget the service's
calibrations carry (make_sample_calibration.archive: pdc_ms and a delay of that many
milliseconds); nothing else is filtered.

With the measurement's meta (--meta, the JSON the wizard saved), each recording is
deconvolved by the sweep the wizard played, regenerated from the meta's "sweep_params"
(start and end frequency, start silence, sweep length) and "sampling_rate" as the wizard
generates it: the room's impulse response, whose largest peak is the direct sound, at its
arrival and with its gain as height, whatever the room's reflections. Without a meta the
arrivals and levels are found relative to the first recording: each recording deconvolved
by it gives the ratio of the two room responses, whose main peak lies at the difference of
the direct arrivals and has the ratio of the direct sounds' gains as its height (a strong
early reflection pulls that estimate by a few tenths of a dB). Test support, not a room
correction.

Usage: align_calibration.py OUT_FILE CALIBRATION_ID [--meta META_JSON] WAV [WAV ...]

Writes OUT_FILE (a recipe file) and prints one line per loudspeaker:
"loudspeaker K: arrival A samples, level L dB -> delay D samples, gain G dB" (levels
relative to the first loudspeaker).
Run with /usr/bin/python3 (Debian's python3-numpy and python3-scipy).
"""

import gzip
import io
import json
import os
import re
import sys

import numpy as np
from scipy.io import wavfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from calibration_writer import recipe  # noqa: E402
from make_sample_calibration import RECIPE_VERSION, archive  # noqa: E402


def read_mono(path):
    """The rate and samples of a WAV file, as uploaded: gzip-compressed, or plain."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    rate, samples = wavfile.read(io.BytesIO(data))
    samples = np.asarray(samples, dtype=np.float64)
    if samples.ndim > 1:
        samples = samples[:, 0]
    return float(rate), samples


PEAK_HALF_WIDTH = 24  # samples each side of a response's peak that count to its height


def relative_response(reference, recording):
    """(lag, height): recording deconvolved by reference, within the band the reference
    carries. Both played the same sweep, so this is the ratio of their two room responses,
    whose first and largest peak lies at the difference of the direct arrivals, with the
    ratio of the direct sounds' gains as its height (as long as each direct sound is the
    strongest part of its response)."""
    size = 1 << int(np.ceil(np.log2(len(reference) + len(recording))))
    ref = np.fft.rfft(reference, size)
    rec = np.fft.rfft(recording, size)
    power = np.abs(ref) ** 2
    band = power > power.max() * 1e-4
    ratio = np.zeros_like(rec)
    ratio[band] = rec[band] * np.conj(ref[band]) / power[band]
    response = np.fft.irfft(ratio, size)
    peak = int(np.argmax(np.abs(response)))
    # The band limit spreads the peak over its neighbours: its height is the energy there.
    around = np.take(response, np.arange(peak - PEAK_HALF_WIDTH, peak + PEAK_HALF_WIDTH + 1), mode="wrap")
    return (peak if peak < size // 2 else peak - size), float(np.sqrt(np.sum(around * around)))


SWEEP_PEAK = 0.3535533905932738  # the wizard's sweep amplitude, 1 / (2 sqrt 2)


def sweep_take(params, rate):
    """The take the wizard plays for these sweep parameters: its start silence, then the
    exponential sweep with the last 0.1 % faded out (as the wizard generates it)."""
    n = int(params["sweep_length"])
    f1, f2 = float(params["start_frequency"]), float(params["end_frequency"])
    length = n / rate
    rate_constant = length / np.log(f2 / f1)
    k = 2.0 * np.pi * f1 * rate_constant
    t = np.arange(n, dtype=np.float64) / rate
    sweep = SWEEP_PEAK * np.sin(np.fmod(k * np.exp(t / rate_constant), 2.0 * np.pi))
    fade = int(n * 0.001)
    if fade >= 2:
        sweep[n - fade:] *= (np.cos(np.arange(fade) * np.pi / (fade - 1)) + 1.0) * 0.5
    return np.concatenate([np.zeros(int(params.get("start_silence", 0))), sweep])


def direct_sound(take, recording):
    """(arrival, height): the recording deconvolved by the take the wizard played, within
    the take's band: the room's impulse response, whose largest peak is the direct sound."""
    return relative_response(take, recording)


def alignment_by_sweep(take, recordings):
    """As alignment(), from each recording's own impulse response."""
    peaks = [direct_sound(take, r) for r in recordings]
    arrivals = np.array([lag for lag, _ in peaks], dtype=np.int64)
    arrivals -= arrivals.min()
    levels = np.array([20.0 * np.log10(max(height, 1e-30) / max(peaks[0][1], 1e-30)) for _, height in peaks])
    delays = arrivals.max() - arrivals
    gains = levels.min() - levels
    return arrivals, levels, delays, gains


def first_position(paths):
    """The recordings of the first listening position, in channel order (keys position *
    1000 + channel); files named otherwise are taken in the order given, as loudspeakers."""
    keyed = {}
    for path in paths:
        match = re.fullmatch(r"(\d+)\.wav", os.path.basename(path), re.I)
        if not match:
            return list(paths)
        number = int(match.group(1))
        keyed.setdefault(number // 1000, []).append((number % 1000, path))
    return [path for _, path in sorted(keyed[min(keyed)])]


def alignment(recordings):
    """(arrivals, levels in dB, delays, gains in dB) of the recordings, arrivals from the
    earliest and levels relative to the first recording."""
    peaks = [relative_response(recordings[0], r) for r in recordings]
    arrivals = np.array([lag for lag, _ in peaks], dtype=np.int64)
    arrivals -= arrivals.min()
    levels = np.array([20.0 * np.log10(max(height, 1e-30) / max(peaks[0][1], 1e-30)) for _, height in peaks])
    delays = arrivals.max() - arrivals
    gains = levels.min() - levels
    return arrivals, levels, delays, gains


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__.split("\n\n")[2])
    out_path, calibration_id, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    meta = None
    if rest[:1] == ["--meta"]:
        if len(rest) < 3:
            sys.exit(__doc__.split("\n\n")[2])
        with open(rest[1]) as f:
            meta = json.load(f)
        rest = rest[2:]
    paths = first_position(rest)
    read = [read_mono(p) for p in paths]
    rates = {rate for rate, _ in read}
    if len(rates) != 1:
        sys.exit("align_calibration: the recordings have different rates: %s" % sorted(rates))
    rate = rates.pop()
    sweep = (meta or {}).get("sweep_params") or {}
    if "sweep_length" in sweep:
        if int(meta.get("sampling_rate", rate)) != int(rate):
            sys.exit("align_calibration: the recordings are at %d Hz, the meta says %s" % (rate, meta.get("sampling_rate")))
        arrivals, levels, delays, gains = alignment_by_sweep(sweep_take(sweep, rate), [samples for _, samples in read])
    else:
        arrivals, levels, delays, gains = alignment([samples for _, samples in read])
    for k in range(len(paths)):
        print("loudspeaker %d: arrival %d samples, level %.2f dB -> delay %d samples, gain %.2f dB"
              % (k, arrivals[k], levels[k], delays[k], gains[k]))
    archive_bytes = archive(len(paths), 10.0 ** (gains / 20.0), delays, rate, 0,
                            name="Aligned: %d loudspeakers" % len(paths))
    metadata = {"uuid": calibration_id, "speaker_calibration_version": 2}
    with open(out_path + ".part", "wb") as f:
        f.write(recipe(RECIPE_VERSION, archive_bytes, metadata, bytes(16)))
    os.replace(out_path + ".part", out_path)


if __name__ == "__main__":
    main()
