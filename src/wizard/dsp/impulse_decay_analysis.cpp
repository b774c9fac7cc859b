/*
 * Estimates, for an impulse response and for each of its octave bands, when the decay sinks into
 * the noise floor. The direct sound is located first, and up to one second from there, wrapping
 * round the end, is squared into an energy curve. A line fitted to the block levels of that curve
 * is intersected with the noise level and refitted until the crossing settles. The band crossings,
 * or the broadband one if no band has any, become the points for a later fit. Crossings are
 * handled in samples inside the search and in seconds in the record, with NaN for none.
 */
#include "wizard/dsp/impulse_decay_analysis.h"

#include "wizard/dsp/fft.h"
#include "wizard/dsp/take_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double levelDb (double meanEnergy)
{
    // The floor keeps the logarithm finite: zero energy reads as -3000 dB.
    return 10.0 * std::log10 (std::max (1e-300, meanEnergy));
}

double meanLevelDb (const double* energy, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += energy[i];
    // Energies are averaged before the conversion to decibels, and an empty range counts as zero
    // energy.
    return levelDb (to > from ? sum / (to - from) : 0.0);
}

// Mean levels and centre positions of the whole blocks of `block` samples.
struct BlockLevels
{
    std::vector<double> positions;
    std::vector<double> levels;

    BlockLevels (const double* energy, int count, int block)
    {
        // Samples after the last whole block are left out. block must be at least 1, which the
        // callers ensure with std::max.
        const int blocks = count / block;
        positions.resize (static_cast<std::size_t> (blocks));
        levels.resize (static_cast<std::size_t> (blocks));
        for (int k = 0; k < blocks; ++k)
        {
            positions[static_cast<std::size_t> (k)] = (k + 0.5) * block;
            levels[static_cast<std::size_t> (k)] = meanLevelDb (energy, k * block, (k + 1) * block);
        }
    }
};

// The candidates' main run: candidates beyond the first one plus the length of its
// gap-free start plus the candidate count are dropped.
void keepMainRun (std::vector<int>& candidates)
{
    const auto count = static_cast<int> (candidates.size());
    int runEnd = count - 1;
    for (int i = 0; i + 1 < count; ++i)
    {
        if (candidates[static_cast<std::size_t> (i) + 1] - candidates[static_cast<std::size_t> (i)] > 1)
        {
            runEnd = i;
            break;
        }
    }
    // For {3, 4, 5, 9, 20} the gap-free start ends at index 2, so the limit is 3 + 2 + 5 = 10: 9
    // stays and 20 goes. The list must be ascending and not empty; a list without gaps loses
    // nothing.
    const int limit = candidates.front() + runEnd + count;
    std::erase_if (candidates, [limit] (int k) { return k > limit; });
}

double crossingOf (double noiseDb, double slope, double intercept)
{
    // Solves slope * position + intercept = noiseDb for the position, in samples from the start of
    // the energy curve.
    return (noiseDb - intercept) / slope;
}

// Largest |h| over [from, to), the first on ties; -1 when the range is empty.
int indexOfLargestMagnitude (const std::vector<double>& h, int from, int to)
{
    int best = -1;
    double largest = -1.0;
    for (int i = from; i < to; ++i)
    {
        const double m = std::abs (h[static_cast<std::size_t> (i)]);
        if (m > largest)
        {
            largest = m;
            best = i;
        }
    }
    return best;
}

