/*
 * Builds the table of spectrum bins for one sample rate: single-index bins first, then bins whose
 * upper edge grows by 2^(1/24) a step until index half is covered. Since k moves on to next,
 * neighbouring bins meet without a gap or an overlap.
 */
#include "plugin/processor/spectrum_bin_layout.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo
{
namespace
{
constexpr double kTwentyFourthOctave = 1.029302236643492; // 2^(1/24)
} // namespace

SpectrumBinLayout SpectrumBinLayout::forRate (double sampleRate)
{
    SpectrumBinLayout layout;
    if (! (sampleRate > 0.0))
        return layout;

    layout.fftSize = fftSizeFor (sampleRate);
    const double b = sampleRate / layout.fftSize;
    layout.binWidth = b;
    const int half = layout.fftSize / 2;
    auto& bins = layout.bins;
    bins.reserve (kMaxBins);

    for (int k = 0; k < kLinearBins; ++k)
        bins.push_back ({ k, k + 1, static_cast<float> (k * b) });

    // Each 1/24-octave step covers at least one FFT index; a step whose centre would not
    // rise above the previous bin's widens that bin instead.
    double edge = (kLinearBins - 0.5) * b;
    for (int k = kLinearBins; k <= half;)
    {
        edge *= kTwentyFourthOctave;
        // edge itself stays unrounded, so rounding to whole indices does not add up over the
        // steps. First step: 34.5 * 1.0293 = 35.51 index widths, ceil gives 36, and the bin is
        // [35, 36).
        const int next = std::min (std::max (k + 1, static_cast<int> (std::ceil (edge / b))), half + 1);
        const double upper = std::min ((next - 0.5) * b, sampleRate / 2.0);
        const auto centre = static_cast<float> (std::sqrt (upper * (k - 0.5) * b));
        if (bins.empty() || centre > bins.back().centre)
        {
            if ((int) bins.size() < kMaxBins)
                bins.push_back ({ k, next, centre });
        }
        else
        {
            bins.back().end = next;
        }
        k = next;
    }
    return layout;
}
} // namespace RezovErizo
