#pragma once

#include "platform/audio/audio_property_service.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** Stateless queries of the audio devices' properties that the device manager and its neighbours make by
    device name and identifier (UID). Each asks the process's property service (the simulated world's when
    one is installed, else ALSA's) afresh; an empty UID argument means: match by name. They never throw:
    a failure reads as 0, false, -1, Undetermined or a not-readable level, as each says. Any thread (the
    message thread in practice); no state and no locks of their own. */

/** Another process holding a device in exclusive (hog) mode. */
struct HogModeOwner
{
    std::int32_t pid = -1;  // -1: none
    juce::String memberName;  // the held member of an aggregate; empty otherwise
};

enum class RateSupport
{
    Undetermined = 0,
    Unsupported = 1,
    Supported = 2,
};

/** One capture volume element as read. */
struct VolumeElementReading
{
    bool hasVolume = false;
    bool dbReadable = false;
    double db = 0.0;
    bool rangeReadable = false;
    double minDb = 0.0;
    double maxDb = 0.0;
    bool muteReadable = false;
    bool muted = false;
};

/** The facts gathered for one input channel's OS input level. The readings are filled only when exactly
    one device matched. */
struct OsInputLevelProbe
{
    bool isAggregate = false;
    bool deviceListReadable = false;
    std::int32_t matchCount = 0;
    std::uint32_t channelElement = 1;  // channel index + 1 (1 for an index of 0 or less)
    VolumeElementReading channelReading;
    VolumeElementReading mainReading;  // element 0
};

/** The operating system's input gain for one channel. */
struct OsInputLevel
{
    bool readable = false;
    juce::String reason;  // empty when readable, else "aggregate", "error", "no_endpoint", "ambiguous", "no_db"
    juce::String platform;  // "linux"
    juce::String api;       // the audio system: "alsa", "jack" or "simulated"
    juce::String element;   // "element<n>", "element0", "none", or empty when not readable
    juce::String gainStage; // "device", "none", or empty when not readable
    std::int32_t channel = -1;
    double db = 0.0;
    double minDb = 0.0;
    double maxDb = 0.0;
    double headroomDb = 0.0;
    bool muted = false;
};

/** A software device the wizard must not offer for measurement, by name: the first listed device of
    exactly that name decides when its transport reads as virtual; otherwise the name's own words do. */
bool isVirtualDeviceName (const juce::String& name);

/** isVirtualDeviceName of the current name of the device with that UID, else of the given name. */
bool isVirtualDevice (const juce::String& name, const juce::String& uid);

/** The first device whose UID equals uid exactly, or (without a UID) whose trimmed name equals the name
    or the name without its instance suffix, ignoring case; 0 for none. The optional outputs tell whether
    the device list could be read and gather every match in list order. */
Platform::Audio::AudioObjectId findCoreAudioDeviceId (const juce::String& uid, const juce::String& name,
                                                      bool* deviceListReadable = nullptr, int* matchCount = nullptr,
                                                      juce::Array<Platform::Audio::AudioObjectId>* matches = nullptr);

bool isAggregateDevice (const juce::String& name, const juce::String& uid);

/** The configured members of an aggregate that are not active now; 0 for anything else. */
int countMissingAggregateMembers (const juce::String& name, const juce::String& uid);

/** Another process holding the device (or a member of the aggregate) in hog mode. With several matching
    devices that have channels on the side, an owner is answered only when anyMatchSuffices or when every
    one of them is held. */
HogModeOwner findHogModeOwner (const juce::String& name, bool isInputSide, bool anyMatchSuffices,
                               const juce::String& uid);

/** Whether one of the device's offered rate ranges holds the rate (0.1 Hz tolerance on both ends). */
RateSupport nominalRateSupport (const juce::String& name, const juce::String& uid, double rate);

/** The device's nominal rate in Hz; 0 when not found or not readable. */
double queryNominalSampleRate (const juce::String& name, WizardDebugLogger* logger, const juce::String& uid);

/** One capture volume element of a device (element 0 the main control, n channel n). */
VolumeElementReading readVolumeElement (Platform::Audio::AudioObjectId device, std::uint32_t element);

/** The OS input level of the probe, in the audio system named by api (osInputLevelApi). */
OsInputLevel buildOsInputLevel (const OsInputLevelProbe& probe, const juce::String& api);

/** The audio system's word in OS input levels: the preferred device type's name in lower case. */
juce::String osInputLevelApi();

/** Digits of base 10 or 16 (with an optional "0x"/"0X" in base 16) into a value below 2^32; false for an
    empty text, any other character or overflow, and out is written only on success. */
bool parseUint32 (const juce::String& text, int base, std::uint32_t& out);
} // namespace RezovErizo::Wizard
