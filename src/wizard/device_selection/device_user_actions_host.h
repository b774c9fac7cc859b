#pragma once

#include "wizard/device_selection/device_reopen_rules.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace RezovErizo::Wizard
{
/** What the page's device actions outside selection (DeviceUserActions) reach of the rest of the
    wizard: the page and the log, the capture in flight, the reopen rules and the lost-device
    reopen, the session's rate and its state on the page, the clock gate's verdict, the rate
    panel's release and reacquire and the wizard's alert. The
    page controller implements it. Every member is called on the message thread only. */
class DeviceUserActionsHost
{
public:
    using Resolution = DeviceReopenRules::Resolution;

    virtual ~DeviceUserActionsHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** The screen the page reported last; 0 before the first. */
    virtual int currentPage() const = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool isTwoDevicePair() const = 0;
    /** The session's sample rate in Hz; 0 when there is none. */
    virtual int sessionRateHz() const = 0;
    /** Ends the listening position or nearfield row in flight, if any (logged with reason). */
    virtual void abortCaptureInFlight (const char* reason) = 0;

    /** A lost-device reopen is running and still waits for its answer. */
    virtual bool lostDeviceReopenPending() const = 0;
    /** The reopen rules' resolution for a close that has not happened yet; never null. */
    virtual std::shared_ptr<const Resolution> reopenResolutionBeforeClose() = 0;
    /** The user text when the rules refuse either side; empty when neither is refused. */
    virtual juce::String reopenRefusalBeforeClose (const Resolution* resolution) const = 0;
    /** Starts the reopen the user asked for (or refuses it). */
    virtual void attemptUserReopen (const Resolution* resolution) = 0;

    /** Takes the device rates navigation compares against. */
    virtual void takeDeviceRateSnapshot() = 0;
    /** Tells the page the session-rate state (force: even when it did not change). */
    virtual void pushSessionRateState (bool force) = 0;
    /** The pair's clock check starts over: its window stops and the verdict is read again. */
    virtual void restartClockCheck (const char* reason) = 0;

    /** The release step of the rate panel's release: true when the device is released for a panel. */
    virtual bool releaseDeviceForPanel() = 0;
    /** The reacquire after the rate panel, at the rate the driver is on. */
    virtual void reacquireDeviceAfterPanel() = 0;
    virtual void showAlert (const juce::String& title, const juce::String& message) = 0;
};
} // namespace RezovErizo::Wizard
