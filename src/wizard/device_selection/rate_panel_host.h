#pragma once

#include "wizard/device_selection/device_reopen_rules.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Wizard
{
/** What the rate panel (RatePanel) reaches of the rest of the wizard: the log and the page, the
    page shown, the session's rate and the device rates against it, the desktop host's gate before
    the reopen, the reopen rules of the stored selection, the pair's failure text and its re-entry,
    the clock check, the lost-device reopen, and what a reopen refreshes (the channel counts, the
    rate information, the session-rate state). The page controller implements it. Every member is
    called on the message thread only. */
class RatePanelHost
{
public:
    virtual ~RatePanelHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** The screen the page reported last; 0 before the first. */
    virtual int currentPage() const = 0;
    /** The session's sample rate in Hz; 0 when there is none. */
    virtual int sessionRateHz() const = 0;
    /** Reads the device rates again (nothing while the device is released for a panel). */
    virtual void refreshDeviceRateSnapshot() = 0;
    /** A session rate is in force and the rates last read are off it (or nothing is open). */
    virtual bool deviceOffSessionRate() const = 0;

    /** The desktop host's gate before the reopen: exactly one of proceed or refused runs, now or
        later, or neither when a newer open overtook this one. */
    virtual void beginReacquireGate (std::function<void()> proceed, std::function<void (const juce::String& message)> refused) = 0;

    // The reopen rules of the stored selection (device_reopen_rules.h).
    virtual DeviceReopenRules::Resolution resolveReopenRules() = 0;
    /** The selection follows endpoints listed again under their identifiers with other names. */
    virtual void followRelistedNames (const DeviceReopenRules::Resolution& resolution, const char* title) = 0;
    virtual juce::String reopenRefusalText (const DeviceReopenRules::Resolution& resolution) const = 0;
    /** After an open of rebound endpoints: adopts what came up, or closes it again (false). */
    virtual bool acceptReboundOpen (const DeviceReopenRules::Resolution& resolution, const char* title, bool lossLatchBefore) = 0;

    /** The user text of a failed pair open, with the rate to suggest and whether the system's
        audio settings can fix it. Either out pointer may be null. */
    virtual juce::String describePairOpenFailure (const juce::String& text, int onSampleRateCheck, double* switchRateOut,
                                                  bool* fixInPanelOut) = 0;
    /** Reopens the pair at rateHz one message-loop turn later, as the Sample Rate Check's re-entry. */
    virtual void postPairReentry (double rateHz) = 0;
    /** Starts the pair's clock check for the Sample Rate Check page. */
    virtual void runClockCheck() = 0;
    /** The user's reopen of a lost device. */
    virtual void reopenLostDevice() = 0;

    /** The wizard state's channel counts follow the open device. */
    virtual void relatchChannelCounts() = 0;
    /** Tells the page the rate information (force: even when it did not change). */
    virtual void pushSampleRateInfo (bool force) = 0;
    /** Tells the page the session-rate state (force: even when it did not change). */
    virtual void pushSessionRateState (bool force) = 0;
    virtual void showAlert (const juce::String& title, const juce::String& message) = 0;
};
} // namespace RezovErizo::Wizard
