#pragma once

#include "platform/audio/audio_property_service.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace velko::vasq::mac
{
/** The controller's reads and writes of the machine's audio objects, over the process's device
    property layer (the simulated world's in tests, the machine's otherwise). Plain functions,
    any thread; a failed read gives the empty answer (0, empty text, empty list). */
using AudioObjectId = RezovErizo::Platform::Audio::AudioObjectId;
using Selector = RezovErizo::Platform::Audio::Selector;
using Scope = RezovErizo::Platform::Audio::Scope;

/** The UIDs of the host's own private aggregate devices start with this; they are never listed. */
inline constexpr const char* aggregateUidPrefix = "com.rezoverizo.vasq.aggregate.";
bool isPrivateAggregate (const juce::String& uid);

std::vector<AudioObjectId> propertyIdList (AudioObjectId object, Selector selector, Scope scope = Scope::global);
juce::String stringProperty (AudioObjectId object, Selector selector);
AudioObjectId objectProperty (AudioObjectId object, Selector selector);

/** The device with that UID, 0 when none. */
AudioObjectId deviceIdForUid (const juce::String& uid);
std::vector<AudioObjectId> allDevices();
AudioObjectId defaultOutputDevice();
AudioObjectId defaultInputDevice();
/** Channels of one scope: the sum over its streams; 0 when the configuration cannot be read. */
int channelCount (AudioObjectId device, Scope scope);
/** The device's nominal rate; 0 when it cannot be read. */
double nominalRate (AudioObjectId device);

/** Sets the device's nominal rate and waits (at most timeoutMs) until it reports the rate within
    0.5 Hz; true when it does. */
bool setDeviceRate (const juce::String& uid, double rate, int timeoutMs = 2000);

/** Whether the layer can list other programs' audio clients and tap their mix (the capability
    that "macOS 14.4 or later" stands for). */
bool processTapsSupported();
/** True when another process (not ownPid) is playing output, to outputDevice when it is not 0. */
bool anotherClientPlaying (std::int32_t ownPid, AudioObjectId outputDevice);
} // namespace velko::vasq::mac
