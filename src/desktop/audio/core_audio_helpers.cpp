#include "desktop/audio/core_audio_helpers.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace velko::vasq::mac
{
namespace Audio = RezovErizo::Platform::Audio;

namespace
{
std::vector<std::uint8_t> readBytes (AudioObjectId object, const Audio::PropertyAddress& address,
                                     const juce::String& qualifier = {})
{
    const auto service = Audio::audioPropertyService();
    if (service == nullptr)
        return {};
    const auto* q = qualifier.toRawUTF8();
    const auto qSize = (std::uint32_t) qualifier.getNumBytesAsUTF8();
    std::uint32_t size = 0;
    if (service->getPropertyDataSize (object, address, qSize, qSize > 0 ? q : nullptr, size) != Audio::Status::ok
        || size == 0 || size > (1u << 20))
        return {};
    std::vector<std::uint8_t> bytes (size);
    if (service->getPropertyData (object, address, qSize, qSize > 0 ? q : nullptr, size, bytes.data()) != Audio::Status::ok)
        return {};
    bytes.resize (std::min<std::size_t> (size, bytes.size()));
    return bytes;
}

template <typename T>
bool readValue (AudioObjectId object, const Audio::PropertyAddress& address, T& out)
{
    const auto bytes = readBytes (object, address);
    if (bytes.size() != sizeof (T))
        return false;
    std::memcpy (&out, bytes.data(), sizeof (T));
    return true;
}
} // namespace

bool isPrivateAggregate (const juce::String& uid) { return uid.startsWith (aggregateUidPrefix); }

std::vector<AudioObjectId> propertyIdList (AudioObjectId object, Selector selector, Scope scope)
{
    const auto bytes = readBytes (object, { selector, scope });
    std::vector<AudioObjectId> ids (bytes.size() / sizeof (AudioObjectId));
    if (! ids.empty())
        std::memcpy (ids.data(), bytes.data(), ids.size() * sizeof (AudioObjectId));
    return ids;
}

juce::String stringProperty (AudioObjectId object, Selector selector)
{
    const auto bytes = readBytes (object, { selector });
    return juce::String::fromUTF8 ((const char*) bytes.data(), (int) bytes.size());
}

AudioObjectId objectProperty (AudioObjectId object, Selector selector)
{
    AudioObjectId id = Audio::noObject;
    return readValue (object, { selector }, id) ? id : Audio::noObject;
}

AudioObjectId deviceIdForUid (const juce::String& uid)
{
    if (uid.isEmpty())
        return Audio::noObject;
    for (const auto id : allDevices())
        if (stringProperty (id, Selector::deviceUid) == uid)
            return id;
    return Audio::noObject;
}

std::vector<AudioObjectId> allDevices() { return propertyIdList (Audio::systemObject, Selector::devices); }
AudioObjectId defaultOutputDevice() { return objectProperty (Audio::systemObject, Selector::defaultOutputDevice); }
AudioObjectId defaultInputDevice() { return objectProperty (Audio::systemObject, Selector::defaultInputDevice); }

int channelCount (AudioObjectId device, Scope scope)
{
    const auto bytes = readBytes (device, { Selector::streamConfiguration, scope });
    std::int64_t total = 0;
    for (std::size_t at = 0; at + sizeof (std::uint32_t) <= bytes.size(); at += sizeof (std::uint32_t))
    {
        std::uint32_t channels = 0;
        std::memcpy (&channels, bytes.data() + at, sizeof channels);
        total += channels;
    }
    return (int) std::min<std::int64_t> (total, 1 << 16);
}

double nominalRate (AudioObjectId device)
{
    double rate = 0.0;
    return readValue (device, { Selector::nominalSampleRate }, rate) && std::isfinite (rate) ? rate : 0.0;
}

bool setDeviceRate (const juce::String& uid, double rate, int timeoutMs)
{
    const auto service = Audio::audioPropertyService();
    const auto id = deviceIdForUid (uid);
    if (service == nullptr || id == Audio::noObject || ! (rate > 0.0))
        return false;
    if (std::abs (nominalRate (id) - rate) <= 0.5)
        return true;
    if (service->setPropertyData (id, { Selector::nominalSampleRate }, sizeof rate, &rate) != Audio::Status::ok)
        return false;
    // The device takes the rate in its own time: wait until it reports it.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) std::max (timeoutMs, 0);
    for (;;)
    {
        if (std::abs (nominalRate (id) - rate) <= 0.5)
            return true;
        if ((juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

bool processTapsSupported()
{
    std::uint32_t supported = 0;
    return readValue (Audio::systemObject, { Selector::processTapSupport }, supported) && supported != 0;
}

bool anotherClientPlaying (std::int32_t ownPid, AudioObjectId outputDevice)
{
    if (! processTapsSupported())
        return false;
    for (const auto process : propertyIdList (Audio::systemObject, Selector::processObjects))
    {
        std::int32_t pid = 0;
        std::uint32_t running = 0;
        if (! readValue (process, { Selector::processId }, pid) || pid == ownPid)
            continue;
        if (! readValue (process, { Selector::processIsRunningOutput }, running) || running == 0)
            continue;
        if (outputDevice != Audio::noObject)
        {
            const auto devices = propertyIdList (process, Selector::processOutputDevices, Scope::output);
            if (std::find (devices.begin(), devices.end(), outputDevice) == devices.end())
                continue;
        }
        return true;
    }
    return false;
}
} // namespace velko::vasq::mac
