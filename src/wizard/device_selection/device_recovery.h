#pragma once

#include "wizard/device_selection/pair_reopen_chain.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Device loss, the heal follow-up and the lost-device reopen. Message thread. */
struct RecoveryState
{
    int lossGeneration = 0;          // raised by every loss; posted steps compare it
    bool recoveryPostQueued = false; // a loss step or a lost-device reopen is posted
    juce::String deviceLossText;     // the sentence naming the disconnected device
    int lossPage = -1;               // the page at the last loss

    struct HealFollowUp
    {
        bool armed = false, rescheduled = false;
        int lossGeneration = 0;
        juce::String key;
        juce::var payload;
        void clear() { *this = {}; }
    } healFollowUp;
    unsigned healFollowUpGeneration = 0; // raised by each start of its timer
    double healFollowUpDelayMs = -1.0;   // the delay of the timer started last

    struct CaptureInterruption
    {
        bool armed = false;
        int previousEpoch = 0, epoch = 0;
        bool geoRow = false;
        void disarm() { *this = {}; }
    } pendingCaptureInterruption; // rides on the next device-loss report

    bool silenceWatchArmed = false;  // for the capture in flight
    int silenceWatchGeneration = 0;  // raised by each arming
    // A capture stopped for silence waits for the user's Retry; each capture start clears it.
    // Also known as noMicSignalNoticeShown.
    bool noMicSignalPending = false;
    bool deviceRestartUnderWay = false; // an automatic device restart is under way (shown as restarting)
    juce::String lostReopenError;       // user text of the last refused or failed reopen the user asked for

    // The lost-device reopen.
    bool reopenPending = false;   // an attempt started and has not ended; also known as lostReopenInFlight
    int reopenHoldGeneration = 0; // the gate serial it waits under; 0: none; also known as lostReopenGateSerial
    int reopenSerial = 0;         // raised by every attempt; also known as lostReopenSerial
    bool reopenOnSampleRateCheck = false; // the rate panel waits for the attempt; also known as lostReopenOnSampleRateCheck
    bool reopenUserInitiated = false;
    bool reopenDeviceRestartPending = false;
    bool reopenPosted = false;

    /** What the last silent reopen did; reset before each one and read by the loss step. */
    struct SilentReopenOutcome
    {
        bool attempted = false;
        bool ok = false;
        juce::String error;
        double blockedMs = 0.0;
        juce::var rebind; // void: none
    } silentReopenOutcome;
};

/** The poll's own gaps between ticks on one clock; lastTickMs 0: no tick since the
    poll started. */
struct TickGap
{
    double lastTickMs = 0.0;
    double longestGapMs = 0.0;
    double recordedAtMs = 0.0; // when longestGapMs was taken; it decays after a minute

    void tick (double nowMs);
};

/** Device recovery as one owner: the state of a device loss and of what follows it (the heal
    follow-up, the capture interruption riding on the next report, the input-silence watch, the
    no-microphone Retry, the silent reopen's outcome, the lost-device reopen), the poll's gaps between ticks on the
    awake and the continuous clock that the loss reports carry, and the chain of pair reopens
    the clock gate drives.

    The page controller makes it in its initializers and keeps it for its whole life; the
    controller's areas read its state and change it through the operations below, the
    collaborators the controller wires to it through state(). Threads: every member
    belongs to the message thread; it takes no lock (the chain's posted steps hold its liveness
    token weakly). */
class DeviceRecovery
{
public:
    DeviceRecovery() = default;

    RecoveryState& state() noexcept { return recovery; }
    const RecoveryState& state() const noexcept { return recovery; }
    PairReopenChain& pairReopenChain() noexcept { return chain; }
    TickGap& awakeTickGap() noexcept { return awakeGap; }
    TickGap& continuousTickGap() noexcept { return continuousGap; }

    /** A tick of the poll, read on both clocks (ms). */
    void recordTickGaps (double awakeNowMs, double continuousNowMs);
    /** The poll stopped: the stopped time is no gap between ticks. */
    void forgetLastTicks();

    /** The posted loss step of that loss generation runs: false (nothing changed) when a later
        loss came first; else the post is no longer queued and the no-microphone notice and a
        heal report still waiting are dropped. */
    bool beginLossStep (int postedLossGeneration);
    /** The capture interruption riding on the next loss report is dropped when it was armed
        for another stream start than epochNow. */
    void dropCaptureInterruptionUnless (int epochNow);
    /** The capture interruption riding on the next loss report is dropped. */
    void dropCaptureInterruption();
    /** Before a silent reopen: what the last one did is forgotten. */
    void resetSilentReopenOutcome();

    /** Arms the input-silence watch for the capture in flight, under a new generation. */
    void armSilenceWatch();
    void disarmSilenceWatch();
    /** A capture was stopped for silence: the no-microphone notice waits for the user's Retry. */
    void noteNoMicSignal();
    /** A capture starts (or the user retried): the no-microphone notice no longer waits. */
    void clearNoMicSignal();

    /** A lost-device reopen under way is forgotten (navigation left it behind). */
    void forgetPendingReopen();
    /** Claims the one posted lost-device reopen: false when one is posted already. */
    bool claimReopenPost();
    /** The posted lost-device reopen runs: the next one may be posted. */
    void releaseReopenPost();

private:
    RecoveryState recovery;
    TickGap awakeGap;
    TickGap continuousGap;
    PairReopenChain chain;

    JUCE_DECLARE_NON_COPYABLE (DeviceRecovery)
};
} // namespace RezovErizo::Wizard
