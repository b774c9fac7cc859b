#pragma once

#include "wizard/audio/devices/device_properties.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Wizard
{
/** What the microphone sensitivity test (SensitivityTest) reaches of the rest of the wizard: the
    log and the page, the test tone, the poll, the one-second step, whether the devices are a pair,
    the service's SPL-anchor flag and the operating system's input level. The page controller
    implements it (microphone_input_hooks.cpp). Every member is called on the message thread only. */
class SensitivityTestHost
{
public:
    virtual ~SensitivityTestHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    /** Full-band pink noise on the loudspeaker at the headroom's gain (the identify tone). */
    virtual void startTone (int channel) = 0;
    /** The playing noise moves to the loudspeaker at once. */
    virtual void moveTone (int channel) = 0;
    /** The noise stops and leaves the playback mixer. */
    virtual void releaseTone() = 0;

    /** The poll runs (a running poll only restarts its count). */
    virtual void keepPolling() = 0;
    virtual void stopPollingIfIdle() = 0;
    /** Runs step once, delayMs later on the message thread, unless the wizard's page is gone first. */
    virtual void afterDelay (int delayMs, std::function<void()> step) = 0;

    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool twoDevicePair() const = 0;
    /** The service lets the session anchor its SPL on the OS input level. */
    virtual bool splAnchorAllowed() const = 0;
    virtual OsInputLevel readOsInputLevel (const juce::String& inputName, int channel, bool knownAggregate) = 0;
};
} // namespace RezovErizo::Wizard
