#pragma once

#include "platform/audio/audio_property_service.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard::PropertyReads
{
using Platform::Audio::AudioObjectId;
using Platform::Audio::AudioPropertyService;
using Platform::Audio::PropertyAddress;
using Platform::Audio::PropertyStatus;
using Platform::Audio::Scope;
using Platform::Audio::Selector;

/** The name every comparison and log line uses for a device whose name cannot be read. */
inline const char* const unknownDeviceName = "Unknown Device";

/** A variable-length value: its size asked first, then read. A non-zero status fails the step it came
    from; the read may give fewer bytes than the size said (the value shrank in between). */
struct BytesRead
{
    PropertyStatus sizeStatus = Platform::Audio::Status::ok;
    PropertyStatus readStatus = Platform::Audio::Status::ok;
    std::uint32_t reportedSize = 0;    // what the size query said
    std::vector<std::uint8_t> bytes;  // what the read gave; empty when a step failed

    bool succeeded() const { return sizeStatus == Platform::Audio::Status::ok && readStatus == Platform::Audio::Status::ok; }
};

BytesRead readBytes (AudioPropertyService& service, AudioObjectId object, const PropertyAddress& address);

/** The whole elements of T in the bytes (a cut-off tail is left out). */
template <typename T>
std::vector<T> elementsOf (const std::vector<std::uint8_t>& bytes)
{
    std::vector<T> values (bytes.size() / sizeof (T));
    if (! values.empty())
        std::memcpy (values.data(), bytes.data(), values.size() * sizeof (T));
    return values;
}

/** A fixed-size value: it reads only when the status is 0 and exactly sizeof (T) bytes come back (the
    buffer offered is one byte larger, so a value reported too long is seen as well as one too short). */
template <typename T>
std::optional<T> readValue (AudioPropertyService& service, AudioObjectId object, const PropertyAddress& address)
{
    std::array<std::uint8_t, sizeof (T) + 1> buffer {};
    auto count = std::uint32_t (buffer.size());
    if (service.getPropertyData (object, address, 0, nullptr, count, buffer.data()) != Platform::Audio::Status::ok
        || count != sizeof (T))
        return std::nullopt;
    T value;
    std::memcpy (&value, buffer.data(), sizeof (T));
    return value;
}

/** A text property (UTF-8 bytes, ending at the first zero byte); nothing when the read fails or the bytes
    are not strict UTF-8. */
std::optional<juce::String> readText (AudioPropertyService& service, AudioObjectId object, Selector selector);

/** The device's name, or unknownDeviceName when it cannot be read. */
juce::String deviceName (AudioPropertyService& service, AudioObjectId device);

/** The system object's device list, in its order. */
struct DeviceList
{
    BytesRead read;
    std::vector<AudioObjectId> ids;
};
DeviceList readDeviceList (AudioPropertyService& service);

/** The device whose identifier (UID) this is, through the system object's translation;
    noObject when there is none or the translation fails. */
AudioObjectId deviceWithUid (AudioPropertyService& service, const juce::String& uid);

/** The channels of one side: the per-stream counts summed; 0 on any failure. */
int countChannels (AudioPropertyService& service, AudioObjectId device, Scope scope);

/** The offered nominal rates as {minimum, maximum} ranges, in the device's order. Ranges that are not
    finite or lie wholly at or below 0 Hz (a value padded with zeros) are left out. */
struct RateRanges
{
    BytesRead read;
    std::vector<std::pair<double, double>> ranges;
};
RateRanges readRateRanges (AudioPropertyService& service, AudioObjectId device);
} // namespace RezovErizo::Wizard::PropertyReads