// The first strong arrival (see findDirectSound) for a window whose peak is known.
int directSoundIndex (const std::vector<double>& h, int window, double peak)
{
    // The peak lies inside the window and passes this threshold itself, so the loop stops at a
    // valid index.
    int i = 0;
    while (i < window && std::abs (h[static_cast<std::size_t> (i)]) < 0.2 * peak)
        ++i;
    int best = i;
    double running = std::abs (h[static_cast<std::size_t> (i)]);
    for (; i < window; ++i)
    {
        // Follows the rise until the magnitude drops below 70 % of the highest so far. With 0.1,
        // 0.3, 0.5, 0.3, 1.0 the walk starts at index 1, reaches 0.5 and stops at 0.3 < 0.35,
        // giving index 2 although the largest sample comes later.
        const double m = std::abs (h[static_cast<std::size_t> (i)]);
        if (m < 0.7 * running)
            break;
        if (m > running)
        {
            running = m;
            best = i;
        }
    }
    return best;
}

double crossingSecondsWithin (double crossing, int length, int rate)
{
    // A crossing on or outside the ends of the analysed stretch is an extrapolation and counts as
    // none.
    return (std::isfinite (crossing) && crossing > 0.0 && crossing < length) ? crossing / rate : kNaN;
}
} // namespace

void octaveBandEdges (int rate, std::vector<double>& edges, std::vector<double>& centres, double lowHz, double highHz)
{
    edges.clear();
    centres.clear();
    if (rate <= 0)
        return;

    // The lowest usable frequency is two bins of a frame of about 2048 samples at 48 kHz, scaled
    // with the rate: 2 * 48000 / 2048 = 46.875 Hz.
    const auto referenceLength = static_cast<double> (nearestPowerOfTwo (rate * 2048.0 / 48000.0));
    const double floorHz = 2.0 * rate / referenceLength;
    const double low = lowHz > 0.0 ? std::max (lowHz, floorHz) : floorHz;
    const double high = highHz > 0.0 ? highHz : rate * 0.5 * 0.82;
    if (! (high > low))
        return;

    // Whole octaves are counted down from the upper edge. At 48 kHz with default limits, high is
    // 19680 Hz and log2 (19680 / 46.875) = 8.7, so 8 bands start at 76.875 Hz. If less than an
    // octave is available, the single band reaches below low.
    const int bands = std::max (1, static_cast<int> (std::floor (std::log2 (high / low))));
    for (int i = 0; i <= bands; ++i)
        edges.push_back (high * std::pow (2.0, -(bands - i)));
    // The centre is the geometric mean of the edges, the middle on a logarithmic axis.
    for (int i = 0; i < bands; ++i)
        centres.push_back (std::sqrt (edges[static_cast<std::size_t> (i)] * edges[static_cast<std::size_t> (i) + 1]));
}

