/*
 * Converts sweep recordings into impulse responses by multiplying their spectra with an inverse
 * sweep, and uses that to align and compare two takes. A single take is transformed, band-limited
 * and deconvolved. A pair is band-limited and aligned as spectra first; optional deconvolutions
 * then feed the residual and the decay analysis, and the aligned spectra are turned back into
 * samples last. The inverse spectra come from a shared cache lookup that may return null, which
 * each path handles without failing the process.
 */
#include "wizard/dsp/sweep_deconvolution.h"

#include "wizard/dsp/fractional_delay.h"
#include "wizard/dsp/take_profile.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{

namespace
{
// n must be at least count, since count samples are written without a bounds check.
ComplexBuffer paddedSpectrum (const double* x, int count, std::size_t n)
{
    ComplexBuffer spectrum (n);
    for (int i = 0; i < count; ++i)
        spectrum[static_cast<std::size_t> (i)] = { x[i], 0.0 };
    fftInPlace (spectrum, false);
    return spectrum;
}

// Takes the spectrum by value because the inverse transform overwrites it; callers move in a
// buffer they no longer need. count must not exceed the spectrum's size.
void realPartsOfInverse (ComplexBuffer spectrum, int count, std::vector<double>& out)
{
    fftInPlace (spectrum, true);
    out.resize (static_cast<std::size_t> (count));
    for (int i = 0; i < count; ++i)
        out[static_cast<std::size_t> (i)] = spectrum[static_cast<std::size_t> (i)].real();
}

// The residual of two responses whose direct sounds were found under 5 samples apart;
// the status it ends with.
int residualOfResponses (const std::vector<double>& h1, const std::vector<double>& h2, int onset, int onsetSecond,
                         int rate, const ReferenceSweepSpectra& spectra, int count, std::vector<double>& residual,
                         PairDeconvolutionResult& result)
{
    const double t1 = noiseCrossingSeconds (h1, rate, onset);
    const double t2 = noiseCrossingSeconds (h2, rate, onsetSecond);
    // Without both crossings there is no window to remove. The residual stays as the caller
    // cleared it.
    if (! std::isfinite (t1) || ! std::isfinite (t2))
        return 3;
    const double window = std::min (t1, t2);
    result.decayWindowSeconds = window;
    const long long w = std::lround (rate * window);

    // Signed, so that indices before sample 0 wrap correctly: onset 10, w = 30 and n = 1024 start
    // at -20, which becomes 1004. The loop's second condition stops after one full turn when the
    // window is longer than the response.
    const auto n = static_cast<long long> (h1.size());
    ComplexBuffer difference (h1.size());
    for (std::size_t i = 0; i < h1.size(); ++i)
        difference[i] = { h1[i] - h2[i], 0.0 };
    // The direct sound and its decay are what the takes share; the window wraps.
    for (long long i = onset - w; i <= onset + w && i - (onset - w) < n; ++i)
        difference[static_cast<std::size_t> (((i % n) + n) % n)] = {};
    fftInPlace (difference, false);
    // Multiplying by the sweep's spectrum turns the remaining response difference back into the
    // signal a recording would show. Both spectra are indexed by the same k, so they must belong
    // to the same FFT size.
    for (std::size_t k = 0; k < difference.size(); ++k)
        difference[k] *= spectra.sweep[k];
    realPartsOfInverse (std::move (difference), count, residual);
    return 0;
}
} // namespace

void deconvolveWithSpectrum (const ComplexBuffer& recorded, const ReferenceSweepSpectra& spectra, int fftSize,
                             ComplexBuffer& work, std::vector<double>& impulseResponse)
{
    const auto n = static_cast<std::size_t> (std::max (0, fftSize));
    work.resize (n);
    // Bins that either spectrum lacks are set to zero rather than read out of range.
    const std::size_t usable = std::min ({ n, recorded.size(), spectra.inverse.size() });
    for (std::size_t k = 0; k < n; ++k)
        work[k] = k < usable ? recorded[k] * spectra.inverse[k] : std::complex<double> {};
    fftInPlace (work, true);
    impulseResponse.resize (n);
    for (std::size_t i = 0; i < n; ++i)
        impulseResponse[i] = work[i].real();
}

bool deconvolveRecordedTake (const float* samples, int count, int rate, double lowCutHz, TakeResponse& response)
{
    // Cleared before the checks, so that a false return carries nothing from an earlier take.
    response = {};
    if (samples == nullptr || count < 1)
        return false;
    const int fftSize = static_cast<int> (nextPowerOfTwo (static_cast<std::size_t> (count)));
    const auto* spectra = cachedInverseSweepSpectrum (rate, count, fftSize, lowCutHz);
    if (spectra == nullptr)
        return false;

    ComplexBuffer recorded (static_cast<std::size_t> (fftSize));
    for (int i = 0; i < count; ++i)
        recorded[static_cast<std::size_t> (i)] = { static_cast<double> (samples[i]), 0.0 };
    fftInPlace (recorded, false);
    limitSpectrumBand (recorded, rate, lowCutHz);

    ComplexBuffer work;
    std::vector<double> own;
    // The sweep passes through the same inverse and FFT size as the recording, which makes its
    // peak a fair reference for the recording's peak.
    deconvolveWithSpectrum (spectra->sweep, *spectra, fftSize, work, own);
    for (const double v : own)
        response.bandPeak = std::max (response.bandPeak, std::abs (v));
    deconvolveWithSpectrum (recorded, *spectra, fftSize, work, response.impulseResponse);
    return true;
}

