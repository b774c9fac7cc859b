#pragma once

#include <juce_core/juce_core.h>

#include <array>

namespace RezovErizo
{
class ProcessorCore;

/** The page's level meters (onMeterData) of one editor. Each tick takes every metered
    channel's peak since the previous tick (resetting it), and sends the levels unless the
    tick is silent and that silence was sent already: a silent stretch costs one message,
    and the next follows the first tick with sound or a change of the channel counts.
    While the page is out of sight the editor takes the levels without the script (so the
    peaks stay those of one tick) and asks for a resend when it is back.

    Threads: the message thread (the editor's timer); the peaks are the audio thread's
    atomics, taken by exchange. */
class MeterFeed
{
public:
    /** Below this every level counts as silence (and so does a NaN). */
    static constexpr float kSilenceThreshold = 0.0001f;
    static constexpr int kMaxChannels = 128;

    /** Takes the peaks of this tick; returns whether the tick is silent. */
    bool takeLevels (ProcessorCore& core);

    /** The meter script of this tick when it goes out, else empty. */
    juce::String takeScript();

    /** The page missed the ticks since the last script (it was out of sight): the next
        script goes out even when silent, so the page shows this moment's levels. */
    void resend() noexcept { silentMetersSent = false; }

    bool isSilent() const noexcept { return metersSilent; }

private:
    static void appendLevels (juce::String& script, const std::array<float, kMaxChannels>& levels, int count);

    std::array<float, kMaxChannels> inputLevels {};
    std::array<float, kMaxChannels> outputLevels {};
    int inputCount = 0;
    int outputCount = 0;
    bool countsChanged = false;
    int lastMeterInputCount = -1;
    int lastMeterOutputCount = -1;
    bool metersSilent = true;
    bool silentMetersSent = false;
};
} // namespace RezovErizo
