#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace RezovErizo::Wizard
{
/** What the device selection (DeviceSelection) reaches of the rest of the wizard: the log and the
    page, the page shown, the session's rate, the desktop host's hold and its gate before an open, a
    resume or fork in progress, the speaker groups a device change clears, the clock gate (its state
    on the page, the rate it wants, its check of a split pair), the pair's re-entry and failure
    texts, and the device-state telemetry. The page controller implements it. Every member is called
    on the message thread only. */
class DeviceSelectionHost
{
public:
    virtual ~DeviceSelectionHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** The screen the page reported last; 0 before the first. */
    virtual int currentPage() const = 0;
    /** The session's sample rate in Hz; 0 when there is none. */
    virtual int sessionRateHz() const = 0;

    /** The measurement flow's hold of the desktop host waits for its answer. */
    virtual bool desktopHostHoldPending() const = 0;
    /** The desktop host's gate before an open of the selection: exactly one of proceed or refused
        runs, now or later, or neither when a newer open overtook this one. */
    virtual void beginSelectionGate (std::function<void()> proceed, std::function<void (const juce::String& message)> refused) = 0;

    /** A resume or fork of a stored measurement is in progress. */
    virtual bool resumeOrForkActive() const = 0;
    /** The speaker table's enabled rows and the speaker groups are cleared (and the page told). */
    virtual void resetSpeakerGroups() = 0;

    /** Tells the page the clock gate's state. */
    virtual void pushClockGateState (const juce::String& state) = 0;
    /** The rate the clock gate wants the pair at. */
    virtual void setClockGateWantedRate (double rateHz) = 0;
    /** Starts the pair's clock check for the device selection; the split selection's result waits in
        the clock gate until its verdict. */
    virtual void runClockGateHolding (const juce::var& splitResult) = 0;
    /** Selects the remembered split pair again at rateHz one message-loop turn later. */
    virtual void postPairReentry (double rateHz) = 0;
    /** The rates both selected devices can run at (the session's alone when one applies). */
    virtual std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown) = 0;
    /** The user text of a failed pair open, with the rate to suggest and whether the system's
        audio settings can fix it. Either out pointer may be null. */
    virtual juce::String describePairOpenFailure (const juce::String& text, int onSampleRateCheck, double* switchRateOut,
                                                  bool* fixInPanelOut) = 0;

    virtual void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                           const juce::var& extra, bool withSides) = 0;
};
} // namespace RezovErizo::Wizard
