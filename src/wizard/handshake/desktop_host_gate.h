#pragma once

#include "wizard/handshake/desktop_host_gate_host.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Wizard
{
class SessionDevices;
struct RecoveryState;

/** Where a device open that may need the desktop host's devices comes from. */
enum class VasqGateSurface : int
{
    deviceSelection = 0,    // single-device and split selection
    ratePanelReacquire = 1, // the reacquire after the rate panel
    lostDeviceRetry = 2,    // a lost-device reopen the user asked for
    lostDeviceRecovery = 3, // the automatic reopen after a loss: its refusals are not shown as the hold's state
};

/** The desktop host's side of the measurement flow: the hold asked for when the flow is entered, its
    answer (with the release-failure note), the hold's state on the page, and the gate in front of
    every device open.

    The flow's entry, its serial, the gate serial and the work deferred until the hold settles are the
    session devices' (DeviceState), since the flow's page calls and a cancel read and raise them too;
    this object keeps no state of its own. Every answer the process-wide handshake session hands back
    carries the serial it was asked under and holds this object weakly, so leaving the flow, a cancel,
    a newer open or this object's end drops what the older request waited for. A newer gate serial
    also ends a lost-device reopen that waited under an older one.

    Threads: every member belongs to the message thread; no lock. The host, the session devices and
    the recovery state outlive this object. */
class DesktopHostGate
{
public:
    using Host = DesktopHostGateHost;

    /** The refusal of an open while the desktop host keeps the devices, when it gave no text. */
    static const char* const defaultRefusalText;

    /** appVersion goes into the release-failure note; it must outlive this object. */
    DesktopHostGate (Host& host, SessionDevices& devices, RecoveryState& recovery, const char* appVersion);

    /** Enters the measurement flow from that screen and asks the desktop host to hold the devices
        (silently); the page is told "pending". */
    void enterFlow (int entryPage);
    /** Lets an open proceed once the desktop host released the devices, or refuses it with the user
        text: exactly one of the two runs (now or later), or neither when a newer open overtook this one.
        proceed must be set; refused may be empty. */
    void begin (VasqGateSurface surface, std::function<void()> proceed,
                std::function<void (const juce::String& message)> refused);
    /** Sends "onVasqHoldState" with the state word and, when not empty, the message. */
    void pushHoldState (const char* state, const juce::String& message);

private:
    void settleGate (VasqGateSurface surface, int gateSerial, bool ok, const juce::String& message,
                     const std::function<void()>& proceed, const std::function<void (const juce::String&)>& refused);
    /** The hold's answer (the session's outcome, or ok without a request); another serial's is dropped. It
        runs the postponed work first and records failures and the recovery in the release-failure note. */
    void settleFlowHold (int flowSerial, bool ok, const juce::String& message, const juce::String& reason, bool answered,
                         const juce::String& mode);

    Host& host;
    SessionDevices& devices;
    RecoveryState& recovery;
    const char* applicationVersion;

    JUCE_DECLARE_WEAK_REFERENCEABLE (DesktopHostGate)
    JUCE_DECLARE_NON_COPYABLE (DesktopHostGate)
};
} // namespace RezovErizo::Wizard