void deconvolveTakePair (const double* first, const double* second, int count, int rate,
                         std::vector<double>& firstOut, std::vector<double>& secondOut, double lag,
                         double lowCutHz, double bandLowHz, double bandHighHz,
                         std::vector<double>* residual, PairDeconvolutionResult* result, BandDecayAnalysis* decay)
{
    count = std::max (0, count);
    // The magnitude counts, as the second take may be shifted either way. With lag -3.7 and 1000
    // samples the size asked for is 2 * 3 + 1000 + 8 = 1014; the padding gives the circular shift
    // room, so displaced samples do not wrap onto the kept ones.
    const auto whole = static_cast<std::size_t> (std::trunc (std::abs (lag)));
    const std::size_t n = nextPowerOfTwo (2 * whole + static_cast<std::size_t> (count) + 8);
    const int fftSize = static_cast<int> (n);

    auto a = paddedSpectrum (first, count, n);
    auto b = paddedSpectrum (second, count, n);
    limitSpectrumBand (a, rate, lowCutHz);
    limitSpectrumBand (b, rate, lowCutHz);
    // Has to precede the deconvolutions: both responses and both outputs are then on the first
    // take's time axis.
    advanceSpectrum (b, lag);

    // A record that was already analysed is left as it is, so it can be reused across pairs.
    const bool decayPending = decay != nullptr && ! decay->analysed;
    if (residual != nullptr)
    {
        // Emptied first because its size is the signal: analyzeTakePair uses the residual only
        // when it holds as many samples as the take.
        residual->clear();
        int status = 0;
        const auto* spectra = cachedInverseSweepSpectrum (rate, count, fftSize, lowCutHz);
        if (spectra == nullptr)
        {
            status = 1;
            if (decayPending)
                resetBandAnalysis (*decay, 1, rate, bandLowHz, bandHighHz);
        }
        else
        {
            ComplexBuffer work;
            std::vector<double> h1, h2;
            deconvolveWithSpectrum (a, *spectra, fftSize, work, h1);
            deconvolveWithSpectrum (b, *spectra, fftSize, work, h2);

            const auto* profile = multiTakeProfileForTake (rate, count);
            int window = profile != nullptr ? std::min (profile->endSilence, fftSize) : 0;
            // A window this short is treated as no window; both onsets then stay -1 and the status
            // becomes 4.
            if (window <= 2)
                window = 0;
            const int onsetFirst = window > 0 ? findDirectSound (h1, window) : -1;
            const int onsetSecond = window > 0 ? findDirectSound (h2, window) : -1;
            // Starts from the caller's record, so decayWindowSeconds keeps its earlier value when
            // the residual step is not reached.
            PairDeconvolutionResult found = result != nullptr ? *result : PairDeconvolutionResult {};
            found.onsetFirst = onsetFirst;
            found.onsetSecond = onsetSecond;
            found.onsetGap = onsetFirst >= 0 && onsetSecond >= 0 ? std::abs (onsetFirst - onsetSecond) : -1;
            // Onsets 100 and 104 still give a residual; 100 and 105 end with status 2.
            if (found.onsetGap < 0)
                status = 4;
            else if (found.onsetGap >= 5)
                status = 2;
            else
                status = residualOfResponses (h1, h2, onsetFirst, onsetSecond, rate, *spectra, count, *residual, found);
            if (result != nullptr)
                *result = found;

            // Runs whatever the residual's status is, since it needs the first response alone.
            if (decayPending)
                analyseImpulseBands (h1, fftSize, count, rate, *decay, bandLowHz, bandHighHz);
        }
        // Written after the copy of `found`, whose own status field was not updated.
        if (result != nullptr)
            result->status = status;
    }
    else if (decayPending)
    {
        if (const auto* spectra = cachedInverseSweepSpectrum (rate, count, fftSize, lowCutHz))
        {
            ComplexBuffer work;
            std::vector<double> h1;
            deconvolveWithSpectrum (a, *spectra, fftSize, work, h1);
            analyseImpulseBands (h1, fftSize, count, rate, *decay, bandLowHz, bandHighHz);
        }
        else
        {
            resetBandAnalysis (*decay, 1, rate, bandLowHz, bandHighHz);
        }
    }

    // Comes last because the moves give up a and b, which the deconvolutions above read. The
    // aligned takes are produced even when no reference spectra exist.
    realPartsOfInverse (std::move (a), count, firstOut);
    realPartsOfInverse (std::move (b), count, secondOut);
}

} // namespace RezovErizo::Wizard
