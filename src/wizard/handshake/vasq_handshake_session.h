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
        pending,   // a release request is in flight (asking, also while busy or re-checked)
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

    /** The flow's hold (also known as requestHold): from idle, absent or refused it probes the host and,
        when one may run, logs and sends a Release with the callback waiting for its answer; with no
        host it settles the callback at once as not needed, silently. Held: settled at once. Asking or
        shutting down: the callback waits (and during shut-down is never called). */
    void requestHold (std::function<void (Outcome)> callback)
    {
        switch (holdState)
        {
            case HoldState::idle:
            case HoldState::notNeeded:
            case HoldState::failed:
            {
                holdState = HoldState::pending;
                const auto presence = probeDesktopHost();
                if (presence == HostPresence::notRunning)
                {
                    holdState = HoldState::notNeeded;
                    if (callback)
                        callback (Outcome { true, {}, {}, false, {} });
                    return;
                }
                log (juce::String ("Vasq ") + (presence == HostPresence::running ? "is running" : "presence unknown") + " - sending Release");
                waitingCallbacks.push_back (std::move (callback));
                sendRelease();
                return;
            }
            case HoldState::held:
                if (callback)
                    callback (Outcome { true, {}, {}, false, {} });
                return;
            case HoldState::pending:
            case HoldState::shutDown: waitingCallbacks.push_back (std::move (callback)); return;
        }
    }

    /** Takes the lease in folder unless it is held, logging "lease taken (<name>)" or "lease NOT
        taken: <reason>"; held already: nothing, not even a line. */
    void takeLease (const juce::File& folder)
    {
        if (lease.isHeld())
            return;
        const auto taken = lease.takeLease (folder);
        log (taken.wasOk() ? "lease taken (" + leaseLockName (lease.testTag) + ")" : "lease NOT taken: " + taken.getErrorMessage());
    }

    /** Asks the desktop host to release the devices; the answer is settled later on the message
        thread. This base, which has no channel to a desktop host, settles as not needed. */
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
