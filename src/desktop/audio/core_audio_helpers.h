#pragma once

#include "platform/audio/audio_property_service.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <utility>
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

/** One stream of one device scope. channels is 0 when the stream's format cannot be read, the
    other fields 0 when theirs cannot. */
struct StreamInfo
{
    AudioObjectId streamId = 0;
    std::uint32_t channels = 0;
    std::uint32_t terminalType = 0;
    std::uint32_t startingChannel = 0;
};
/** A stream's latency property in frames; -1 when it reports none (now). */
int latencyFrames (AudioObjectId stream);
/** The streams of one scope, in the device's order. */
std::vector<StreamInfo> streamList (AudioObjectId device, Scope scope);
/** Empty when every readable stream of the scope is 32-bit float linear PCM, else why not. */
juce::String checkFloatStreams (AudioObjectId device, Scope scope);
/** Writes a tap's rate and channels; leaves them when the format cannot be read. */
void tapFormat (AudioObjectId tap, double& rate, int& channels);
/** The process object of a process id, 0 when there is none. */
AudioObjectId processObjectForPid (std::int32_t pid);

/** The device's nominal rate with the read's status (rate 0.0 when the read fails). */
struct RateReading
{
    std::int32_t status = 0;
    double rate = 0.0;
};
RateReading readNominalRate (AudioObjectId device);
/** Writes the nominal rate (the change may take effect later); the write's status. */
std::int32_t setNominalRate (AudioObjectId device, double rate);
/** True when one of the device's available rate ranges holds the rate within 0.5 Hz. */
bool supportsNominalRate (AudioObjectId device, double rate);
/** Polls every 10 ms, for up to 2000 ms, until the device reports the rate within 0.5 Hz. */
bool waitForNominalRate (AudioObjectId device, double rate);

/** Sets the rate of the device with that UID when it offers the rate and does not run at it
    already, then waits (at most timeoutMs) until it reports it. True when the device runs at the
    rate at the end; nothing is written for an unknown device, a rate of 0 or one it does not offer. */
bool setDeviceRate (const juce::String& uid, double rate, int timeoutMs = 2000);

/** The IO cycle's size range {minimum, maximum}; {0, 0} when unreadable. */
std::pair<double, double> bufferFrameSizeRange (AudioObjectId device);
/** The IO cycle's size in frames; 0 when unreadable. */
std::uint32_t bufferFrameSize (AudioObjectId device);
std::int32_t setBufferFrameSize (AudioObjectId device, std::uint32_t frames);

/** Whether the layer can list other programs' audio clients and tap their mix. When it cannot and
    error is given, error says why. */
inline constexpr const char* processTapUnsupportedText =
    "Capturing system audio needs a running PipeWire or PulseAudio server. Tessaly Desktop can still process a "
    "hardware input on this computer.";
bool processTapsSupported (juce::String* error = nullptr);

/** A status as text: its four characters between apostrophes and its decimal value in parentheses
    when all four bytes are printable, else the signed decimal alone. */
juce::String statusText (std::int32_t status);

/** One speaker code (0 front left … 17 top back right, -1 unknown) per output channel, from the
    device's preferred layout; empty when the layout cannot be read or does not have channelCount
    channels. */
std::vector<int> speakerCodes (AudioObjectId device, int channelCount);
/** The speaker code of each channel label (rear surround labels move the surround pair to the
    sides); the table the layout's labels are mapped by. */
std::vector<int> speakerCodesForLabels (const std::vector<std::uint32_t>& labels);
/** True when another process (not ownPid) is playing output, to outputDevice when it is not 0. */
bool anotherClientPlaying (std::int32_t ownPid, AudioObjectId outputDevice);
} // namespace velko::vasq::mac
