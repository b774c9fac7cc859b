#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the lost-device reopen and its reopen rules (LostDeviceReopen) reach of the rest of the
    wizard: the log, the screen, the session's rate and whether two devices run as a pair, the session
    rate's state and rate information on the page, the rate panel's device state, the device rates
    that an open leaves to read again, and the device selection following what was opened. The page
    controller implements it. Every member is called on the message thread only. */
class LostDeviceReopenHost
{
public:
    virtual ~LostDeviceReopenHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    /** The screen the page reported last; 0 before the first. */
    virtual int currentPage() const = 0;
    /** The session's sample rate in Hz; 0 when there is none. */
    virtual int sessionRateHz() const = 0;
    /** The selection is a separate input and output device. */
    virtual bool isTwoDevicePair() const = 0;

    virtual void pushSessionRateState (bool force) = 0;
    virtual void pushSampleRateInfo (bool force) = 0;
    /** The rate panel's device state on the page ("checking", "ready", "failed"). */
    virtual void pushRatePanelDeviceState (const juce::String& state, const juce::String& error) = 0;
    virtual void pushRatePanelDeviceStateFull (const juce::String& state, const juce::String& message, const juce::String& error,
                                               bool refusal, bool fixInPanel, double switchRateHz) = 0;

    /** The device rates that navigation compares with are read again. */
    virtual void refreshDeviceRateSnapshot() = 0;

    // The device selection's part of an open.
    /** The selection follows endpoints listed under other names or identifiers (empty: that side stays). */
    virtual void followSelection (const juce::String& inputName, const juce::String& outputName, const juce::String& reason,
                                  const juce::String& inputId, const juce::String& outputId) = 0;
    /** What the open device is goes into the wizard state's selection. */
    virtual void storeOpenDeviceInState() = 0;
    /** An open succeeded: the channel counts are latched again from the device. */
    virtual void relatchChannelCounts() = 0;
};
} // namespace RezovErizo::Wizard
