#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <limits>

namespace RezovErizo::Wizard
{
/** The run state of live microphone localization that its start, its reset and the
    controller's poll share: one per process, like the run itself. Every field is reset
    when a run starts.

    Threads: the message thread only. */
struct LiveLocateRun
{
    // The run's start waits for its loopback start marker.
    bool liveLocalizationActive = false;
    int startMarkerTicks = 0;
    int startMarkerTickBudget = 1; // ticks at 30 per second
    bool startMarkerPhaseDone = false;
    std::function<void()> pendingStart;
    double pingStart = 0.0; // samples
    bool pingStartValid = false;

    // Weak signal: ticks without a new position estimate.
    int weakTicks = 0;
    int weakTickLimit = 60;
    bool weakReported = false;

    // Loopback marker tracking (stream samples).
    bool markerTrackingEnabled = false;
    bool pingArmed = false;
    std::int64_t nextPing = 0;
    std::int64_t pingDeadline = 0;
    std::int64_t pingInterval = 0;
    std::int64_t pingWindow = 0;
    int missCount = 0;
    int missBudget = 1;
    bool missReported = false;
    double markerBaseline = 0.0; // set by the run's start; dropped with the marker

    // Device-clock sync reads.
    bool clockSyncEnabled = false;
    double nextClockDueMs = 0.0;
    double clockIntervalMs = 0.0;
    double fastestReadSeconds = std::numeric_limits<double>::infinity(); // no read yet
    double driftBoundPpm = 0.0;
    double streamRate = 0.0;
    double toleranceSamples = 0.0;
    int referenceEpoch = 0;
    double baseOffset = 0.0;
    bool steppedReported = false;
    bool reopenedReported = false;
    bool silentReported = false;

    /** The process's run. */
    static LiveLocateRun& current()
    {
        static LiveLocateRun run;
        return run;
    }

    /** Forgets the clock-sync run and its once-per-run flags. */
    void resetClockSync()
    {
        clockSyncEnabled = false;
        nextClockDueMs = clockIntervalMs = 0.0;
        fastestReadSeconds = std::numeric_limits<double>::infinity();
        driftBoundPpm = streamRate = toleranceSamples = baseOffset = 0.0;
        referenceEpoch = 0;
        steppedReported = reopenedReported = silentReported = false;
    }
};
} // namespace RezovErizo::Wizard
