#include "wizard/listening/listening_take_commit.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/capture_processing/channel_capture_record.h"
#include "wizard/capture_processing/multi_take_decision.h"
#include "wizard/capture_processing/recording_analysis.h"
#include "wizard/dsp/multi_take_capture_set.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/clock/session_timing.h"

#include <cmath>
#include <optional>

namespace RezovErizo::Wizard
{
// The multi-take listening path: each capture's takes are admitted into the channel's
// set, combined and checked in a DSP job; the commit then saves the channel, sweeps it
// again or gives the position up. Also the diagnostic record every capture gets.

namespace
{
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

/** What a capture's job hands its commit. */
struct MultiTakeJobOutcome
{
    bool malformed = false;
    int excludedAction = 0; // 1: sweep again, 2: give the position up (no take admitted)
    bool gateValid = false; // the combined response was analysed
    bool gateComputed = false;
    ArrivalRefusal gate;
};

const MultiTakeProfile* tableRow (const SweepProfileTable& table, int rate)
{
    for (const auto& row : table)
        if (row.rate == rate)
            return &row;
    return nullptr;
}

/** Which sweep table a take length belongs to at a rate. */
const char* profileGeneration (int rate, int takeTotal)
{
    const auto matches = [&] (const SweepProfileTable& table) {
        const auto* row = tableRow (table, rate);
        return row != nullptr && row->totalSamples == takeTotal;
    };
    if (matches (currentMultiTakeTable))
        return "v2";
    if (matches (earlierMultiTakeTable))
        return "v1";
    if (matches (singleSweepProfileTable))
        return "standard";
    return "unknown";
}

/** The clock record of a two-stream capture, from the engine's map report. */
MultiTakeProcessor::CaptureIntegrity integrityFromMapReport (const TwoStreamMapReport& report)
{
    using namespace ClockRecordSlots;
    MultiTakeProcessor::CaptureIntegrity out;
    out.epochKey = report.epochKey;
    out.method = report.mapKind;
    out.clockRSource = report.slopeSource;
    out.r = report.mapRatio;
    out.aFrames = report.mapIntercept;
    out.residualFrames = report.residual;
    out.n = report.pointCount;
    out.qualityIn = report.inputStampQuality;
    out.qualityOut = report.outputStampQuality;
    out.steps = report.stepCount;
    out.xrunsIn = report.xrunsIn;
    if (report.xrunsOutPresent)
        out.xrunsOut = report.xrunsOut;
    out.periodIn = report.periodIn;
    out.periodOut = report.periodOut;
    out.takes = report.takes;
    out.truncatedFrames = report.truncatedFrames;
    out.headTruncatedFrames = report.missingLeadFrames;
    out.discontinuitiesIn = report.discontinuitiesIn;
    out.framesDiscardedIn = report.framesDiscardedIn;
    for (const auto& step : report.steps)
        out.stepEvents.push_back ({ step.side == 1 ? 1 : 0, step.hostTimeNs, step.size, step.take, step.provisional });
    out.ratio = report.decision;
    out.sigmaAFrames = report.interceptSigma;
    out.fitSpreads[rowFloor] = report.totalSigma;
    out.fitSpreads[rowSpan] = report.extrapolation;
    out.fitSpreads[ratioSigma] = report.ratioSigma;
    out.stepTestRan = report.stepTestRan;
    out.cutSource = report.mapSource;
    out.cutGeometry[c0] = report.longBaselineToWindow;
    out.cutGeometry[k1] = report.longBaselineExtrapolation;
    out.cutGeometry[k2] = report.windowExtrapolation;
    out.cutGeometry[r2] = report.windowRatio;
    out.cutGeometry[sigmaC] = report.windowInterceptSigma;
    out.ratioDecided = report.decided;
    return out;
}
} // namespace

void ListeningTakeCommit::makeCaptureSnapshots (std::shared_ptr<const juce::AudioBuffer<float>>& recording,
                                                std::shared_ptr<const MultiTakeProcessor::CaptureAlign>& align,
                                                std::shared_ptr<const MultiTakeProcessor::CaptureIntegrity>& integrity)
{
    recording.reset();
    align.reset();
    integrity.reset();
    auto* manager = host.engine();
    if (manager == nullptr)
        return;
    const auto& engine = manager->getProcessor();
    // The anchors count from the capture start: handed the cut recording, the alignment would
    // cut it a second time, by the whole lead before the render start.
    const auto* twoStream = engine.getTwoStreamRecording();
    if (twoStream == nullptr)
        return;
    recording = std::make_shared<const juce::AudioBuffer<float>> (*twoStream);
    align = std::make_shared<const MultiTakeProcessor::CaptureAlign> (engine.getCaptureAlign());
    integrity = std::make_shared<const MultiTakeProcessor::CaptureIntegrity> (integrityFromMapReport (engine.getMapReport()));
}

// ---- The capture's job ----

void ListeningTakeCommit::processMultiTakeCapture (int channel)
{
    auto& c = capture;
    auto& state = host.channelCaptureState (channel);
    auto* manager = host.engine();
    if (state.takesSeen() == 0)
    {
        // One device: the stream position of the capture's first block; a pair: its input's.
        if (manager == nullptr)
            state.captureStreamStart = -1;
        else
        {
            const auto& engine = manager->getProcessor();
            state.captureStreamStart = engine.getFirstBlockStreamPosition() >= 0 ? engine.getFirstBlockStreamPosition()
                                                                                : engine.getCaptureStartFrame();
        }
    }

    const auto recording = std::make_shared<const juce::AudioBuffer<float>> (manager->getProcessor().getRecording());
    auto outcome = std::make_shared<MultiTakeJobOutcome>();
    std::shared_ptr<const juce::AudioBuffer<float>> twoStream;
    std::shared_ptr<const MultiTakeProcessor::CaptureAlign> align;
    std::shared_ptr<const MultiTakeProcessor::CaptureIntegrity> integrity;
    makeCaptureSnapshots (twoStream, align, integrity);

    const int rate = (int) std::lround (host.deviceRateHz());
    std::optional<MultiTakeProfile> profile;
    if (c.multiTakeSessionMode)
        if (const auto* row = multiTakeProfileForRate (manager->getFrozenProfile(), rate))
            profile = *row;

    if (auto record = diagnostics.makeRecord ("listening"))
    {
        record->physicalChannel = channel;
        record->roundSeq = c.positionRoundSeq;
        record->slot = c.positionChannels.indexOf (channel);
        record->retryRound = 0;
        record->outputGain = c.headroomGain;
        record->takesBefore = (int) state.takeSet.takes.size();
        record->captureSamples = recording->getNumSamples();
        record->kTakes = record->takeTotal >= 1 ? record->captureSamples / record->takeTotal : 0;
        record->generation = profileGeneration (record->fs, record->takeTotal);
        record->streamStart = state.captureStreamStart;
        diagnostics.archiveCapture (std::move (*record), *recording);
    }

    auto* set = &state; // lives until no job is in flight (its discard is deferred)
    auto* scratch = &c.listeningScratch;
    auto* lanes = &c.listeningLanes;
    auto* jobLogger = host.logger();
    host.runDspJob (
        [set, recording, twoStream, align, integrity, profile, rate, outcome, scratch, lanes, jobLogger] (const DspCancelToken& token) {
            if (token.cancelled())
                return;
            const bool admitted = twoStream != nullptr ? multiTakeAlignTake (set->takeSet, *twoStream, *align, *integrity)
                                                       : multiTakeAddTake (set->takeSet, *recording);
            if (! admitted)
            {
                outcome->malformed = true;
                return;
            }
            if (set->takeSet.takes.empty())
            {
                outcome->excludedAction = set->takeSet.excludedTotal < multiTakeTakeCap ? 1 : 2;
                return;
            }
            if (token.cancelled())
                return;
            set->combine = multiTakeCombine (set->takeSet, jobLogger, scratch, lanes);
            const auto& combine = set->combine;
            if (token.cancelled())
                return;
            if (profile.has_value() && ! combine.samples.empty() && combine.certified && ! combine.escalateSuggested)
            {
                const auto analysis = analyzeRecording (combine.samples.data(), (int) combine.samples.size(), profile->sweepSamples,
                                                        profile->startSilence, false, (double) rate, profile->f1, profile->f2,
                                                        0.0, 0.0, 0.0, false);
                outcome->gateComputed = analysis.hasRefusal;
                outcome->gate = analysis.refusal;
                outcome->gateValid = true;
            }
        },
        [this, channel, recording, outcome, hasProfile = profile.has_value()] {
            auto& states = capture.channelCaptureStates;
            const auto found = states.find (channel);
            if (found == states.end() || found->second == nullptr)
                return;
            auto& st = *found->second;
            const auto& takeSet = st.takeSet;
            const int admitted = (int) takeSet.takes.size();
            const int n = admitted + takeSet.excludedTotal;

            if (outcome->malformed || outcome->excludedAction == 2)
            {
                if (outcome->malformed)
                    host.log (WizardDebugLogger::error, "WebWizard: multi-take capture malformed (" + juce::String (recording->getNumSamples())
                                                       + utf8 (" samples) \xe2\x80\x94 aborting position"));
                else
                    host.log (WizardDebugLogger::error, "WebWizard: multi-take ch " + juce::String (channel) + ": no take admitted of "
                                                       + juce::String (n)
                                                       + " captured - each capture's span held a settled clock step and its pair was dropped (D-7, R3-A) - aborting position");
                if (auto* record = diagnostics.pendingListeningRecord (channel, capture.positionRoundSeq))
                    record->disposition = DiagDisposition::listeningMalformed;
                host.stopPosition();
                return;
            }
            if (outcome->excludedAction == 1)
            {
                st.escalationReasons.push_back ("clock_step");
                host.log (WizardDebugLogger::info, "WebWizard: multi-take ch " + juce::String (channel) + ": no take admitted of " + juce::String (n)
                                                  + " captured - the capture's span held a settled clock step and its pair was dropped (D-7, R3-A) - escalating");
                retryMultiTakeChannel (channel, n, "clock_step");
                return;
            }

            const auto& combine = st.combine;
            const bool driftMode = takeSet.clockCheck || takeSet.aligned;
            const bool driftValid = driftMode && takeSet.haveRatio;
            const double driftPpm = driftValid ? (takeSet.ratio - 1.0) * 1.0e6 : 0.0;
            if (auto* record = diagnostics.pendingListeningRecord (channel, capture.positionRoundSeq))
            {
                record->takeResult (combine);
                record->takesAfter = admitted;
                record->driftMode = driftMode;
                record->driftValid = driftValid;
                record->driftPpm = driftPpm;
            }
            juce::String line = "WebWizard: multi-take ch " + juce::String (channel) + ": " + juce::String (admitted)
                                + " takes, mode=" + juce::String (combine.mode);
            if (driftMode)
                line << (driftValid ? " drift=" + juce::String (driftPpm, 2) + "ppm" : juce::String (" drift=rejected"));
            host.log (WizardDebugLogger::info, line);

            MultiTakeVerdictInputs in;
            in.takesSoFar = n;
            in.certified = combine.certified;
            in.k2Asked = combine.escalateSuggested;
            in.gateValid = outcome->gateValid;
            in.gateComputed = outcome->gateComputed;
            in.gateClass = outcome->gate.refusalClass;
            in.latestCaptureDropped = takeSet.lastExcludedCount > 0;
            in.hasProfile = hasProfile;
            const auto verdict = decideMultiTakeCapture (in);
            if (verdict.action == MultiTakeVerdict::Action::retry)
            {
                st.escalationReasons.push_back (verdict.reason);
                retryMultiTakeChannel (channel, n, verdict.reason);
                return;
            }
            if (verdict.action == MultiTakeVerdict::Action::commitAtCap)
                host.log (WizardDebugLogger::info, "WebWizard: multi-take ch " + juce::String (channel) + " hit the take cap (6) "
                                                  + verdict.capReasons + verdict.capSuffix
                                                  + utf8 (" \xe2\x80\x94 auto-committing the combine finalize() produced (mode=")
                                                  + juce::String (combine.mode) + ")");
            commitMultiTakeChannel (channel);
        },
        false);
}

void ListeningTakeCommit::retryMultiTakeChannel (int channel, int takesSoFar, const char* reason)
{
    juce::var payload (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("channel", channel);
    payload.getDynamicObject()->setProperty ("takes", takesSoFar);
    payload.getDynamicObject()->setProperty ("reason", juce::String (reason));
    host.pushToPage ("onTakeNoiseRetry", payload);
    capture.listeningChannels.add (channel);
    // After the last channel was started the loop waits; the retry starts it again here.
    if (capture.positionChannelsStarted)
        host.startListeningChannelCapture();
}

void ListeningTakeCommit::commitMultiTakeChannel (int channel)
{
    auto& state = host.channelCaptureState (channel);
    if (host.twoDevicePair() && ! timing.useLoopback)
    {
        double reference = 0.0;
        juce::String mode;
        if (host.readTimingReference (reference, mode) && mode == "nearfield_left" && ! timing.crossSessionOffsetApplied)
        {
            host.log (WizardDebugLogger::warning, utf8 ("WebWizard: listening commit BLOCKED \xe2\x80\x94 cross-session shift expected but no Left timing reference yet (ch ")
                                                 + juce::String (channel) + "); aborting position");
            const bool leftKnown = host.leftSpeakerKnown();
            host.pushToPage ("onTimingRefLeftFirstRequired",
                      leftKnown ? utf8 ("Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.")
                                : utf8 ("Couldn't identify your Left speaker from the channel names. Rename your front-left channel to \"Left\" or \"L\" in the speaker configuration, then measure it first \xe2\x80\x94 it sets this session's timing reference."));
            host.stopPosition();
            return;
        }
    }

    const auto& samples = state.combine.samples;
    state.combinedRecording.setSize (1, (int) samples.size());
    if (! samples.empty())
        state.combinedRecording.copyFrom (0, 0, samples.data(), (int) samples.size());
    host.advanceOntoCanonicalTimeline (state.combinedRecording, "listening");
    if (capture.multiTakeSessionMode && timing.crossSessionOffsetApplied)
    {
        sessionTiming.countCaptureSinceOffset();
        host.pushSessionRateState();
    }
    saveCurrentChannelRecordingAsync (channel, [this] { host.checkPositionComplete(); });
}
} // namespace RezovErizo::Wizard
