#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** What the session rate's state and information (SessionRateInfo) reach of the rest of the
    wizard: the page and the log, the session's rate, the lost-device reopen's verdict, the timing
    reference and the Left reference's state, the clock gate's page state and its report of a failed
    rate resync, the rates both devices share and the poll timer. The page controller implements it. Every member is
    called on the message thread only. */
class SessionRateInfoHost
{
public:
    virtual ~SessionRateInfoHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** The screen the page reported last; 0 before the first. */
    virtual int currentPage() const = 0;
    /** The session's sample rate in Hz; 0 when there is none. */
    virtual int sessionRateHz() const = 0;

    /** The loss needs the user's reopen (ASIO, or a silent reopen whose stream never delivered). */
    virtual bool reopenNeedsUser() const = 0;
    /** The session's timing reference and its mode; false without one. */
    virtual bool readTimingReference (double& value, juce::String& mode) const = 0;
    /** The pair's start offset can be measured now. */
    virtual bool canMeasureStartOffset() const = 0;
    /** The Left timing reference's state, as the session-rate state carries it. */
    virtual juce::var leftTimingReferenceState() const = 0;

    /** Publishes the clock gate's state of the current pair ("pass" or "none" from its stored
        verdict) and runs the gate again when no verdict passes on Sample Rate Check. */
    virtual void refreshClockGateVerdict() = 0;
    /** A resync reopen that failed on Sample Rate Check, reported as the clock gate reports its
        own: telemetry, the clock state cleared, the device held for the sound settings and the
        failure's text on the page. */
    virtual void reportResyncOpenFailure (const juce::String& error) = 0;
    /** The rates both selected devices can run at (the session's alone when one applies). */
    virtual std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown) = 0;

    /** Starts the poll timer at the rate poll's period unless it runs already. */
    virtual void keepRatePollRunning() = 0;
};
} // namespace RezovErizo::Wizard
