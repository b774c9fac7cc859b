#pragma once

#include "wizard/audio/capture/measurement_event_ring.h"

#include <optional>

namespace RezovErizo::Wizard
{
/** What the measurement processor and its completion handler need of the device layer:
    the open device's rate, shape and xrun count, and the input monitor that meters the
    microphone while a capture records.

    Threads: the first three on the message thread; the input-monitor calls on the audio
    thread, so they allocate nothing and take no lock. */
class IMeasurementDeviceLayer
{
public:
    virtual ~IMeasurementDeviceLayer() = default;

    /** The open device's current rate, 0 with none. */
    virtual double getCurrentSampleRate() const = 0;

    /** True for a device pair or an aggregate device. */
    virtual bool isCurrentDeviceAggregate() const = 0;

    /** The current device's xrun count (its output device in a pair); none without a device. */
    virtual std::optional<int> currentDeviceXRunCount() const = 0;

    /** True when the input monitor callback exists, which takes the block levels. */
    virtual bool hasInputMonitor() const noexcept = 0;

    /** Onto the input monitor's level ring; dropped when that ring is full. */
    virtual void pushInputLevel (const MeasurementEvent& level) noexcept = 0;

    /** Into the input spectrum analyser, when there is one. */
    virtual void pushSpectrumBlock (const float* samples, int numSamples) noexcept = 0;
};
} // namespace RezovErizo::Wizard
