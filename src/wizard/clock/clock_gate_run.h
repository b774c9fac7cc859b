#pragma once

#include "wizard/clock/clock_gate.h"
#include "wizard/clock/clock_gate_outcome.h"
#include "wizard/clock/clock_gate_run_host.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
struct DeviceState;
struct PairReopenChain;

/** The clock gate's run as the wizard keeps it. */
struct ClockGateRunState
{
    int clockGateRunId = 0;             // raised by each start and stop; an older window ends at its next tick
    bool clockGateWindowActive = false; // a run awaits its verdict
    ClockGateContext clockGateContext = ClockGateContext::SampleRateCheck;
    double clockGateWantedRateHz = 0.0;    // the rate the pair was asked to run at; 0: none
    juce::var pendingSplitDevicesSelected; // held back until the gate decides; void: none
    bool clockGateVerdictWithheld = false;
    juce::String lastClockGateStateKey;
    std::optional<ClockGateOutcome> clockGateOutcome;
    int clockGateVerdictsApplied = 0; // verdicts handed to the decision
    bool clockGateOwed = false;       // the open pair needs a pass before capturing
};

/** What a clock-gate run hands on with its verdict: for which surface, at which rates and with
    which tuning. */
struct ClockGateRunRequest
{
    ClockGateContext context = ClockGateContext::SampleRateCheck;
    double requestedRateHz = 0.0; // 0: none
    double nominalRateHz = 0.0;
    ClockGate::Params params;
    std::int32_t maxRestarts = 1;
};

/** One clock gate of a two-device pair at a time: its start (or its refusal before any window), the
    33 ms window tick that watches both streams, its stop, the recording of its verdict in the
    device layer for the verdict's epoch, and the decision on that verdict for the surface that
    asked (ready, one buffer size up and a silent reopen, a reopen at the pair's own rate, a rate
    resync, or a refusal with its telemetry and text), with the gate's state on the page.

    Threads: every member belongs to the message thread; no lock. A window's tick is posted to the
    message loop and holds only a weak reference to this object: a tick that finds it gone, or a
    newer run id (a later start or a stop), ends without a verdict. The host, the device layer, the
    pair reopen chain and the device state outlive this object. */
class ClockGateRun
{
public:
    using Host = ClockGateRunHost;

    ClockGateRun (Host& host, WizardAudioDeviceManager& devices, PairReopenChain& reopenChain, DeviceState& device);

    ClockGateRunState& state() noexcept { return run; }
    const ClockGateRunState& state() const noexcept { return run; }

    /** Starts a run for the surface, or refuses it (logged) while a measurement session is active or,
        for the Sample Rate Check surface, off that page. */
    void start (ClockGateContext context);
    /** Ends a running window without a verdict (logged with the reason); nothing when none runs. */
    void stopWindow (const char* reason);
    /** On an open split pair with no window running: the page hears the stored verdict's state for
        the current epoch, and a missing pass on the Sample Rate Check page starts a run. */
    void refreshVerdict();
    /** The check starts over (a device loss, a heal): the window stops (logged with the reason),
        a withheld verdict is withheld no longer, and the stored verdict is refreshed. */
    void restartCheck (const char* reason);
    /** Starts a run for the device selection that holds the split pair's selection answer back
        until the gate decides. */
    void startHoldingSelection (const juce::var& splitResult);
    /** The rate the pair was asked to run at; 0: none. */
    void setWantedRate (double rateHz) noexcept { run.clockGateWantedRateHz = rateHz; }
    /** The open pair owes no pass before capturing (the session's rate was let go). */
    void forgetOwedPass() noexcept { run.clockGateOwed = false; }
    /** Tells the page the gate's state when it (or the pair's epoch) changed. */
    void pushState (const juce::String& state);
    void pushDeviceOpenStatus (const juce::String& stage, const juce::String& message);
    /** The user text of the last recorded verdict (mode 1 the Sample Rate Check page, 0 the device
        selection); empty without one. */
    juce::String userMessage (int mode) const;

    /** Records a run's verdict: stored in the device layer when its epoch is the current one,
        logged, rendered with the devices' report, kept, and decided. */
    void recordVerdict (const ClockGateRunRequest& request, const ClockGate::Verdict& verdict, const ReportedRateNote& note,
                        int restartsUsed);
    /** The decision on a recorded verdict (page states, texts, retries). */
    void applyVerdict (const ClockGate::Verdict& verdict, ClockGateContext context);
    /** A rate-resync reopen that failed: its telemetry, the gate's state cleared, and the failure's
        text (the pair's own wording, with the rate both could switch to) on the surface; on Sample
        Rate Check the device is held for the sound settings. Also the report of the Sample Rate
        Check page's rate information when the resync it follows fails. */
    void reportResyncOpenFailure (const juce::String& error, ClockGateContext context);

private:
    /** A refusal before any window when a side reports a rate off the wanted one. */
    struct Facts
    {
        ClockGate::Verdict verdict;
        ReportedRateNote note;
    };
    using Tick = std::function<void()>;

    std::optional<Facts> gatherFacts (double wantedRateHz);
    /** One 33 ms tick of a run's window; schedules the next one or records the verdict. */
    static void windowTick (const juce::WeakReference<ClockGateRun>& owner, const ClockGateRunRequest& request, int runId,
                            const std::shared_ptr<ClockGate::Window>& window, const std::weak_ptr<Tick>& self);
    static void scheduleTick (const std::weak_ptr<Tick>& tick);
    void writeStepLines (const ClockGate::Verdict& verdict);

    bool climbBufferSizeFloor (const ClockGate::Verdict& verdict, ClockGateContext context);
    void reportRefusal (const ClockGate::Verdict& verdict, ClockGateContext context);
    void withholdVerdict (ClockGateContext context);

    Host& host;
    WizardAudioDeviceManager& devices;
    PairReopenChain& pairReopenChain;
    DeviceState& device;
    ClockGateRunState run;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ClockGateRun)
    JUCE_DECLARE_NON_COPYABLE (ClockGateRun)
};
} // namespace RezovErizo::Wizard
