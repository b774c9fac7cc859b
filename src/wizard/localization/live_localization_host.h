#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
class LoopbackController;
class LocalizationController;

/** What live localization (LiveLocalization) reaches of the rest of the wizard: the page, the
    log, the device-state telemetry, the poll, the nearfield rows' arrivals, the sweep level,
    the geometry test sweep, and the session's loopback engine and live localizer, which the
    page controller owns and may not have. The page controller implements it. Every member is
    called on the message thread only. */
class LiveLocalizationHost
{
public:
    virtual ~LiveLocalizationHost() = default;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** Raises the event without an argument. */
    virtual void pushToPage (const juce::String& event) = 0;
    virtual void log (int level, const juce::String& message) = 0;
    virtual void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                           const juce::var& extra, bool withSides) = 0;
    /** The poll runs (again) at its 33 ms interval. */
    virtual void startPoll() = 0;
    /** A running geometry test sweep ends, the page told. */
    virtual void endGeoTestSweep (const juce::String& reason) = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool isTwoDevicePair() const = 0;
    /** The session's nearfield rows' arrivals objects, oldest first. */
    virtual const juce::Array<juce::var>& geoArrivals() const = 0;
    /** The sweep level, linear. */
    virtual float headroomGain() const = 0;
    /** Null while the controller has none. */
    virtual LoopbackController* loopback() = 0;
    /** The output position a loopback marker is armed at now: on a pair the clock map is
        fitted first, so a marker armed at it still lies ahead of what is already played. */
    virtual std::int64_t loopbackArmingPosition() = 0;
    virtual LocalizationController* localizer() = 0;
};
} // namespace RezovErizo::Wizard
