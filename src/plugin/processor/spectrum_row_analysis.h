#pragma once

#include "platform/real_fft.h"
#include "plugin/processor/spectrum_bin_layout.h"

#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** One channel's row of a live-spectrum frame: the newest N samples, Hann-windowed and
    transformed, their power collapsed into the bins of a SpectrumBinLayout and each bin
    quantised to one byte of 0.5 dB (byte 0 = -90 dB or less, 180 = 0 dB, a full-scale
    sine, or more). A row whose samples all lie below about -96 dBFS is written as zeros
    without a transform.

    Threads: one thread at a time (the analyser's worker). configure allocates and plans
    the transform; analyseRow allocates nothing and locks nothing. */
class SpectrumRowAnalysis
{
public:
    /** Rows whose largest absolute sample is below this are silent. */
    static constexpr float kSilenceThreshold = 1.5811389e-05f;
    static constexpr int kMaxByte = 180;

    /** Window, buffers, transform and bins for sampleRate; false, with nothing to analyse
        with, when the rate is not above 0, the transform cannot be planned or the memory
        cannot be had. */
    bool configure (double sampleRate);

    /** N; 0 before a successful configure. */
    int fftSize() const noexcept { return layout.fftSize; }
    int binCount() const noexcept { return (int) layout.bins.size(); }
    const SpectrumBinLayout& binLayout() const noexcept { return layout; }

    /** samples: fftSize() values (not modified); row: binCount() bytes. Returns whether
        the transform ran (false for a silent row, and before configure). */
    bool analyseRow (const float* samples, std::uint8_t* row) noexcept;

    /** The byte of a bin whose windowed power, scaled to full scale = 1, is x. */
    static std::uint8_t levelByte (double x) noexcept;

private:
    bool configureFor (SpectrumBinLayout next);

    SpectrumBinLayout layout;
    Platform::RealFft fft;
    std::vector<float> window;
    std::vector<float> windowed;
    std::vector<float> re; // the power spectrum after the transform
    std::vector<float> im;
    float gain = 1.0f; // 2 / sum of the window: a full-scale sine on an index has amplitude 1
};
} // namespace RezovErizo
