#pragma once

#include "wizard/handshake/lease_lock.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <utility>
#include <vector>

namespace RezovErizo::Wizard
{
/** The release handshake with the desktop host (Tessaly Desktop): the process-wide session, as far as
    the controller reads and sets it: the hold's state, the callbacks that wait for the release answer,
    the presence probe, the lease and the log sink. Message thread, every member. */
class VasqHandshakeSession
{
public:
    /** Where the hold stands. */
    enum class HoldState
    {
        idle,      // no hold requested (also after a restore or a cancel)
        pending,   // a release request is in flight
        held,      // the desktop host released the devices
        notNeeded, // the devices are free without a hold (no desktop host, or none to ask)
        failed,    // the request failed or was refused
        shutDown,  // the application is shutting down
    };

    /** The answer every waiting callback gets once a release request is settled. */
    struct Outcome
    {
        bool ok = false;      // the devices may be opened
        juce::String message; // user text of a failure; may be empty
        juce::String reason;  // short reason word; may be empty
        bool answered = false; // the desktop host replied
        juce::String mode;    // the mode the desktop host reported; may be empty
    };

    virtual ~VasqHandshakeSession() = default;

    /** Told when the host starts or stops being busy; the controller sets it and clears it when it
        goes. Also known as onHostBusyChanged and the busy-state callback. */
    std::function<void (bool busy)> onBusyChanged;
    bool busy = false; // the last release answer was busy

    HoldState holdState = HoldState::idle;
    /** Called once each, in order, when the release request in flight is settled; then emptied. */
    std::vector<std::function<void (Outcome)>> waitingCallbacks;
    /** The wizard's lease and its test tag. */
    LeaseLock lease;
    /** A probe that takes the place of the session's own; empty: the session's. */
    std::function<HostPresence()> hostProbe;

    /** The presence probe (also known as isDesktopHostRunning). */
    HostPresence probeDesktopHost() { return hostProbe ? hostProbe() : ownPresence(); }

    /** Asks the desktop host to release the devices; the answer is settled later on the message
        thread (settleRelease). Without a desktop host to ask, it settles as not needed. */
    virtual void sendRelease() { settleRelease (HoldState::notNeeded, Outcome { true, {}, {}, false, {} }); }

    /** Queues the Restore of the hold the measurement flow took. */
    virtual void releaseForFlowExit() {}

    /** The log sink: the line with "Vasq handshake: " in front; nothing without a sink. */
    virtual void log (const juce::String& text) { juce::ignoreUnused (text); }

    /** Sets the state (a shut-down session stays so) and calls every waiting callback once with the
        outcome; callbacks appended meanwhile wait for the next answer. */
    void settleRelease (HoldState state, const Outcome& outcome)
    {
        if (holdState != HoldState::shutDown)
            holdState = state;
        auto callbacks = std::exchange (waitingCallbacks, {});
        for (auto& callback : callbacks)
            if (callback)
                callback (outcome);
    }

protected:
    /** The session's own probe; one without a desktop host build answers absent. */
    virtual HostPresence ownPresence() { return HostPresence::notRunning; }
};
} // namespace RezovErizo::Wizard
