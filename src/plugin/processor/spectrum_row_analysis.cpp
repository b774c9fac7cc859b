/*
 * Turns a block of samples into one byte per spectrum bin. configure must succeed first: it sizes
 * the window, the work buffers and the transform to the layout's FFT size, and analyseRow then
 * reuses them for every row. A failed configure leaves an empty layout, which makes analyseRow
 * write nothing and return false.
 */
#include "plugin/processor/spectrum_row_analysis.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace RezovErizo
{
bool SpectrumRowAnalysis::configure (double sampleRate)
{
    try
    {
        return configureFor (SpectrumBinLayout::forRate (sampleRate));
    }
    catch (const std::bad_alloc&)
    {
        layout = {};
        return false;
    }
}

bool SpectrumRowAnalysis::configureFor (SpectrumBinLayout next)
{
    const int n = next.fftSize;
    // The transform is planned again only when the size changes: 44.1 kHz and 48 kHz both use
    // 16384 points and share one plan.
    if (n == 0 || ((int) fft.size() != n && ! fft.init ((std::size_t) n)))
    {
        layout = {};
        return false;
    }

    // Periodic Hann: the window of a frame that repeats every N samples.
    window.resize ((std::size_t) n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / n);
        window[(std::size_t) i] = static_cast<float> (w);
        sum += w;
    }
    // The Hann window sums to n / 2, so at 16384 points the gain is 2 / 8192, about 0.000244.
    gain = sum > 0.0 ? static_cast<float> (2.0 / sum) : 1.0f;

    windowed.assign ((std::size_t) n, 0.0f);
    re.assign ((std::size_t) n / 2 + 1, 0.0f);
    im.assign ((std::size_t) n / 2 + 1, 0.0f);
    layout = std::move (next);
    return true;
}

std::uint8_t SpectrumRowAnalysis::levelByte (double x) noexcept
{
    if (! (x > 0.0))
        return 0;
    // Two steps per dB above -90 dB: x = 0.5 is -3.01 dB, v is 173.98 and the byte is 174.
    const double v = 2.0 * (10.0 * std::log10 (x) + 90.0);
    if (! (v > 0.0)) // also a NaN
        return 0;
    if (v >= kMaxByte)
        return (std::uint8_t) kMaxByte;
    return (std::uint8_t) std::lround (v);
}

bool SpectrumRowAnalysis::analyseRow (const float* samples, std::uint8_t* row) noexcept
{
    const int n = layout.fftSize;
    const int bins = binCount();
    const auto range = n > 0 ? juce::FloatVectorOperations::findMinAndMax (samples, n) : juce::Range<float>();
    const float peak = std::max (-range.getStart(), range.getEnd());
    // Written as a negation so that a NaN peak also counts as silent; with n = 0 the empty range
    // gives a peak of 0 and ends here too.
    if (! (peak >= kSilenceThreshold))
    {
        std::fill (row, row + bins, std::uint8_t { 0 });
        return false;
    }

    juce::FloatVectorOperations::multiply (windowed.data(), samples, window.data(), n);
    fft.forward (windowed.data(), re.data(), im.data());

    // Power re^2 + im^2 in place of the real parts; the DC index carries its amplitude
    // twice over in the one-sided scale, hence a quarter of its power.
    const int indices = n / 2 + 1;
    juce::FloatVectorOperations::multiply (re.data(), re.data(), indices);
    juce::FloatVectorOperations::addWithMultiply (re.data(), im.data(), im.data(), indices);
    re[0] *= 0.25f;

    // gain scales amplitudes while re now holds powers, so it is applied squared.
    const double gainSquared = (double) gain * gain;
    for (int b = 0; b < bins; ++b)
    {
        const auto& bin = layout.bins[(std::size_t) b];
        const int count = bin.end - bin.first;
        const float p = count > 0 ? juce::FloatVectorOperations::findMaximum (re.data() + bin.first, count) : 0.0f;
        row[b] = levelByte ((double) p * gainSquared);
    }
    return true;
}
} // namespace RezovErizo
