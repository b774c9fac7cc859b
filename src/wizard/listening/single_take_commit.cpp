/*
 * A recording is copied out of the engine, judged in a DSP job and committed by
 * commitSingleTakeSweep, which ends in a save, another sweep or the combine at the cap. The failed
 * takes wait between sweeps in the channel's state, in parallel lists where one index means one
 * sweep. Combining is a second job with its own commit, and that commit falls back to a single
 * take when the job yields no samples. Because the position can be aborted while a job runs, both
 * commits look the channel up again before they touch its state. Each save ends in
 * checkPositionComplete, which is how the position moves on.
 */
#include "wizard/listening/listening_take_commit.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/capture_processing/single_take_capture.h"
#include "wizard/capture_processing/single_take_combine.h"
#include "wizard/listening/listening_capture_state.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The single-take path. Each channel gets one long sweep; the sweep-noise judge runs as a
// DSP job and its commit, back on the message thread, saves a passed take, sweeps a failed
// channel again (at the end of the position's channel list) or, after the third failed
// sweep, combines the channel's failed takes. A channel reaches the save once per position.
//
// Message thread only. The jobs hold shared const copies of the recordings and a result
// record of their own; nothing else of the wizard is touched off the message thread.

namespace
{
// The judge and the cap combine both convert the device rate here, so the same device rate leads
// them to the same sweep profile.
std::int32_t roundedRate (double rate)
{
    return tableRateForDeviceRate (rate);
}
} // namespace

// Starts one judging round for a finished sweep. The job fills the shared result and the commit
// reads it afterwards; both closures hold shared pointers, so the recording and the result outlive
// this call.
void ListeningTakeCommit::processLegacySingleTakeCapture (int channel)
{
    auto& state = host.channelCaptureState (channel);

    // One copy, shared by the job, the failed-take list and the save.
    std::shared_ptr<const juce::AudioBuffer<float>> recording;
    // Stays -1 when there is no engine to give a stream position.
    std::int64_t streamStart = -1;
    if (auto* manager = host.engine())
    {
        const auto& engine = manager->getProcessor();
        // The take gets a buffer of its own, so a later sweep recorded by the engine cannot change
        // it while it is being judged or kept for the combine.
        recording = std::make_shared<const juce::AudioBuffer<float>> (engine.getRecording());
        // The position of the first block is preferred; a negative value means there is none, and
        // the capture start frame is used instead.
        streamStart = engine.getFirstBlockStreamPosition() >= 0 ? engine.getFirstBlockStreamPosition()
                                                                : engine.getCaptureStartFrame();
    }
    else
    {
        // An empty buffer rather than a null pointer, because the job dereferences the recording
        // without a test.
        recording = std::make_shared<const juce::AudioBuffer<float>>();
    }

    // Counted when judging is launched, not when it is committed, so the first sweep is number 1.
    // The number travels with the job for the log lines.
    const int sweep = ++state.sweepNoiseSweeps;
    const auto rate = roundedRate (host.deviceRateHz());
    const auto* profile = singleTakeSweepProfile (rate);
    auto result = std::make_shared<SweepNoiseResult>();

    host.runDspJob ([recording, rate, profile, result] (const DspCancelToken& token) {
                        *result = judgeSingleTakeRecording (*recording, rate, profile, token);
                    },
                    [this, channel, recording, streamStart, sweep, result] {
                        commitSingleTakeSweep (channel, recording, streamStart, sweep, result);
                    },
                    false);
}

