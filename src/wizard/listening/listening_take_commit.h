#pragma once

#include "wizard/dsp/multi_take_processor.h"
#include "wizard/listening/listening_take_commit_host.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace RezovErizo::Wizard
{
class DiagnosticCaptures;
struct ListeningCaptureState;
struct TimingState;
class SessionTiming;
struct SweepNoiseResult;
struct LegacyCombineOut;

/** The commit of a listening position's channels after each sweep. A multi-take capture's
    takes are admitted into the channel's set, combined and checked in a DSP job; its verdict
    then sweeps the channel again (appended to the position's channel list), gives the position
    up or commits the combination. A single-take sweep is judged for noise in a job; a passed
    sweep is saved, a failed one is swept again at the end of the list until the sweep cap, where
    the channel's failed takes are combined (or the least noisy goes alone). Every commit ends
    in the channel's save: the recording written into the session's "Positions" folder and
    analysed in one job, then its path, thumbnail, analysis and capture record kept in the
    channel's state, and the position's completion checked. A two-device session whose timing
    reference waits for the Left speaker refuses to commit anything else.

    Threads: every member belongs to the message thread; no lock. The jobs get shared const
    copies of the recordings and a result record of their own; a multi-take job also uses the
    channel's state and the listening scratch, which are discarded only when no job runs. The
    host, the capture state, the session's timing and the diagnostic captures outlive this object;
    the timing state is read here and changed through SessionTiming's operations. */
class ListeningTakeCommit
{
public:
    using Host = ListeningTakeCommitHost;

    ListeningTakeCommit (Host& host, ListeningCaptureState& capture, SessionTiming& timing, DiagnosticCaptures& diagnostics);

    /** Writes and analyses the channel's committed recording in a DSP job; done runs once on the
        message thread when the save ends (not when a newer generation cancels it). */
    void saveCurrentChannelRecordingAsync (int channel, std::function<void()> done);

    /** Copies of the engine's two-stream capture; all empty without one. */
    void makeCaptureSnapshots (std::shared_ptr<const juce::AudioBuffer<float>>& recording,
                               std::shared_ptr<const MultiTakeProcessor::CaptureAlign>& align,
                               std::shared_ptr<const MultiTakeProcessor::CaptureIntegrity>& integrity);
    /** The multi-take job of the channel's latest capture (the engine's recording), then its verdict. */
    void processMultiTakeCapture (int channel);
    /** The page is told and the channel is appended to the list; started at once when the list was done. */
    void retryMultiTakeChannel (int channel, int takesSoFar, const char* reason);
    /** The channel's combination is saved, unless the session waits for its Left timing reference. */
    void commitMultiTakeChannel (int channel);

    /** The sweep-noise job of the channel's latest single-take capture, then its commit. */
    void processLegacySingleTakeCapture (int channel);
    /** The judge's verdict of one sweep: saved, swept again, or combined at the cap. Nothing once the
        position or its channel state is gone. */
    void commitSingleTakeSweep (int channel, std::shared_ptr<const juce::AudioBuffer<float>> recording,
                                std::int64_t streamStart, int sweep, std::shared_ptr<const SweepNoiseResult> result);
    /** The combine of the channel's failed sweeps at the cap (or the one take that goes alone). */
    void dispatchLegacyCapCombine (int channel);
    void commitCapCombine (int channel, std::shared_ptr<const LegacyCombineOut> out);

private:
    Host& host;
    ListeningCaptureState& capture;
    SessionTiming& sessionTiming;
    const TimingState& timing; // sessionTiming's
    DiagnosticCaptures& diagnostics;

    JUCE_DECLARE_NON_COPYABLE (ListeningTakeCommit)
};
} // namespace RezovErizo::Wizard
