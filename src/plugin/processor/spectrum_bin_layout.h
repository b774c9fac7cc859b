#pragma once

#include <vector>

namespace RezovErizo
{
/** The bins the live spectrum collapses its power spectrum into at one sample rate: 35
    linear bins of one FFT index each (the lowest frequencies, where 1/24 octave is
    narrower than an index), then 1/24-octave bins up to half the rate, at most kMaxBins
    in all. Each bin spans the FFT indices [first, end); its level is the largest power
    among them. A plain value: made on the analyser's worker when it reconfigures. */
struct SpectrumBinLayout
{
    static constexpr int kMaxBins = 512;
    static constexpr int kLinearBins = 35;
    /** FFT sizes: the larger above 64 kHz, so that the bin width stays below 3 Hz up to
        96 kHz. */
    static constexpr int kSmallFftSize = 16384;
    static constexpr int kLargeFftSize = 32768;

    struct Bin
    {
        int first = 0;       // first FFT index
        int end = 0;         // one past the last FFT index
        float centre = 0.0f; // Hz
    };

    int fftSize = 0;
    double binWidth = 0.0; // Hz per FFT index
    std::vector<Bin> bins;

    /** The layout at sampleRate; empty (fftSize 0, no bins) when the rate is not above 0. */
    static SpectrumBinLayout forRate (double sampleRate);
    static int fftSizeFor (double sampleRate) noexcept { return sampleRate > 64000.0 ? kLargeFftSize : kSmallFftSize; }
};
} // namespace RezovErizo