void ListeningTakeCommit::commitSingleTakeSweep (int channel, std::shared_ptr<const juce::AudioBuffer<float>> recording,
                                                 std::int64_t streamStart, int sweep,
                                                 std::shared_ptr<const SweepNoiseResult> result)
{
    auto& c = capture;
    const auto found = c.channelCaptureStates.find (channel);
    // find leaves the map as it is when the channel has gone, so a late result does not bring back
    // a discarded state.
    if (c.listeningChannelIndex < 0 || found == c.channelCaptureStates.end() || found->second == nullptr)
        return; // the position was aborted or its channel states discarded meanwhile
    auto& state = *found->second;
    const auto& r = *result;

    // A passing take is exported alone. Failed takes from earlier sweeps are dropped and have no
    // part in the saved recording.
    if (! r.failed)
    {
        host.log (WizardDebugLogger::info, "WebWizard: " + sweepNoisePassLine (channel, sweep, r));
        state.exportBuffer = std::move (recording);
        state.captureStreamStart = streamStart;
        state.clearNoiseTakes();
        saveCurrentChannelRecordingAsync (channel, [this] { host.checkPositionComplete(); });
        return;
    }

    // The five lists must be extended together, since the cap path uses one index to pick a take,
    // its stream start and its score. The recording pointer is moved from here and must not be
    // used further down.
    state.noiseTakes.push_back (std::move (recording));
    state.noiseTakeStarts.push_back (streamStart);
    state.noiseTakeLags.push_back (r.lag);
    state.noiseTakeScores.push_back (sweepNoiseScore (r));
    state.noiseTakeWhys.push_back (r.why);
    host.log (WizardDebugLogger::info, "WebWizard: " + sweepNoiseFailLine (channel, sweep, r));

    // With a cap of 3, failed sweeps 1 and 2 go on to the retry below and the third goes to the
    // combine. The takes stay in the state across retries, so all of them are there at the cap.
    if (state.sweepNoiseSweeps >= singleTakeSweepCap)
    {
        dispatchLegacyCapCombine (channel);
        return;
    }

    // The page is told and the channel goes after the ones still waiting, as a multi-take retry.
    retryMultiTakeChannel (channel, state.sweepNoiseSweeps, "sweep_noise");
}

// Decides between combining the failed takes and exporting one of them. Either way the channel
// still reaches a save, so noisy sweeps alone do not keep the position from completing.
void ListeningTakeCommit::dispatchLegacyCapCombine (int channel)
{
    auto& state = host.channelCaptureState (channel);
    const int takes = (int) state.noiseTakes.size();
    const int length = commonTakeLength (state.noiseTakes);
    const auto rate = roundedRate (host.deviceRateHz());
    const auto* row = singleTakeSweepProfile (rate);

    // Holds state by reference, so it may run only within this call and must not be handed to a
    // job. The chosen take is copied into exportBuffer before the lists are cleared, and the
    // shared pointer keeps its samples alive. An index out of range, such as 0 with no takes,
    // leaves exportBuffer untouched but still saves.
    const auto exportTake = [this, channel, &state] (int index) {
        if (index >= 0 && index < (int) state.noiseTakes.size())
        {
            state.exportBuffer = state.noiseTakes[(std::size_t) index];
            state.captureStreamStart = state.noiseTakeStarts[(std::size_t) index];
        }
        state.clearNoiseTakes();
        saveCurrentChannelRecordingAsync (channel, [this] { host.checkPositionComplete(); });
    };

    // The combine needs at least one take, a common length above zero and a sweep profile for the
    // rate. Lacking any of these, the first take is exported.
    if (takes <= 0 || length <= 0 || row == nullptr)
    {
        host.log (WizardDebugLogger::error, "WebWizard: sweep-noise cap combine ch " + juce::String (channel) + " impossible (K="
                                                + juce::String (takes) + " n=" + juce::String (length) + " row="
                                                + (row != nullptr ? "1" : "0")
                                                + juce::String::fromUTF8 (") \xe2\x80\x94 exporting the first capture"));
        exportTake (0);
        return;
    }

    const int maxLag = capCombineMaxLag (rate);
    // Fewer than two lags have no spread to compare. A span equal to maxLag is still combined;
    // only a larger one is turned away.
    if (state.noiseTakeLags.size() >= 2)
    {
        const auto span = lockSpan (state.noiseTakeLags);
        if (span > maxLag)
        {
            // The judge locked onto different arrivals: a median of misaligned takes would
            // smear the response, so the least noisy take goes alone.
            const int best = leastNoisyTake (state.noiseTakeScores, takes);
            // The log counts captures from 1, so index 1 of three takes is written as 2/3.
            host.log (WizardDebugLogger::info, "WebWizard: sweep-noise cap ch " + juce::String (channel)
                                                   + " LAG-SANITY: detector locks span " + juce::String (span)
                                                   + " samples (> maxLag " + juce::String (maxLag)
                                                   + "): NOT combining, exporting capture " + juce::String (best + 1) + "/"
                                                   + juce::String (takes) + " alone (scores=["
                                                   + joinFixed (state.noiseTakeScores, 3) + "])");
            exportTake (best);
            return;
        }
    }

    const bool subwoofer = host.isSubwoofer (channel);
    auto out = std::make_shared<LegacyCombineOut>();
    // The job gets its own copy of the list of shared pointers, so the buffers stay alive even if
    // the channel state is discarded meanwhile. The subwoofer flag is looked up beforehand to keep
    // the host call on the message thread.
    host.runDspJob ([takeList = state.noiseTakes, out, length, rate, subwoofer, maxLag] (const DspCancelToken& token) {
                        combineCapTakes (takeList, length, rate, subwoofer, maxLag, *out, token);
                    },
                    [this, channel, out] { commitCapCombine (channel, out); }, false);
}