bool fitLineThroughIndices (const double* x, const double* y, const std::vector<int>& indices, double& slope, double& intercept)
{
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (const int i : indices)
    {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const auto n = static_cast<double> (indices.size());
    const double denominator = n * sxx - sx * sx;
    // Zero means no indices or no spread in x, so no line is defined. slope and intercept are
    // written on success only.
    if (denominator == 0.0 || ! std::isfinite (denominator))
        return false;
    const double m = (n * sxy - sx * sy) / denominator;
    const double b = (sy - m * sx) / n;
    if (! std::isfinite (m) || ! std::isfinite (b))
        return false;
    slope = m;
    intercept = b;
    return true;
}

double lundebyCrossingPoint (const double* energy, int count, int rate)
{
    if (energy == nullptr || rate < 1 || count < 1)
        return kNaN;

    // The first pass uses 20 ms blocks, 960 samples at 48 kHz, and takes the last tenth of the
    // curve as noise.
    int block = std::max (1, static_cast<int> (0.02 * rate));
    if (count / block < 4)
        return kNaN;

    BlockLevels blocks (energy, count, block);
    int noiseStart = std::clamp (static_cast<int> (0.9 * count), 0, count - 1);
    double noiseDb = meanLevelDb (energy, noiseStart, count);

    // Only blocks more than 10 dB above the noise describe the decay; three are needed for a fit,
    // both before and after stray late blocks are dropped.
    std::vector<int> candidates;
    for (int k = 0; k < static_cast<int> (blocks.levels.size()); ++k)
        if (blocks.levels[static_cast<std::size_t> (k)] > noiseDb + 10.0)
            candidates.push_back (k);
    if (candidates.size() < 3)
        return kNaN;
    keepMainRun (candidates);
    if (candidates.size() < 3)
        return kNaN;

    double slope = 0.0, intercept = 0.0;
    // Positions are in samples, so slope * rate is in dB per second. A flat or rising line never
    // meets the noise later on and is rejected.
    if (! fitLineThroughIndices (blocks.positions.data(), blocks.levels.data(), candidates, slope, intercept)
        || slope * rate > -1e-9)
        return kNaN;
    double crossing = crossingOf (noiseDb, slope, intercept);
    if (! std::isfinite (crossing))
        return kNaN;

    // Each refit adapts block length, noise stretch and fit range to the last estimate. When a
    // step can't be carried out, the last crossing is returned, so a failed refinement doesn't
    // lose the first result.
    for (int refit = 1; refit <= 5; ++refit)
    {
        if (slope * rate > -1e-9)
            return crossing;
        // At -60 dB per second and 48 kHz this is 10 / 60 * 48000 = 8000 samples, which gives
        // blocks of 1333.
        const double samplesPer10Db = std::abs (10.0 / (slope * rate)) * rate;
        if (! std::isfinite (samplesPer10Db))
            return crossing;

        // Six blocks per 10 dB of decay.
        block = std::max (1, static_cast<int> (std::lround (std::min (static_cast<double> (count), samplesPer10Db / 6.0))));
        if (count / block < 4)
            return crossing;
        blocks = BlockLevels (energy, count, block);

        // Noise is measured from 10 dB of decay beyond the crossing: 30000 + 8000 = 38000. The
        // limit to count is applied before the cast, so a huge estimate can't overflow the int.
        noiseStart = static_cast<int> (std::min (static_cast<double> (count), std::max (0.0, samplesPer10Db + crossing)));
        // The noise stretch lies within the second half and keeps at least the last twentieth: for
        // count = 48000 its start stays between 24000 and 45600.
        noiseStart = std::max (noiseStart, static_cast<int> (0.5 * count));
        noiseStart = std::min (noiseStart, count - std::max (1, count / 20));
        noiseStart = std::max (0, std::min (noiseStart, count - 1));
        noiseDb = meanLevelDb (energy, noiseStart, count);

        candidates.clear();
        for (int k = 0; k < static_cast<int> (blocks.levels.size()); ++k)
        {
            const double level = blocks.levels[static_cast<std::size_t> (k)];
            // Fits only the part of the decay 5 to 25 dB above the noise, so that neither the
            // noise itself nor the early decay bends the line.
            if (level > noiseDb + 5.0 && level < noiseDb + 25.0)
                candidates.push_back (k);
        }
        if (candidates.size() < 3)
            return crossing;

        double newSlope = 0.0, newIntercept = 0.0;
        if (! fitLineThroughIndices (blocks.positions.data(), blocks.levels.data(), candidates, newSlope, newIntercept)
            || newSlope >= 0.0)
            return crossing;
        const double newCrossing = crossingOf (noiseDb, newSlope, newIntercept);
        if (! std::isfinite (newCrossing))
            return crossing;

        // Settled once the crossing moves by less than 1 ms, 48 samples at 48 kHz; the fifth refit
        // is accepted as it is.
        if (std::abs (newCrossing - crossing) < 0.001 * rate || refit == 5)
            return newCrossing;
        crossing = newCrossing;
        slope = newSlope;
    }
    return crossing;
}

double noiseCrossingSeconds (const std::vector<double>& impulseResponse, int rate, int peakIndex)
{
    const auto size = static_cast<int> (impulseResponse.size());
    if (rate < 1 || size < 8)
        return kNaN;
    // An index outside the response, such as -1, asks for the largest sample to be used instead.
    const int peak = (peakIndex >= 0 && peakIndex < size) ? peakIndex : indexOfLargestMagnitude (impulseResponse, 0, size);
    const int n = std::min (size, rate);

    // The segment after the peak, wrapping round to the start of the response.
    std::vector<double> energy (static_cast<std::size_t> (n));
    for (int i = 0; i < n; ++i)
    {
        // The sum is formed in 64 bits so that it can't overflow before the modulo.
        const double v = impulseResponse[static_cast<std::size_t> ((static_cast<long long> (peak) + i) % size)];
        energy[static_cast<std::size_t> (i)] = v * v;
    }
    return crossingSecondsWithin (lundebyCrossingPoint (energy.data(), n, rate), n, rate);
}

// Replaces the whole record, so nothing from an earlier analysis survives. Edges and centres are
// still filled in, and the crossings are NaN, one per band. analyseImpulseBands passes status 1
// for missing or short input, 2 for no direct sound and 3 for no crossing.
void resetBandAnalysis (BandDecayAnalysis& record, int status, int rate, double lowHz, double highHz)
{
    BandDecayAnalysis reset;
    reset.valid = false;
    reset.analysed = true;
    reset.coverage = 3;
    reset.status = status;
    reset.peakIndex = -1;
    reset.broadbandCrossingSeconds = kNaN;
    octaveBandEdges (rate, reset.bandEdgesHz, reset.bandCentresHz, lowHz, highHz);
    reset.bandCrossingSeconds.assign (reset.bandCentresHz.size(), kNaN);
    record = std::move (reset);
}

int findDirectSound (const std::vector<double>& impulseResponse, int window)
{
    window = std::min (window, static_cast<int> (impulseResponse.size()));
    if (window < 1)
        return -1;
    const double peak = std::abs (impulseResponse[static_cast<std::size_t> (indexOfLargestMagnitude (impulseResponse, 0, window))]);
    // A silent window has no arrival; without this test the 20 % threshold would be zero and the
    // first sample would pass as one.
    if (! (peak > 0.0))
        return -1;
    return directSoundIndex (impulseResponse, window, peak);
}

void analyseImpulseBands (const std::vector<double>& impulseResponse, int length, int totalSamples,
                          int rate, BandDecayAnalysis& record, double lowHz, double highHz)
{
    const auto& h = impulseResponse;
    const MultiTakeProfile* profile = multiTakeProfileForTake (rate, totalSamples);
    if (profile == nullptr || length < 1 || h.size() < static_cast<std::size_t> (length))
        return resetBandAnalysis (record, 1, rate, lowHz, highHz);

    const int window = std::min (profile->endSilence, length);
    if (window <= 2)
        return resetBandAnalysis (record, 2, rate, lowHz, highHz);
    const int peakIndex = findDirectSound (h, window);
    if (peakIndex < 0)
        return resetBandAnalysis (record, 2, rate, lowHz, highHz);

    // Work goes into a local result, and record is replaced as a whole at the end or by a reset,
    // so it doesn't hold a half-finished analysis.
    BandDecayAnalysis result;
    resetBandAnalysis (result, 0, rate, lowHz, highHz);
    const auto bands = static_cast<int> (result.bandCentresHz.size());
    const int analysed = std::min (rate, length);

    if (bands >= 1 && analysed >= 8)
    {
        result.broadbandCrossingSeconds = noiseCrossingSeconds (h, rate, peakIndex);

        // The forward transform is done once for all bands; each band copies its bins from
        // spectrum and leaves it unchanged.
        const std::size_t q = nextPowerOfTwo (static_cast<std::size_t> (analysed));
        ComplexBuffer spectrum (q);
        for (int i = 0; i < analysed; ++i)
            spectrum[static_cast<std::size_t> (i)] = { h[static_cast<std::size_t> ((static_cast<long long> (peakIndex) + i) % length)], 0.0 };
        fftInPlace (spectrum, false);

        // The inverse transform leaves samples in this buffer, so it is cleared before the next
        // band's bins go in.
        ComplexBuffer band (q);
        std::vector<double> energy (static_cast<std::size_t> (analysed));
        for (int k = 0; k < bands; ++k)
        {
            // Brick-wall octave filter with a real result.
            std::fill (band.begin(), band.end(), std::complex<double> {});
            const double lowEdge = result.bandEdgesHz[static_cast<std::size_t> (k)];
            const double highEdge = result.bandEdgesHz[static_cast<std::size_t> (k) + 1];
            for (std::size_t j = 0; j <= q / 2; ++j)
            {
                const double f = static_cast<double> (j) * rate / static_cast<double> (q);
                // The lower edge belongs to the band and the upper one doesn't, so neighbouring
                // bands share no bin.
                if (f < lowEdge || f >= highEdge)
                    continue;
                band[j] = spectrum[j];
                // The conjugate mirror bin makes the inverse transform real. Bins 0 and q / 2 are
                // their own mirrors, so they are not copied but have their imaginary parts cleared
                // below.
                if (j > 0 && j < q / 2)
                    band[q - j] = std::conj (spectrum[j]);
            }
            band[0].imag (0.0);
            if (q > 1)
                band[q / 2].imag (0.0);
            fftInPlace (band, true);

            for (int i = 0; i < analysed; ++i)
                energy[static_cast<std::size_t> (i)] = band[static_cast<std::size_t> (i)].real() * band[static_cast<std::size_t> (i)].real();
            result.bandCrossingSeconds[static_cast<std::size_t> (k)] =
                crossingSecondsWithin (lundebyCrossingPoint (energy.data(), analysed, rate), analysed, rate);
        }
    }

    result.finiteBandCount = static_cast<std::int32_t> (std::count_if (result.bandCrossingSeconds.begin(), result.bandCrossingSeconds.end(),
                                                                       [] (double s) { return std::isfinite (s); }));
    result.analysisLength = analysed;
    result.peakIndex = peakIndex;

    if (result.finiteBandCount > 0)
    {
        // Coverage is 0 when every band has a crossing, 1 when some have, 2 when only the
        // broadband one exists and 3 after a reset.
        result.coverage = result.finiteBandCount == bands ? 0 : 1;
        for (int k = 0; k < bands; ++k)
        {
            const double seconds = result.bandCrossingSeconds[static_cast<std::size_t> (k)];
            if (std::isfinite (seconds))
            {
                // The two fit vectors stay parallel: bands without a crossing are skipped in both.
                result.fitLogCentres.push_back (std::log (result.bandCentresHz[static_cast<std::size_t> (k)]));
                result.fitCrossingSeconds.push_back (seconds);
            }
        }
    }
    else if (std::isfinite (result.broadbandCrossingSeconds))
    {
        result.coverage = 2;
        // front() is valid here because the broadband crossing is computed only when there is at
        // least one band.
        result.fitLogCentres.push_back (std::log (result.bandCentresHz.front()));
        result.fitCrossingSeconds.push_back (result.broadbandCrossingSeconds);
    }
    else
    {
        return resetBandAnalysis (record, 3, rate, lowHz, highHz);
    }

    result.valid = true;
    result.status = 0;
    // peakIndex counts from the start of the response, so the start silence is added: 480 + 4800
    // samples at 48 kHz give 0.11 s.
    result.peakTimeSeconds = (peakIndex + profile->startSilence) / static_cast<double> (rate);
    // For an exponential sweep this is the time in which its frequency grows by a factor of e: 10
    // s from 20 Hz to 20 kHz gives 10 / 6.91 = 1.45 s.
    result.sweepRateConstant = (profile->sweepSamples / static_cast<double> (rate)) / std::log (profile->f2 / profile->f1);
    result.sweepStartHz = profile->f1;
    record = std::move (result);
}

} // namespace RezovErizo::Wizard
