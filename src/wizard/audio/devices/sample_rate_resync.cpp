/*
 * Turns the outcome of a resync reopen into the next state, and answers a log line naming that
 * state and whether the rate sentence is shown.
 */
#include "wizard/audio/devices/sample_rate_resync.h"

namespace RezovErizo::Wizard
{
juce::String SampleRateResync::recordReopen (State before, bool reopenFailed, const juce::String& reason)
{
    // The condition groups as (before != none || reopenFailed): a success after none gives
    // pending, a success after pending gives failed.
    current = before != none || reopenFailed ? failed : pending;
    juce::String line = "Sample rate resync state: ";
    line << (current == pending ? "pending (" : "failed (");
    if (reason.isNotEmpty())
        line << "from " << reason << "; ";
    line << (current == pending ? "rate sentence withheld)" : "rate sentence shown)");
    return line;
}
} // namespace RezovErizo::Wizard
