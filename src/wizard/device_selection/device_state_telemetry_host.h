#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the device-state telemetry (DeviceStateTelemetry) reads of the rest of the wizard for
    the snapshots it sends: the page, the streaming upload's measurement, what the capture flow
    and live localization are doing, and the session's rate. The page controller implements it.
    Every member is called on the message thread only. */
class DeviceStateTelemetryHost
{
public:
    virtual ~DeviceStateTelemetryHost() = default;

    /** The screen the page reported last; 0 before the first. */
    virtual int currentPage() const = 0;
    /** The streaming upload's measurement id; empty without one. */
    virtual juce::String measurementId() const = 0;

    /** What the wizard is doing with the stream now. */
    struct Activity
    {
        bool listening = false;      // a listening position's capture runs
        bool geoRowInFlight = false; // a nearfield row's capture runs
        int positions = 0;           // listening positions recorded
        int geoRecordings = 0;       // nearfield captures recorded
        bool liveLocateRunning = false;
    };
    virtual Activity activity() const = 0;
    /** The session's sample rate in Hz (a resume's stored rate, else the latched one); 0: none. */
    virtual int sessionRateHz() const = 0;
    /** "resume" or "fork" while one is in force, else empty. */
    virtual juce::String resumeMode() const = 0;
};
} // namespace RezovErizo::Wizard
