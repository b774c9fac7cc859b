/*
 * Turns a requested frequency band into a periodic probe signal and measures the power of such a
 * signal. effectiveProbeBand settles the edges, probeBins converts them to whole FFT bins, and
 * synthesizeBandCode builds the signal from bins of that kind. meanBinPower transforms a finished
 * code back to the frequency domain. The functions keep no state, but the last two overwrite the
 * spectrum buffer they are given, and its size sets the period.
 */
#include "wizard/localization/probe_codes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace RezovErizo::Wizard
{
ProbeBandHz effectiveProbeBand (double bandLowHz, double bandHighHz, double sampleRate)
{
    if (! (sampleRate > 0.0))
        return {};
    const double top = 0.45 * sampleRate;
    const double low = std::clamp (bandLowHz, 0.0, 0.5 * sampleRate);
    double high = bandHighHz > 0.0 ? bandHighHz : top;
    // The low edge is compared first, so it wins over the cap. At 48000 Hz the cap is 21600 Hz; a
    // low edge of 23000 Hz raises the high edge to 23000 Hz, a band of zero width above the cap.
    if (high < low)
        high = low;
    else if (high > top)
        high = top;
    return { low, high };
}

ProbeBins probeBins (const ProbeBandHz& band, double sampleRate, int periodSamples)
{
    if (! (sampleRate > 0.0) || periodSamples < 4)
        return {};
    const double binHz = sampleRate / periodSamples;
    ProbeBins bins;
    // Rounding inwards keeps the bins inside the band. At 48000 Hz and 4096 samples a bin is
    // 11.71875 Hz wide, so 200 to 21600 Hz becomes bins 18 to 1843.
    bins.lowBin = std::max (1, static_cast<int> (std::ceil (band.lowHz / binHz)));
    bins.highBin = std::min (static_cast<int> (std::floor (band.highHz / binHz)), periodSamples / 2 - 1);
    return bins;
}

int largestPrimeAtMost (int n)
{
    for (int candidate = n; candidate >= 2; --candidate)
    {
        if (candidate == 2)
            return 2;
        if (candidate % 2 == 0)
            continue;
        bool prime = true;
        // Comparing with the quotient stops at the square root without squaring the divisor, which
        // could overflow. From 100 the search passes 99 and 98 and returns 97.
        for (int divisor = 3; divisor <= candidate / divisor; divisor += 2)
            if (candidate % divisor == 0)
            {
                prime = false;
                break;
            }
        if (prime)
            return candidate;
    }
    return 0;
}

float synthesizeBandCode (int lowBin, int highBin, int length, int root, ComplexBuffer& spectrum, std::vector<float>& code)
{
    const auto size = spectrum.size();
    // Assigned before the checks, so a rejected request still leaves a silent code of full length.
    code.assign (size, 0.0f);
    if (highBin < lowBin || length < 1 || lowBin < 1 || static_cast<std::size_t> (highBin) >= size / 2)
        return 0.0f;

    std::fill (spectrum.begin(), spectrum.end(), std::complex<double> {});
    for (int i = 0; i <= highBin - lowBin; ++i)
    {
        // Held as a double because i squared can exceed the range of int.
        const double index = i;
        const double phi = -std::numbers::pi * root * index * index / length;
        const std::complex<double> bin (std::cos (phi), std::sin (phi));
        spectrum[static_cast<std::size_t> (lowBin + i)] = bin;
        // The conjugate at the mirrored bin makes the inverse transform real. The check that
        // highBin is below size / 2 keeps the two halves from overlapping.
        spectrum[size - static_cast<std::size_t> (lowBin + i)] = std::conj (bin);
    }
    fftInPlace (spectrum, true);

    double peak = 0.0;
    for (const auto& sample : spectrum)
        peak = std::max (peak, std::abs (sample.real()));
    // The inverse transform's 1/N scaling does not matter: the code is normalised.
    const float peakAsFloat = static_cast<float> (peak);
    // A silent or NaN peak returns here with the code still all zero, before any division by it.
    if (! (peakAsFloat > 1e-12f))
        return peakAsFloat;
    for (std::size_t n = 0; n < size; ++n)
        code[n] = static_cast<float> (spectrum[n].real() / peak);
    return peakAsFloat;
}

double meanBinPower (const std::vector<float>& code, int lowBin, int highBin, ComplexBuffer& spectrum)
{
    const auto size = spectrum.size();
    // Unlike the synthesis, bin 0 and bins in the upper half are accepted. NaN tells a refused
    // measurement from a silent code, which gives 0.
    if (code.size() != size || highBin < lowBin || lowBin < 0 || static_cast<std::size_t> (highBin) >= size)
        return std::numeric_limits<double>::quiet_NaN();
    for (std::size_t n = 0; n < size; ++n)
        spectrum[n] = { code[n], 0.0 };
    fftInPlace (spectrum, false);
    double sum = 0.0;
    for (int b = lowBin; b <= highBin; ++b)
        sum += std::norm (spectrum[static_cast<std::size_t> (b)]);
    return sum / (highBin - lowBin + 1);
}
} // namespace RezovErizo::Wizard
