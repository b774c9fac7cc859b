/*
 * Wraps the audio property service in typed reads that report failure through empty results or a
 * kept status. Variable-length properties go through readBytes, which asks for the size and then
 * the data; text, device lists, channel counts and rate ranges are decoded from its bytes.
 * deviceWithUid calls the service directly, because its answer has a fixed size.
 */
#include "wizard/audio/devices/property_reads.h"

#include "common/text/strict_utf8.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard::PropertyReads
{
namespace Status = Platform::Audio::Status;

BytesRead readBytes (AudioPropertyService& service, AudioObjectId object, const PropertyAddress& address)
{
    BytesRead result;
    std::uint32_t size = 0;
    result.sizeStatus = service.getPropertyDataSize (object, address, 0, nullptr, size);
    if (result.sizeStatus != Status::ok)
        return result;
    result.reportedSize = size;
    result.bytes.resize (size);
    // count goes in as the buffer size and comes back as the bytes written. With 12 reserved and 8
    // written, 8 are kept; a larger returned count is capped at 12, and a failed read keeps none.
    auto count = size;
    result.readStatus = service.getPropertyData (object, address, 0, nullptr, count, result.bytes.data());
    result.bytes.resize (result.readStatus == Status::ok ? std::min (count, size) : 0);
    return result;
}

std::optional<juce::String> readText (AudioPropertyService& service, AudioObjectId object, Selector selector)
{
    const auto read = readBytes (service, object, { selector });
    if (! read.succeeded())
        return std::nullopt;
    // Text ends at the first zero byte, or at the end of the data when there is none, so padding
    // after the name is not decoded.
    const auto end = std::find (read.bytes.begin(), read.bytes.end(), std::uint8_t (0));
    juce::String text;
    if (decodeStrictUtf8 (read.bytes.data(), std::size_t (end - read.bytes.begin()), text).failed())
        return std::nullopt;
    return text;
}

juce::String deviceName (AudioPropertyService& service, AudioObjectId device)
{
    return readText (service, device, Selector::name).value_or (unknownDeviceName);
}

// Passes the identifier as the qualifier, its length in UTF-8 bytes without the terminator, so
// "abc" sends 3. An answer of a different size than an object id counts as not found.
AudioObjectId deviceWithUid (AudioPropertyService& service, const juce::String& uid)
{
    const PropertyAddress address { Selector::translateUidToDevice };
    AudioObjectId device = Platform::Audio::noObject;
    std::uint32_t size = sizeof (device);
    if (service.getPropertyData (Platform::Audio::systemObject, address, (std::uint32_t) uid.getNumBytesAsUTF8(),
                                 uid.toRawUTF8(), size, &device)
            != Platform::Audio::Status::ok
        || size != sizeof (device))
        return Platform::Audio::noObject;
    return device;
}

// Keeps the raw read beside the ids, so a caller can tell an empty list from a failed one.
DeviceList readDeviceList (AudioPropertyService& service)
{
    DeviceList list;
    list.read = readBytes (service, Platform::Audio::systemObject, { Selector::devices });
    if (list.read.succeeded())
        list.ids = elementsOf<AudioObjectId> (list.read.bytes);
    return list;
}

int countChannels (AudioPropertyService& service, AudioObjectId device, Scope scope)
{
    const auto read = readBytes (service, device, { Selector::streamConfiguration, scope });
    if (! read.succeeded())
        return 0;
    // Summed in 64 bits and capped at the int maximum: counts of 2 and 6 give 8.
    std::int64_t total = 0;
    for (const auto channels : elementsOf<std::uint32_t> (read.bytes))
        total += channels;
    return int (std::min<std::int64_t> (total, std::numeric_limits<int>::max()));
}

RateRanges readRateRanges (AudioPropertyService& service, AudioObjectId device)
{
    RateRanges result;
    result.read = readBytes (service, device, { Selector::availableNominalSampleRates });
    const auto flat = elementsOf<double> (result.read.bytes);
    // Values come as minimum and maximum pairs. The i + 1 bound drops an unpaired last value, so
    // five numbers give at most two ranges.
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2)
        if (std::isfinite (flat[i]) && std::isfinite (flat[i + 1]) && flat[i + 1] > 0)
            result.ranges.emplace_back (flat[i], flat[i + 1]);
    return result;
}
} // namespace RezovErizo::Wizard::PropertyReads
