#pragma once

#include <vector>

namespace RezovErizo::Platform
{
/** One-channel sample-rate converter of very high quality, backed by libsoxr.

    Its output is aligned to its input: output sample 0 belongs to the instant of input
    sample 0, with the filter's own delay taken out (for the minimum-phase filter, its delay
    at low frequencies). The converter holds input back before it delivers the first output;
    inputLengthBeforeFirstOutput says how much, so callers can pad or flush.

    Filter: a transition band of kTransitionBandPercent of the band below the lower Nyquist
    frequency and kStopBandAttenuationDb of stop-band attenuation, linear or minimum phase.

    Threads: an instance is used by one thread at a time; instances are independent.
    Not for the audio thread: process may allocate. */
class Resampler
{
public:
    enum class Phase
    {
        linear,
        minimum,
    };

    static constexpr double kTransitionBandPercent = 2.0;
    static constexpr double kStopBandAttenuationDb = 180.15;

    /** maxInputLength: the longest piece the caller hands to one process call (at least 1). */
    Resampler (double sourceRate, double destinationRate, int maxInputLength, Phase phase);
    ~Resampler();

    Resampler (const Resampler&) = delete;
    Resampler& operator= (const Resampler&) = delete;

    /** False when the rates cannot be converted (not finite, not positive, or refused). */
    bool isValid() const noexcept { return handle != nullptr; }

    int maxInputLength() const noexcept { return maxInput; }

    /** Input samples this converter takes in before it delivers output sample 0 (at least 1). */
    int inputLengthBeforeFirstOutput() const;

    /** Takes all count input samples and returns how many output samples became available;
        output points at them until the next call. */
    int process (const double* input, int count, double*& output);

    /** Forgets all signal history; the settings stay. */
    void clear();

private:
    double sourceRate;
    double destinationRate;
    Phase phase;
    int maxInput;                    // longest piece per process call
    void* handle = nullptr;          // soxr_t
    std::vector<double> outputBlock; // output of the last process call
};
} // namespace RezovErizo::Platform
