#pragma once

#include <juce_core/juce_core.h>

#include <cmath>

namespace RezovErizo
{
/** Keeps a download's progress pushes few: a known share is pushed when it moved by
    1.5 % or 90 ms passed since the last push, an unknown one at most every 120 ms.
    The first known share is always pushed. One per download, on its thread. */
class DownloadProgressThrottle
{
public:
    static constexpr juce::uint32 determinateIntervalMs = 90;
    static constexpr juce::uint32 indeterminateIntervalMs = 120;
    static constexpr double determinateStep = 0.015;

    /** nowMs: juce::Time::getMillisecondCounter(), which wraps; true when the push is due
        (and then counts as made). */
    bool shouldPost (double progress, bool indeterminate, juce::uint32 nowMs) noexcept
    {
        const juce::uint32 elapsed = nowMs - lastPostMs;
        const bool due = indeterminate ? elapsed >= indeterminateIntervalMs
                                       : std::abs (progress - lastProgress) >= determinateStep || elapsed >= determinateIntervalMs;
        if (due)
        {
            lastPostMs = nowMs;
            lastProgress = progress;
        }
        return due;
    }

private:
    juce::uint32 lastPostMs = 0;
    double lastProgress = -1.0;
};
} // namespace RezovErizo
