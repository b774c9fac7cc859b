#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <vector>

namespace RezovErizo::Wizard
{
/** The device, the session rate and the measurement flow's hold of the desktop host. Message
    thread. */
struct DeviceState
{
    int flowEntryPage = -1; // also known as vasqFlowEntryPage
    int flowEntryCount = 0;
    int leftPinChannel = -1; // output pinned as Left; -1 with rightPinChannel: no pin; also known as pinnedLeftChannel
    int rightPinChannel = -1;
    int reopenEpoch = -1;
    bool sessionRateStatePending = true;
    bool lastLoggedDeviceOpen = true; // healthy flag of the last rate-state log line; also known as sessionRateDeviceUsable
    int restartEpoch = -1;
    int pageAtDeviceLoss = -1;
    double lastReportedRate = -1.0; // device rate of the last onSampleRateInfo, -1: none; also known as lastPushedSampleRate
    double lastPushedDeviceRate = -1.0;
    int sessionSampleRateHz = 0;
    int previousSessionRateHz = 0; // the effective rate when the last session's rate was cleared
    int lastLoggedSessionHz = 0;      // session rate of the last rate-state log line; also known as lastPushedSessionRateHz
    bool lastLoggedMismatch = false;
    bool lastReparkOffered = false;
    juce::String lastSessionRateJson; // the last onSessionRateState payload as one-line JSON
    bool lastReportedRatesDiffer = false; // of the last onSampleRateInfo
    double lastReportedInputRate = -1.0;
    // Written by the lost-device reopen (its error text, restart and in-flight flags are the
    // recovery state's).
    bool openedBySilentReopen = false; // the current open was made by a silent lost-device reopen
    int sampleRateInfoTicks = 0;
    int rateCheckTicks = 0;
    bool rateSnapshotValid = false; // the device rates that navigation took last
    double snapshotDeviceHz = 0.0;
    double snapshotInputHz = 0.0;
    double snapshotOutputHz = 0.0;
    bool releasedForRatePanel = false; // also known as ratePanelHold and deviceReleasedForPanel
    int deviceReleaseCause = 0;        // its kind: 4 clock-check refusal, 5 dropout climb, 7 resync reopen failure
    bool windowLeftDuringRatePanel = false; // also known as windowLeftWhileReleased
    bool reacquireInFlight = false;
    bool driverPanelOpen = false; // a driver control panel is being opened or shown
    bool vasqFlowEntered = false; // the page is inside the measurement flow; also known as vasqFlowActive
    int flowGeneration = 0; // raised by each flow entry, its exit and a cancel; also known as vasqFlowSerial
    int holdGeneration = 0; // raised by each gate call, the flow's exit and a cancel; also known as vasqGateSerial
    std::vector<std::function<void()>> deferredActions; // run once the desktop host's hold settles; also known as vasqFlowWaiters
    /** event "|" phase (as passed) -> monotonic ms of its last queued telemetry event. */
    std::map<juce::String, double> telemetryQueuedAt;
};

/** The session's devices as one owner: the state of the device the wizard keeps open, the
    session's sample rate and what was last told of it, the rate panel's release, the
    measurement flow's hold of the desktop host with its generations and the work deferred
    until it settles, and
    when each device-state telemetry event was last queued.

    The page controller makes it in its initializers and keeps it for its whole life; the
    controller's areas read the state and change it through the operations below, the
    collaborators the controller wires to it through state(). Threads: every member belongs
    to the message thread; it takes no lock. */
class SessionDevices
{
public:
    SessionDevices() = default;

    DeviceState& state() noexcept { return device; }
    const DeviceState& state() const noexcept { return device; }

    /** The work deferred until the desktop host's hold settles, in the order it was queued;
        none is left queued. */
    std::vector<std::function<void()>> takeDeferredActions();
    /** Queues work until the desktop host's hold settles. */
    void deferUntilHoldSettles (std::function<void()> action);

    /** The measurement flow was left: no entry page, both generations raised (the hold's
        answers and the gate's calls of the flow land stale). The deferred work stays until
        dropDeferredActions. */
    void leaveFlow();
    /** The work deferred until the hold settles is dropped unrun. */
    void dropDeferredActions();

    /** The device rates that navigation takes on a rate-reading page; all 0 when not valid. */
    void takeRateSnapshot (bool valid, double deviceHz, double inputHz, double outputHz);
    /** The rates of the last snapshot are forgotten. */
    void clearRateSnapshot();
    /** The session's rate is cleared; rememberedHz (0: none) is kept as the previous one. */
    void clearSessionRate (int rememberedHz);

    /** The Sample Rate Check page starts over: its tick count and the rate it last reported. */
    void restartSampleRateInfo();
    /** Counts one poll tick of the Sample Rate Check page's rate information; true, and the count
        back to 0, on every period-th. */
    bool countRateInfoTick (int period);
    /** The page left the Sample Rate Check: its rate information's count starts again. */
    void resetRateInfoTicks();
    /** Counts one poll tick of the rate check on the other rate-reading pages, as countRateInfoTick. */
    bool countRateCheckTick (int period);
    /** The window lost the focus while the device was released for a rate panel. */
    void noteWindowLeftDuringRatePanel();

    /** A device-state telemetry event of that phase was queued at nowMs (monotonic). */
    void noteTelemetryQueued (const juce::String& event, const juce::String& phase, double nowMs);
    /** When that event and phase was queued last (monotonic ms); -1 when it never was. */
    double lastTelemetryQueuedMs (const juce::String& event, const juce::String& phase) const;

private:
    DeviceState device;

    JUCE_DECLARE_NON_COPYABLE (SessionDevices)
};
} // namespace RezovErizo::Wizard
