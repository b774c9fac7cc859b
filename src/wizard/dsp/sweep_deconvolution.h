#pragma once

#include "wizard/dsp/fft.h"
#include "wizard/dsp/impulse_decay_analysis.h"
#include "wizard/dsp/reference_sweep.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace RezovErizo::Wizard
{

// What deconvolveTakePair found when comparing two takes.
struct PairDeconvolutionResult
{
    double decayWindowSeconds = std::numeric_limits<double>::quiet_NaN(); // shorter noise crossing
    std::int32_t onsetFirst = -1;  // direct-sound sample of the first response
    std::int32_t onsetSecond = -1; // of the second
    std::int32_t onsetGap = -1;    // |first - second| when both were found
    // 0 residual computed; 1 no reference spectra for the take length; 2 the direct
    // sounds are 5 samples or more apart; 3 a noise crossing was not found; 4 a direct
    // sound was not found.
    std::int32_t status = 0;
};

// The N real samples of IFFT(Y * G): the impulse response of a recording whose N-point
// spectrum is Y. `work` is scratch, resized to N.
void deconvolveWithSpectrum (const ComplexBuffer& recorded, const ReferenceSweepSpectra& spectra, int fftSize,
                             ComplexBuffer& work, std::vector<double>& impulseResponse);

// The impulse response of one recorded take of a multi-take profile, on an FFT of the
// smallest power of two not below the take: sample i lies i samples after the playback of
// the sweep's first sample. `bandPeak` is the peak of the played sweep's own response
// through the same band-limited inverse, so that a path of gain g, delayed by a whole
// number of samples, peaks at g * bandPeak.
struct TakeResponse
{
    std::vector<double> impulseResponse;
    double bandPeak = 0.0;
};

// Deconvolves `count` recorded samples by the sweep of the profile whose take is that long
// at `rate`, band-limited as every take comparison is (low cut lowCutHz). False, with the
// response empty, when no profile has that take length or its spectra cannot be built.
// Stateless apart from the spectra cache; reentrant.
bool deconvolveRecordedTake (const float* samples, int count, int rate, double lowCutHz, TakeResponse& response);

// Band-limits two takes of `count` samples and advances the second by `lag` samples
// (its delay relative to the first as correlateByFft reports it) into firstOut and
// secondOut. With a residual output it also deconvolves both, locates their direct
// sounds and, when they are under 5 samples apart, stores as the residual what differs
// between the two responses outside the direct sound and its decay, re-expressed as a
// recording. The first response goes to the decay analysis when a record is given
// that was not analysed yet. Stateless apart from the spectra cache; reentrant.
void deconvolveTakePair (const double* first, const double* second, int count, int rate,
                         std::vector<double>& firstOut, std::vector<double>& secondOut, double lag,
                         double lowCutHz, double bandLowHz, double bandHighHz,
                         std::vector<double>* residual = nullptr,
                         PairDeconvolutionResult* result = nullptr,
                         BandDecayAnalysis* decay = nullptr);

} // namespace RezovErizo::Wizard
