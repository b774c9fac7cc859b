#pragma once

#include "wizard/dsp/multi_take_combine.h"
#include "wizard/dsp/multi_take_processor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
/** One output channel of the listening position being recorded: its multi-take set, the
    combine's result and the committed response, where its first capture began on the
    stream, how its save ended, why it was swept again and its failed single takes.

    Threads: owned by the controller on the message thread; a DSP job works on copies, and
    its completion writes the results back here. */
struct ChannelCaptureState
{
    MultiTakeProcessor takeSet;          // rate, period, start silence, clock flags, takes ...
    MultiTakeCombineResult combine;      // the latest combine
    juce::AudioBuffer<float> combinedRecording; // the committed response, one channel
    std::int64_t captureStreamStart = -1; // stream position of the first capture (or exported take)

    // The save's result.
    bool saveFinished = false;
    bool recordingSaved = false;
    juce::String savedRecordingPath;
    juce::var recordingPeaks, recordingAnalysis, captureRecord;

    std::vector<const char*> escalationReasons; // "clock_step", "k2_patch", "refusal", "uncertified"

    // Failed single takes, kept for the combine at the sweep cap: five parallel lists, one
    // entry per failed sweep, cleared together whenever the channel's take is exported.
    std::vector<std::shared_ptr<const juce::AudioBuffer<float>>> noiseTakes; // shared with the jobs, never copied
    std::vector<std::int64_t> noiseTakeStarts;
    std::vector<int> noiseTakeLags;
    std::vector<double> noiseTakeScores;
    std::vector<const char*> noiseTakeWhys; // static verdict words
    int sweepNoiseSweeps = 0; // sweeps judged in this position, the one in processing included
    std::shared_ptr<const juce::AudioBuffer<float>> exportBuffer; // what the save writes when set

    void clearNoiseTakes() noexcept;

    /** Takes the set holds or dropped: a channel with any is no longer fresh. */
    int takesSeen() const noexcept;
    /** Takes per capture for a channel already under way: 2 across two clocks, else 1. */
    int takesPerCaptureWhenUnderWay() const noexcept;
};
} // namespace RezovErizo::Wizard
