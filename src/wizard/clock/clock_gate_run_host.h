#pragma once

#include "wizard/clock/clock_gate_outcome.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** What the clock gate's run and decision (ClockGateRun) reach of the rest of the wizard: the
    log and the page, the page shown, the session's rate and the pair's shared rates, the rate
    panel's device state and the session-rate state on the page, the device-state telemetry, the
    pair's re-entry and the device record of the wizard state. The page controller implements it.
    Every member is called on the message thread only. */
class ClockGateRunHost
{
public:
    virtual ~ClockGateRunHost() = default;

    virtual void log (int level, int channel, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** The screen the page reported last; 0 before the first. */
    virtual int currentPage() const = 0;
    /** The session's sample rate in Hz; 0 when there is none. */
    virtual int sessionRateHz() const = 0;
    /** The rates both selected devices can run at (the session's alone when one applies). */
    virtual std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown) = 0;
    /** The user text of a failed pair open, with the rate to suggest and whether the system's
        audio settings can fix it. Either out pointer may be null. */
    virtual juce::String describePairOpenFailure (const juce::String& text, int onSampleRateCheck, double* switchRateOut,
                                                  bool* fixInPanelOut) = 0;

    virtual void pushRatePanelDeviceState (const juce::String& state, const juce::String& error) = 0;
    virtual void pushRatePanelDeviceStateFull (const juce::String& state, const juce::String& message, const juce::String& error,
                                               bool refusal, bool fixInPanel, double switchRateHz) = 0;
    /** Tells the page the session-rate state (force: even when it did not change). */
    virtual void pushSessionRateState (bool force) = 0;
    virtual void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                           const juce::var& extra, bool withSides) = 0;
    /** Reopens the pair one message-loop turn later (the rate panel's reacquire or the split
        selection again). */
    virtual void postPairReentry (ClockGateContext context, double rateHz, double secondRateHz) = 0;
    /** Writes the open (or failed) devices into the wizard state's device record. */
    virtual void storeDeviceInfoInState (bool deviceOpen) = 0;
};
} // namespace RezovErizo::Wizard
