#pragma once

#include "plugin/engine/audio_processor_base.h"

#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** Delays one channel by a whole number of samples: y[n] = x[n - delay], with zeros for
    the first delay samples after prepare or reset.

    The delay is given in milliseconds (unit "ms", converted at prepare for the processing
    rate, halves rounded away from zero) or in samples (unit "samples"); any other unit
    gives no delay. Delays come from calibration files: one that is not finite, negative,
    or longer than kMaxDelaySamples at the processing rate gives no delay.

    Threads and real-time use as for every stage (AudioProcessorBase): process and reset
    allocate nothing; the ring buffer is sized by prepare. */
class RouteDelayProcessorOptimized final : public AudioProcessorBase
{
public:
    static constexpr const char* kUnitMilliseconds = "ms";
    static constexpr const char* kUnitSamples = "samples";
    /** Longest delay honoured: 2^20 samples (about 21.8 s at 48 kHz). */
    static constexpr int kMaxDelaySamples = 1 << 20;
    /** Blocks longer than this still work; the ring is just not sized for them in one piece. */
    static constexpr int kMaxRingBlock = 1 << 16;

    /** delayMilliseconds counts with unit "ms", delaySamples with unit "samples". */
    RouteDelayProcessorOptimized (float delayMilliseconds, int delaySamples, const juce::String& unit);

    void prepare (double newSampleRate, int newMaxBlockSize) override;
    void process (float* samples, int numSamples) noexcept override;
    void reset() override;
    int getLatencySamples() const override { return delay; }
    double getTailLengthSeconds() const override;
    juce::String getDescription() const override;
    juce::String getType() const override { return "delay"; }

    /** The effective delay in samples; 0 before prepare. */
    int getDelaySamples() const noexcept { return delay; }
    std::size_t getRingBufferLength() const noexcept { return ringBuffer.size(); }

private:
    int effectiveDelay() const noexcept;

    float delayMs;                   // delay in milliseconds (unit "ms"), else 0
    int delaySamplesSpecified;       // delay in samples (unit "samples"), else 0
    int delay = 0;                   // effective delay in samples, set by prepare
    std::vector<float> ringBuffer;   // power-of-two length >= delay + block
    int writePosition = 0;           // next ring index to write
    int indexMask = 0;               // ring length - 1
    bool prepared = false;           // false until prepare has run
    std::int64_t samplesSinceReset = 0; // samples processed since prepare or reset
    juce::String unit;               // "ms", "samples" or other
};
} // namespace RezovErizo
