/*
 * Adds stable identifiers to a JUCE device type by wrapping it and the devices it creates.
 * createDevice looks up the identifier of each side by name and stores both in an
 * IdentifiedDevice, where openDeviceIdentifier later finds them. The lookup itself is the identify
 * function given at construction. The free functions at the end compute identifiers, one by
 * searching the property service's devices, the other by prefixing the name.
 */
#include "platform/audio/identified_juce_device_type.h"

#include "platform/audio/audio_property_service.h"
#include "platform/audio/jack_server.h"

#include <cstring>
#include <vector>

namespace RezovErizo::Platform::Audio
{
namespace
{
/** A device of the inner type and the identifiers its two sides had when it was created. Every call goes
    to the inner device. */
class IdentifiedDevice final : public juce::AudioIODevice
{
public:
    // The base class is initialised while innerIn still owns the device, so its names are read
    // before the move.
    IdentifiedDevice (std::unique_ptr<juce::AudioIODevice> innerIn, juce::String outputIdIn, juce::String inputIdIn)
        : juce::AudioIODevice (innerIn->getName(), innerIn->getTypeName()), inner (std::move (innerIn)),
          outputId (std::move (outputIdIn)), inputId (std::move (inputIdIn))
    {
    }

    juce::StringArray getOutputChannelNames() override { return inner->getOutputChannelNames(); }
    juce::StringArray getInputChannelNames() override { return inner->getInputChannelNames(); }
    std::optional<juce::BigInteger> getDefaultOutputChannels() const override { return inner->getDefaultOutputChannels(); }
    std::optional<juce::BigInteger> getDefaultInputChannels() const override { return inner->getDefaultInputChannels(); }
    juce::Array<double> getAvailableSampleRates() override { return inner->getAvailableSampleRates(); }
    juce::Array<int> getAvailableBufferSizes() override { return inner->getAvailableBufferSizes(); }
    int getDefaultBufferSize() override { return inner->getDefaultBufferSize(); }
    juce::String open (const juce::BigInteger& inputs, const juce::BigInteger& outputs, double rate, int size) override
    {
        return inner->open (inputs, outputs, rate, size);
    }
    void close() override { inner->close(); }
    bool isOpen() override { return inner->isOpen(); }
    void start (juce::AudioIODeviceCallback* callback) override { inner->start (callback); }
    void stop() override { inner->stop(); }
    bool isPlaying() override { return inner->isPlaying(); }
    juce::String getLastError() override { return inner->getLastError(); }
    int getCurrentBufferSizeSamples() override { return inner->getCurrentBufferSizeSamples(); }
    double getCurrentSampleRate() override { return inner->getCurrentSampleRate(); }
    int getCurrentBitDepth() override { return inner->getCurrentBitDepth(); }
    juce::BigInteger getActiveOutputChannels() const override { return inner->getActiveOutputChannels(); }
    juce::BigInteger getActiveInputChannels() const override { return inner->getActiveInputChannels(); }
    int getOutputLatencyInSamples() override { return inner->getOutputLatencyInSamples(); }
    int getInputLatencyInSamples() override { return inner->getInputLatencyInSamples(); }
    juce::AudioWorkgroup getWorkgroup() const override { return inner->getWorkgroup(); }
    int getXRunCount() const noexcept override { return inner->getXRunCount(); }

