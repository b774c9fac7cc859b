#pragma once

#include "wizard/clock/start_offset_state.h"
#include "wizard/clock/timing_reference_state.h"

#include <juce_core/juce_core.h>

#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace RezovErizo::Wizard
{
/** The loopback timing reference, the Left fiducial, the cross-session offset and the pair
    request the re-entry repeats. Message thread. */
struct TimingState
{
    bool loopbackTestActive = false; // also known as loopbackTestRunning
    bool loopbackEngaged = false;    // also known as loopbackRegistered
    // The loopback stop recovery of the last recorded listening position.
    bool loopbackRecoveryArmed = false; // also known as loopbackRecoveryPending
    int loopbackRecoveryTicks = 0;      // timer ticks it waited; the 121st makes the final attempt
    int loopbackRecoverySid = -1;       // the position's sid; also known as loopbackRecoveryPosition
    std::map<int, LoopbackPositionResult> loopbackPositionResults; // by position sid
    int loopbackOutputChannel = -1;
    int loopbackInputChannel = -1;
    int loopbackLevelDbfs = -3;
    int leftReferenceChannel = -1; // the Left fiducial's output channel; also known as leftFiducialChannel
    bool useLoopback = false;      // the loopback is the chosen timing reference
    bool leftFiducialEstablished = false;
    juce::String timingReferenceMode; // "loopback", "nearfield_left" or empty
    // The session's timing reference as measured: in which stream it was measured.
    bool timingReferenceSet = false;
    int timingReferenceStreamEpoch = -1;
    juce::String timingReferenceEpochKey;
    /** The "timing_reference" record of an adopted measurement, or the session's own Left
        reference recorded before an in-session reopen; void: none. */
    juce::var canonicalTimingReference;
    bool canonicalLeftReferenceHeld = false; // the record is this session's own Left reference
    // What capture processing recorded, as the start-offset offer reads it: each listening
    // position's stream epoch (the nearfield captures' records stay with the session's files).
    std::vector<int> recordedPositionEpochs;
    bool crossSessionOffsetApplied = false; // the one cross-session offset state: recording, commit, prune and roll-back read it
    double crossSessionOffset = 0.0; // samples
    juce::String crossSessionOffsetSource;
    int capturesSinceOffset = 0;
    juce::String crossSessionOffsetRefusal; // the page's words for the last offset refused as implausible; empty: none
    // The Left fiducial as capture processing establishes it.
    double leftFiducial = std::numeric_limits<double>::quiet_NaN();
    double leftFiducialArrival = std::numeric_limits<double>::quiet_NaN();
    double leftFiducialSnrDb = std::numeric_limits<double>::quiet_NaN();

    // The pair request the split selection and the pair re-entry repeat.
    juce::String lastSplitInputName;       // the tokens (as the page sent them) and the asked rate of the
    juce::String lastSplitOutputName;      // last pair request whose tokens resolved
    double lastSplitRateHz = 0.0;
    bool pairReentryActive = false;   // a re-entry step runs the rate panel's reacquire
};

/** A canonical timing-reference record's reference (the "canonical" pair, else the older
    "mode" with "fiducial_arrival" or "loopback_latency"): value and mode written only on
    success. */
bool readCanonicalTimingReference (const juce::var& record, double& value, juce::String& mode);

/** The session's timing as one owner: the timing state (the loopback and Left references, the
    cross-session offset that moves later captures onto an adopted measurement's timeline, the
    pair request), the start-offset capture with its nearfield row and its held result, and
    the hooks the timing reference's page functions ask of the areas that keep the rest.

    The page controller makes it first and keeps it for its whole life; the controller and its
    collaborators read the timing state through the const state() and change it through the
    operations here. Threads: every member belongs to the message
    thread; it takes no lock. */
class SessionTiming
{
public:
    SessionTiming() = default;

    TimingState& state() noexcept { return timing; }
    const TimingState& state() const noexcept { return timing; }
    StartOffsetState& startOffset() noexcept { return offsetCapture; }
    StartOffsetRow& startOffsetRow() noexcept { return offsetRow; }
    TimingReferenceHooks& hooks() noexcept { return referenceHooks; }

    /** The start-offset capture failed: its outcome's kind and detail, for the measurement to report. */
    void failStartOffsetCapture (int kind, const juce::String& detail);

    /** The canonical record's reference: value and mode written only on success. */
    bool readTimingReference (double& value, juce::String& mode) const;

    /** No cross-session offset: not applied, zero samples, no source, no capture counted. */
    void clearCrossSessionOffset();

    /** An adopted measurement's "timing_reference" record (void: none) becomes the canonical
        record; it is not this session's own Left reference, and this session has measured no
        reference of its own yet. */
    void adoptStoredReference (const juce::var& record);

    /** The loopback controller was taken off the device layer. */
    void loopbackDetached() noexcept { timing.loopbackEngaged = false; }
    /** Marks whether a pair re-entry step runs the rate panel's reacquire; answers what it was. */
    bool setPairReentryActive (bool active) noexcept { return std::exchange (timing.pairReentryActive, active); }
    /** Counts one timer tick of the armed loopback stop recovery: true when finalTick ticks
        had already been counted before this one. */
    bool countStopRecoveryTick (int finalTick) noexcept { return timing.loopbackRecoveryTicks++ >= finalTick; }
    /** Forgets the listening positions' loopback results and disarms the stop recovery: the
        drift fits were the previous positions'. */
    void forgetLoopbackPositions();
    /** Arms the loopback stop recovery of the listening position with this sid: no tick counted yet. */
    void armStopRecovery (int positionSid) noexcept;
    /** A listening position was recorded in this stream epoch. */
    void recordPositionEpoch (int streamEpoch) { timing.recordedPositionEpochs.push_back (streamEpoch); }
    /** One more capture was moved by the applied cross-session offset. */
    void countCaptureSinceOffset() noexcept { ++timing.capturesSinceOffset; }

    /** The canonical record is dropped: no carried-over reference, none of this session's own. */
    void forgetCanonicalReference();
    /** The speaker on this output channel was removed: when the Left fiducial was measured at it,
        the fiducial (and a "nearfield_left" mode) and the cross-session offset are forgotten and
        true is answered; otherwise nothing changes. */
    bool forgetLeftFiducialAt (int channel);

    /** Remembers the tokens and the asked rate of a pair request whose tokens resolved; answers
        whether either token differs from the last request's. */
    bool rememberPairRequest (const juce::String& inputToken, const juce::String& outputToken, double requestedHz);

    /** Holds a start-offset result until countdown more sweep-processing notices have reached the
        page; answers the result it held before, which is due now (no result is lost). */
    std::optional<StartOffsetState::Pending> holdStartOffsetResult (int kind, const juce::String& message,
                                                                    const juce::String& detail, int countdown);
    /** One queued sweep-processing notice reached the page: answers the held result when its turn
        has come (it is no longer held then). */
    std::optional<StartOffsetState::Pending> sweepNoticeDelivered();

private:
    TimingState timing;
    StartOffsetState offsetCapture;
    StartOffsetRow offsetRow;
    TimingReferenceHooks referenceHooks;

    JUCE_DECLARE_NON_COPYABLE (SessionTiming)
};
} // namespace RezovErizo::Wizard