// Stores the combined samples, or the first take if there are none. The failed takes were left in
// the state during the job so that this fallback is possible.
void ListeningTakeCommit::commitCapCombine (int channel, std::shared_ptr<const LegacyCombineOut> out)
{
    auto& c = capture;
    const auto found = c.channelCaptureStates.find (channel);
    if (c.listeningChannelIndex < 0 || found == c.channelCaptureStates.end() || found->second == nullptr)
        return;
    auto& state = *found->second;
    const int m = (int) out->samples.size();

    {
        juce::StringArray whys;
        // The null test has to come before the first character is read. A null or empty reason is
        // logged as "pass" so that each take keeps its place in the list.
        for (const auto* why : state.noiseTakeWhys)
            whys.add (why == nullptr || *why == '\0' ? "pass" : why);
        host.log (WizardDebugLogger::info, "WebWizard: sweep-noise cap combine ch " + juce::String (channel) + " ("
                                               + juce::String (singleTakeSweepCap) + " sweeps, percellFreqMedian) why=["
                                               + whys.joinIntoString ("|") + "] lagToAnchor=[" + joinFixed (out->lagToAnchor, 3)
                                               + "] samples=" + juce::String (m));
    }

    // The samples are copied into a new one-channel buffer, which takes over the stream start of
    // the first take.
    if (m > 0)
    {
        auto combined = std::make_shared<juce::AudioBuffer<float>> (1, m);
        combined->copyFrom (0, 0, out->samples.data(), m);
        state.exportBuffer = std::move (combined);
        if (! state.noiseTakeStarts.empty())
            state.captureStreamStart = state.noiseTakeStarts.front();
    }
    else if (! state.noiseTakes.empty())
    {
        host.log (WizardDebugLogger::error, "WebWizard: sweep-noise cap combine ch " + juce::String (channel)
                                                + juce::String::fromUTF8 (" produced no samples \xe2\x80\x94 exporting the first capture"));
        // Reading the front of noiseTakeStarts relies on commitSingleTakeSweep having pushed both
        // lists together: a stored take implies a stored start.
        state.exportBuffer = state.noiseTakes.front();
        state.captureStreamStart = state.noiseTakeStarts.front();
    }
    // Cleared after the fallback has read the lists; exportBuffer holds its own shared pointer.
    // The save runs even if there were neither samples nor takes, so the completion check still
    // follows.
    state.clearNoiseTakes();
    saveCurrentChannelRecordingAsync (channel, [this] { host.checkPositionComplete(); });
}
} // namespace RezovErizo::Wizard
