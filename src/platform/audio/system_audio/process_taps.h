#pragma once

#include "platform/audio/audio_property_service.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** What a process tap captures: the mix of one output device's stream, without the excluded
    process objects. */
struct TapDescription
{
    std::vector<AudioObjectId> excludedProcesses;
    std::string deviceUid;
    int stream = 0;
    std::string name;
    bool isPrivate = true;
    bool mutedWhenTapped = false; // the tapped stream is silent on the device while the tap is read
    /** The device is the one the default output named when the host chose it (no output of the
        user's choosing): where it is not the user's default, it only stands in for it. */
    bool forTheDefault = false;
};

/** Process taps: a tap object whose tapFormat property tells its rate and channels, and whose UUID
    names it in an aggregate's tap list. Any thread. */
class ProcessTaps
{
public:
    virtual ~ProcessTaps() = default;
    /** Writes the tap's UUID (upper-case 8-4-4-4-12 text) whatever the outcome, and its id on
        success. */
    virtual PropertyStatus createProcessTap (const TapDescription& description, std::string& uuid, AudioObjectId& tap) = 0;
    virtual PropertyStatus destroyProcessTap (AudioObjectId tap) = 0;
    /** The system default output that a live muted tap replaced (a back end that moves the
        default to a tap device of its own); empty when nothing was replaced. */
    virtual std::string previousDefaultSink() const { return {}; }
};
} // namespace RezovErizo::Platform::Audio
