#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** Whether the page should show its sample-rate sentence after the device manager brought an open stream
    back to the device's nominal rate. The first resync reopen that succeeds withholds the sentence; a
    failed reopen, or a second resync with no other reopen in between, shows it. Any other reopen, and a
    check that finds the rates agreeing, start over.

    Threads: message thread only (the device manager's); nothing is locked. */
class SampleRateResync
{
public:
    enum State : std::int32_t
    {
        none = 0,
        pending = 1, // the page withholds its rate sentence
        failed = 2,  // the page shows it
    };

    /** Two rates count as the same when they are at most this far apart (Hz). */
    static constexpr double toleranceHz = 1.0;

    State state() const noexcept { return current; }

    /** A reopen by anyone, or a check that found nothing to do. */
    void reset() noexcept { current = none; }

    /** Records the outcome of a resync reopen, given the state read before the reopen reset it, and
        answers the state line to log ("Sample rate resync state: ..."). */
    juce::String recordReopen (State before, bool reopenFailed, const juce::String& reason);

private:
    State current = none;
};
} // namespace RezovErizo::Wizard
