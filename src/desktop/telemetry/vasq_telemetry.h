#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace velko::vasq::telemetry
{
/** Host telemetry as the controller uses it: the consent flag, its clock, the restart-time queue
    and noteFailure.

    This is the seam the controller takes; reports, the worker and the sender are not built
    here: noteFailure records each failure it is given (kind, detail).
    Message thread only. */
class VasqTelemetry
{
public:
    struct Failure
    {
        juce::String kind;
        juce::String detail;
    };

    void noteFailure (const juce::String& kind, const juce::String& detail);

    bool diagnosticsConsent = false;
    std::function<std::int64_t()> clockMs = [] { return juce::Time::currentTimeMillis(); };
    std::deque<std::int64_t> restartTimes;
    std::function<juce::var()> statusProvider;

    std::vector<Failure> failures; // recorded by noteFailure
};
} // namespace velko::vasq::telemetry