    juce::AudioIODevice& innerDevice() { return *inner; }
    const juce::String& identifierOf (bool isInput) const { return isInput ? inputId : outputId; }

private:
    const std::unique_ptr<juce::AudioIODevice> inner;
    const juce::String outputId, inputId;
};

std::string utf8Of (const std::vector<std::uint8_t>& bytes) { return { bytes.begin(), bytes.end() }; }

// Asks for the size, then reads into a buffer of that size. A failed call gives an empty vector,
// which callers cannot tell from an empty property.
std::vector<std::uint8_t> readBytes (AudioPropertyService& service, AudioObjectId object, Selector selector)
{
    std::uint32_t size = 0;
    if (service.getPropertyDataSize (object, { selector }, 0, nullptr, size) != Status::ok)
        return {};
    std::vector<std::uint8_t> bytes (size);
    if (service.getPropertyData (object, { selector }, 0, nullptr, size, bytes.data()) != Status::ok)
        return {};
    bytes.resize (size);
    return bytes;
}
} // namespace

IdentifiedJuceDeviceType::IdentifiedJuceDeviceType (std::unique_ptr<juce::AudioIODeviceType> innerIn, Identify identifyIn)
    : IdentifiedDeviceType (innerIn->getTypeName()), inner (std::move (innerIn)), identify (std::move (identifyIn))
{
    // Inner list changes arrive in audioDeviceListChanged, which passes them to this type's own
    // listeners; the destructor unregisters while inner is still alive.
    inner->addListener (this);
}

IdentifiedJuceDeviceType::~IdentifiedJuceDeviceType() { inner->removeListener (this); }

int IdentifiedJuceDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    // The inner type knows its own devices, not their wrappers, so a wrapper is replaced by what
    // it holds. Null or a device of another class fails the cast and is passed on as it came.
    auto* identified = dynamic_cast<IdentifiedDevice*> (device);
    return inner->getIndexOfDevice (identified != nullptr ? &identified->innerDevice() : device, asInput);
}

juce::AudioIODevice* IdentifiedJuceDeviceType::createDevice (const juce::String& outputDeviceName,
                                                             const juce::String& inputDeviceName)
{
    std::unique_ptr<juce::AudioIODevice> device (inner->createDevice (outputDeviceName, inputDeviceName));
    if (device == nullptr)
        return nullptr;
    // Both identifiers are fixed here, so a later rescan does not change those of an existing
    // device. A side without a name gets an empty identifier. The caller owns the wrapper, which
    // owns the inner device.
    return new IdentifiedDevice (std::move (device), getDeviceIdentifier (outputDeviceName, false),
                                 getDeviceIdentifier (inputDeviceName, true));
}

juce::String IdentifiedJuceDeviceType::getDeviceIdentifier (const juce::String& name, bool isInput) const
{
    // A name not listed for the asked direction never reaches identify.
    if (name.isEmpty() || ! inner->getDeviceNames (isInput).contains (name))
        return {};
    return identify (name, isInput);
}

juce::String IdentifiedJuceDeviceType::openDeviceIdentifier (juce::AudioIODevice& device, bool isInput) const
{
    auto* identified = dynamic_cast<IdentifiedDevice*> (&device);
    // Only open wrappers made by createDevice have an answer; a side that was not named at
    // creation yields its empty identifier.
    return identified == nullptr || ! identified->isOpen() ? juce::String() : identified->identifierOf (isInput);
}

juce::String identifierFromPropertyService (const juce::String& name)
{
    const auto service = audioPropertyService();
    // "Card A; Direct" is searched as "Card A"; a name without "; " is searched whole.
    const auto wanted = name.upToFirstOccurrenceOf ("; ", false, false).toStdString();
    const auto idBytes = readBytes (*service, systemObject, Selector::devices);
    // The division drops an incomplete tail, so the copy below stays inside idBytes: with
    // four-byte ids, 10 bytes would give 2 ids and copy 8 bytes.
    std::vector<AudioObjectId> ids (idBytes.size() / sizeof (AudioObjectId));
    if (! ids.empty()) // an empty vector's data() may be null, which memcpy must never get
        std::memcpy (ids.data(), idBytes.data(), ids.size() * sizeof (AudioObjectId));
    // The first exact match decides, so of two devices with equal names the one earlier in the
    // service's list is reported.
    for (const auto id : ids)
        if (utf8Of (readBytes (*service, id, Selector::name)) == wanted)
            return juce::String::fromUTF8 (utf8Of (readBytes (*service, id, Selector::deviceUid)).c_str());
    return {};
}

// "system" becomes "jack:system"; an empty name stays empty instead of becoming a bare prefix.
juce::String jackIdentifier (const juce::String& name) { return name.isEmpty() ? juce::String() : jackIdentifierPrefix + name; }
} // namespace RezovErizo::Platform::Audio
