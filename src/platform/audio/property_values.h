#pragma once

#include "platform/audio/audio_property_service.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** Property values as the services hand them out: the bytes of a plain value, of an
    array, of a text, of rate or size ranges (pairs of doubles). */
template <typename T>
std::vector<std::uint8_t> bytesOf (const T& value)
{
    std::vector<std::uint8_t> bytes (sizeof (T));
    std::memcpy (bytes.data(), &value, sizeof (T));
    return bytes;
}

template <typename T>
std::vector<std::uint8_t> bytesOfArray (const std::vector<T>& values)
{
    std::vector<std::uint8_t> bytes (values.size() * sizeof (T));
    if (! values.empty())
        std::memcpy (bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<std::uint8_t> bytesOfText (const std::string& text);
std::vector<std::uint8_t> bytesOfRanges (const std::vector<std::pair<double, double>>& ranges);

/** A device as the system object lists it. */
struct ListedDevice
{
    AudioObjectId id = noObject;
    std::string uid;
    bool defaultInput = false;  // the first such device is the default input
    bool defaultOutput = false; // and output (also the system output)
};

/** The system object's values over the listed devices, in their order: the device list,
    the defaults, the service-restart counter and the translation of a UID (the
    qualifier's bytes) into a device. Any other selector sets `status` to
    Status::unknownProperty and gives nothing. */
std::vector<std::uint8_t> systemObjectValue (const std::vector<ListedDevice>& devices, const PropertyAddress& address,
                                             std::uint32_t qualifierSize, const void* qualifier, PropertyStatus& status);
} // namespace RezovErizo::Platform::Audio
