#pragma once

#include "wizard/capture_flow/measurement_flow_hold_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class SessionDevices;
class SessionFiles;
struct RecoveryState;
class SessionTiming;

/** The page's frame around a measurement: entering the measurement flow with the desktop host's
    hold, the hold's state on the page, its retry and cancel, and the fresh measurement session.

    The flow's entry, its generations and the work deferred until the hold settles are the session
    devices' (DeviceState), since the gate before every device open reads and raises them too; this
    object keeps no state of its own. A cancel applies only to a pending hold of an entered flow: it
    raises the hold generation, supersedes a lost-device reopen that waited on another hold, drops the
    deferred work unrun and releases the desktop host, while the flow stays entered.

    Threads: every member belongs to the message thread; no lock. The host, the session devices, the
    recovery state, the session files and the session's timing outlive this object; the session
    files' and the timing state change through their owners' operations. */
class MeasurementFlowHold
{
public:
    using Host = MeasurementFlowHoldHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    MeasurementFlowHold (Host& host, SessionDevices& devices, RecoveryState& recovery, SessionFiles& files,
                         SessionTiming& timing);

    // The page's calls; each completes with no value.
    void nativeEnterMeasurementFlow (const juce::Array<juce::var>& args, Completion completion);
    void nativeRetryVasqHold (const juce::Array<juce::var>& args, Completion completion);
    void nativeCancelVasqHold (const juce::Array<juce::var>& args, Completion completion);
    void nativeStartFreshMeasurementSession (const juce::Array<juce::var>& args, Completion completion);

    /** Sends the desktop host's hold as the page's "onVasqHoldState" ("none" outside the flow). */
    void reportHoldState();
    /** "complete" once the desktop host is gone, else "failed" with the restart text (a refused hold). */
    void reportRefusedHold();
    /** Cancels a pending hold of the entered flow; nothing otherwise. */
    void cancelHold();
    /** Resets what the last measurement left: capture mode, offline rows, pins, speaker bookkeeping,
        takes, the carried-over timing reference and offset, captures, session rate and sidecars. */
    void startFreshMeasurementSession();

private:
    Host& host;
    SessionDevices& devices;
    RecoveryState& recovery;
    SessionFiles& sessionFiles;
    SessionTiming& timing;

    JUCE_DECLARE_NON_COPYABLE (MeasurementFlowHold)
};
} // namespace RezovErizo::Wizard
