#pragma once

#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/dsp/fft.h"

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{

// One take of the profile as the loudspeaker plays it, as doubles: totalSamples
// values, zero except the sweep generateSweepFromProfile makes, from the start
// silence on. The correlation reference of a recorded take.
std::vector<double> makeReferenceSweep (const MultiTakeProfile& profile);

// The deconvolution spectra of one take length and FFT size: the inverse filter G and
// the sweep X as played inside a take, both band-limited, G scaled so that the in-band
// product G*X has median magnitude 1 and advanced so that an impulse response starts
// at the playback of the sweep's first sample. Both empty when none could be built.
struct ReferenceSweepSpectra
{
    ComplexBuffer inverse; // G
    ComplexBuffer sweep;   // X
};

// The spectra for (rate, take length, FFT size N >= start silence + sweep, low cut),
// built on first request and kept for the life of the process. Null when the rate or
// take length matches no multi-take profile, N < 1, the band limits leave fewer than 8
// bins or the scale is not a positive finite number; a key that failed once is never
// rebuilt. A NaN low cut is no key at all (null, nothing stored).
//
// Thread-safe: one process-wide mutex is held for the lookup and any build (so a new
// key blocks other callers while its two transforms run). Entries are never changed or
// moved once built, so the returned pointer stays valid and is read without the lock.
const ReferenceSweepSpectra* cachedInverseSweepSpectrum (int rate, int totalSamples, int fftSize, double lowCutHz);

// Zeroes the bins of an N-point spectrum outside the band every deconvolution uses:
// from trunc(0.95 N/2) up to its mirror, and below lo = ceil(N lowCut / rate) (bin 0
// included) when lo > 0. Returns [lo, hi) as the in-band range.
struct SpectrumBand
{
    std::size_t lo = 0;
    std::size_t hi = 0;
};
SpectrumBand limitSpectrumBand (ComplexBuffer& spectrum, int rate, double lowCutHz);

} // namespace RezovErizo::Wizard
