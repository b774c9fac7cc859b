#pragma once

// Waiting for a JACK server's "system" client to be listed by JUCE's JACK device type.

#include "support/message_thread.h"
#include "support/wait_until.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace RezovErizo::Testing
{
/** True once the type lists "system" as an input and an output device. The server's "system"
    client can be refused for a moment while another test's server comes or goes, so it asks
    again (rescanning on the message thread) until the default deadline. */
inline bool waitForJackSystemDevice (juce::AudioIODeviceType& type)
{
    return waitUntil ([&] {
        bool listed = false;
        runOnMessageThread ([&] {
            type.scanForDevices();
            listed = type.getDeviceNames (true).contains ("system") && type.getDeviceNames (false).contains ("system");
        });
        return listed;
    });
}
} // namespace RezovErizo::Testing
