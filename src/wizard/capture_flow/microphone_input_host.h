#pragma once

#include "wizard/audio/devices/device_properties.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the microphone page (MicrophoneInput) reaches of the rest of the wizard: the log and the
    page, the device layer's input metering with the spectrum analyser, the poll, the test signals'
    level, the session metadata, whether the devices are a pair, the service's SPL-anchor flag and
    the operating system's input level. The page controller implements it
    (microphone_input_hooks.cpp). Every member is called on the message thread only. */
class MicrophoneInputHost
{
public:
    virtual ~MicrophoneInputHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    /** The device layer meters the channel (stopping a running monitoring first) and feeds the
        spectrum analyser, restarted at the device rate; the page's spectrum starts empty. */
    virtual void startInputMetering (int channel) = 0;
    /** The rate the spectrum is analysed at: the analyser's, else the device's; 0 when none. */
    virtual double spectrumRateHz() const = 0;
    /** The metering and the analyser stop (the analyser is taken out of the device layer first). */
    virtual void stopInputMetering() = 0;
    /** The running metering moves to the channel. */
    virtual void setMeteredChannel (int channel) = 0;
    /** The poll runs (a running poll only restarts its count). */
    virtual void keepPolling() = 0;
    virtual void stopPollingIfIdle() = 0;

    /** The level the identify tone and the cue beep play at (0..1). */
    virtual void setTestToneLevel (float level) = 0;
    /** The measurement sweeps' output gain (linear). */
    virtual void setSweepOutputGain (float gain) = 0;
    virtual void rewriteSessionMetadata (double headroomDb) = 0;

    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool twoDevicePair() const = 0;
    /** The service lets the session anchor its SPL on the OS input level. */
    virtual bool splAnchorAllowed() const = 0;
    virtual OsInputLevel readOsInputLevel (const juce::String& inputName, int channel, bool knownAggregate) = 0;
};
} // namespace RezovErizo::Wizard
