#pragma once

#include <atomic>
#include <cstdint>

namespace RezovErizo::Wizard
{
/** The loopback timing reference's audio-thread feed: one spare output channel wired to one
    spare input channel. The master audio callback hands it every block after the block's
    target has written the outputs; on a two-device pair the output stream calls only
    renderOutput and the input stream only captureInput, each with its own stream position.

    This is the engine's skeleton: it stays disabled until the controller switches it on,
    and while on it only meters its two channels (the reference tone, the markers and the
    capture windows are not part of it yet). Both audio calls touch only their one
    configured channel and only when its index is inside the given count and its pointer is
    present; they never allocate, lock or throw.

    Threads: setEnabled, setChannels and the two take calls on the message thread;
    renderOutput and captureInput on audio threads (possibly two at once in a pair). Every
    field that crosses threads is an atomic. */
class LoopbackController
{
public:
    static constexpr int noChannel = -1;

    void setEnabled (bool on) noexcept { enabled.store (on); }
    bool isEnabled() const noexcept { return enabled.load(); }

    /** The loopback output and input channel indices; noChannel (or any negative) for none. */
    void setChannels (int outputChannelIndex, int inputChannelIndex) noexcept;

    /** Adds the loopback output into its channel of a block whose target has written the
        outputs, and meters that channel. Never clears or touches another channel. */
    void renderOutput (float* const* outputs, int numOutputs, int numSamples, std::int64_t streamPosition) noexcept;

    /** Reads the loopback input channel of a block and keeps its running peak. */
    void captureInput (const float* const* inputs, int numInputs, int numSamples, std::int64_t streamPosition) noexcept;

    /** The largest absolute sample seen on the channel since the last take; resets it to 0. */
    float takeInputPeak() noexcept { return inputPeak.exchange (0.0f); }
    float takeOutputPeak() noexcept { return outputPeak.exchange (0.0f); }

private:
    /** The channel's samples when the block reaches it, else null. */
    template <typename Sample>
    const Sample* channelOf (Sample* const* channels, int count, int numSamples, int channel) const noexcept;

    std::atomic<bool> enabled { false };         // the controller switched the engine on
    std::atomic<int> outputChannel { noChannel }; // loopback output channel index
    std::atomic<int> inputChannel { noChannel };  // loopback input channel index
    std::atomic<float> inputPeak { 0.0f };        // largest |sample| of the input channel since taken
    std::atomic<float> outputPeak { 0.0f };       // largest |sample| of the output channel since taken
};
} // namespace RezovErizo::Wizard
