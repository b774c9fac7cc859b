/*
 * Lists the machine's audio devices through the property service and turns each object id into a
 * DeviceInfo record. mergedRecords does the work for both enumerations: it reads the id list,
 * builds the records, drops virtual and unusable ones and joins those with the same name.
 * enumerateDevices then keeps the devices with both sides, while enumerateDevicesOfEitherSide
 * returns the merged list as it is. A record's identifier is the decimal object id, which
 * getDeviceInfo and isDeviceAlive parse back to reach the device again.
 */
#include "wizard/audio/devices/device_enumerator.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/device_type_factory.h"
#include "wizard/audio/devices/device_properties.h"
#include "wizard/audio/devices/property_reads.h"

#include <algorithm>
#include <array>
#include <limits>

namespace RezovErizo::Wizard
{
namespace Audio = Platform::Audio;
using Audio::AudioObjectId;
using Audio::Scope;
using Audio::Selector;
using DeviceInfo = DeviceEnumerator::DeviceInfo;

namespace
{
// Two lists serve two cases: these six are offered when the device's rate ranges cannot be sized,
// and they are the candidates tested against a continuous range. The shorter fallback list below
// is for ranges that yield no rate.
constexpr std::array<double, 6> standardRates { 44100, 48000, 88200, 96000, 176400, 192000 };
const juce::Array<double> fallbackRates { 44100.0, 48000.0, 96000.0 };
constexpr std::array<int, 7> standardBufferSizes { 64, 128, 256, 512, 1024, 2048, 4096 };
const juce::Array<int> fallbackBufferSizes { 128, 256, 512, 1024 };

/** The object id of a decimal text: its leading digits; 0 (no device) when there are none or they
    overflow an id. */
AudioObjectId objectIdOfText (const juce::String& text)
{
    // Wider than an object id, and compared after each digit, so an overlong number is caught
    // before this value itself can wrap. "73x" gives 73; "x73" and "-5" have no leading digits and
    // give 0.
    std::uint64_t value = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty() && *p >= '0' && *p <= '9'; ++p)
    {
        value = value * 10 + std::uint64_t (*p - '0');
        if (value > std::numeric_limits<AudioObjectId>::max())
            return Audio::noObject;
    }
    return AudioObjectId (value);
}

// A device reports either single rates or spans. A span of 44100 to 96000 becomes 44100, 48000,
// 88200 and 96000.
juce::Array<double> offeredRates (Audio::AudioPropertyService& service, AudioObjectId device)
{
    const auto offered = PropertyReads::readRateRanges (service, device);
    if (offered.read.sizeStatus != Audio::Status::ok)
        return { standardRates.data(), int (standardRates.size()) };
    juce::Array<double> rates;
    for (const auto& [minimum, maximum] : offered.ranges)
    {
        // Equal ends mean one exact rate, which is kept even if it is not a standard one, such as
        // 32000.
        if (minimum == maximum)
        {
            rates.add (minimum);
            continue;
        }
        for (const auto rate : standardRates)
            if (minimum <= rate && rate <= maximum)
                rates.addIfNotAlreadyThere (rate);
    }
    // Reached with no rates when the ranges came back empty or a span holds no standard rate, for
    // example 50000 to 60000.
    return rates.isEmpty() ? fallbackRates : rates;
}

// The property is a pair of doubles, minimum then maximum. A range of 100 to 1000 yields 128, 256
// and 512. An unreadable range, or one without a standard size in it, yields the fallback sizes.
juce::Array<int> offeredBufferSizes (Audio::AudioPropertyService& service, AudioObjectId device)
{
    using Range = std::array<double, 2>;
    const auto range = PropertyReads::readValue<Range> (service, device, { Selector::bufferFrameSizeRange });
    juce::Array<int> sizes;
    if (range.has_value())
        for (const auto size : standardBufferSizes)
            if ((*range)[0] <= size && size <= (*range)[1])
                sizes.add (size);
    return sizes.isEmpty() ? fallbackBufferSizes : sizes;
}

// A property that cannot be read counts as not alive.
bool readsAlive (Audio::AudioPropertyService& service, AudioObjectId device)
{
    return PropertyReads::readValue<std::uint32_t> (service, device, { Selector::deviceIsAlive }).value_or (0) != 0;
}
} // namespace

// isValid is set whatever the reads answered; it says that the record was filled, not that the
// device is present, which isAlive tells. isDefault is left to mergedRecords, which knows the
// system's default devices.
DeviceInfo buildDeviceInfo (AudioObjectId device, const juce::String& typeName)
{
    const auto held = Audio::audioPropertyService();
    auto& service = *held;
    DeviceInfo info;
    info.name = PropertyReads::deviceName (service, device);
    info.identifier = juce::String (device);
    info.displayName = info.name;
    info.fullName = info.name;
    info.inputChannels = PropertyReads::countChannels (service, device, Scope::input);
    info.outputChannels = PropertyReads::countChannels (service, device, Scope::output);
    info.sampleRates = offeredRates (service, device);
    info.bufferSizes = offeredBufferSizes (service, device);
    info.isAlive = readsAlive (service, device);
    info.isValid = true;
    info.typeName = typeName;
    return info;
}

std::unique_ptr<DeviceEnumerator> DeviceEnumerator::createForPlatform (WizardDebugLogger* logger)
{
    if (logger != nullptr)
        logger->log (WizardDebugLogger::info, WizardDebugLogger::device, "Creating MacDeviceEnumerator for macOS");
    return std::make_unique<PropertyServiceDeviceEnumerator> (logger);
}

PropertyServiceDeviceEnumerator::PropertyServiceDeviceEnumerator (WizardDebugLogger* loggerIn) : logger (loggerIn)
{
    log (WizardDebugLogger::info, WizardDebugLogger::device, "MacDeviceEnumerator created - using CoreAudio APIs");
}

// The logger may be null, in which case the text is dropped; the methods here can log without
// checking.
void PropertyServiceDeviceEnumerator::log (int level, int channel, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, channel, text);
}

// One-sided records are removed after the merge, not before. A device that appears as an
// input-only and an output-only record of the same name becomes one two-sided record first and so
// stays.
juce::Array<DeviceInfo> PropertyServiceDeviceEnumerator::enumerateDevices()
{
    constexpr int info = WizardDebugLogger::info;
    constexpr int deviceChannel = WizardDebugLogger::device;
    log (info, deviceChannel, "=== PLATFORM-SPECIFIC DEVICE ENUMERATION (macOS) ===");
    juce::Array<DeviceInfo> merged;
    if (! mergedRecords (merged))
        return {};
    // One-sided devices go; a missing count (-1) does not remove a record.
    for (int i = merged.size(); --i >= 0;)
    {
        // Walking backwards keeps the indexes still to visit valid when a record is removed. The
        // reference points into the array, so the name is logged before the removal.
        const auto& record = merged.getReference (i);
        if (record.inputChannels == 0)
            log (info, deviceChannel, "Skipped output-only device (no inputs): " + record.name);
        else if (record.outputChannels == 0)
            log (info, deviceChannel, "Skipped input-only device (no outputs): " + record.name);
        else
            continue;
        merged.remove (i);
    }
    log (info, deviceChannel, "=== ENUMERATION COMPLETE: " + juce::String (merged.size()) + " devices (after merge) ===");
    return merged;
}

juce::Array<DeviceInfo> PropertyServiceDeviceEnumerator::enumerateDevicesOfEitherSide()
{
    juce::Array<DeviceInfo> merged;
    return mergedRecords (merged) ? merged : juce::Array<DeviceInfo>();
}

// Returns false, with merged untouched, when the list cannot be read or is empty. True can still
// come with an empty list, when no device passes the filters.
bool PropertyServiceDeviceEnumerator::mergedRecords (juce::Array<DeviceInfo>& merged) const
{
    constexpr int info = WizardDebugLogger::info, error = WizardDebugLogger::error;
    constexpr int deviceChannel = WizardDebugLogger::device, errorChannel = WizardDebugLogger::gen;

    const auto service = Audio::audioPropertyService();
    const auto list = PropertyReads::readDeviceList (*service);
    if (list.read.sizeStatus != Audio::Status::ok)
    {
        log (error, errorChannel, "Failed to get CoreAudio device list size: " + juce::String (list.read.sizeStatus));
        return false;
    }
    // Derived from the byte size the service reported; the ids themselves are used only after the
    // read status has been checked below.
    const auto idCount = list.read.reportedSize / sizeof (AudioObjectId);
    log (info, deviceChannel, "Found " + juce::String (idCount) + " CoreAudio devices");
    if (idCount == 0)
        return false;
    if (list.read.readStatus != Audio::Status::ok)
    {
        log (error, errorChannel, "Failed to get CoreAudio device list: " + juce::String (list.read.readStatus));
        return false;
    }

    // A default that cannot be read becomes noObject, so a failure here costs the default marks
    // but not the enumeration.
    const auto defaultOf = [&] (Selector selector)
    { return PropertyReads::readValue<AudioObjectId> (*service, Audio::systemObject, { selector }).value_or (Audio::noObject); };
    const auto defaultInput = defaultOf (Selector::defaultInputDevice);
    const auto defaultOutput = defaultOf (Selector::defaultOutputDevice);
    const auto typeName = Audio::preferredDeviceTypeName();

    juce::Array<DeviceInfo> raw;
    for (const auto id : list.ids)
    {
        auto record = buildDeviceInfo (id, typeName);
        // Drops records without a name, since merging goes by name, and those with no channels on
        // either side. A count of -1 for a failed read is treated like 0 here, but one positive
        // side is enough to keep the record.
        if (record.name.isEmpty() || (record.inputChannels <= 0 && record.outputChannels <= 0))
            continue;
        // A device counts as default for a side only if it has channels there. This has to be set
        // before the merge, which combines the marks of equal names.
        record.isDefault = (record.inputChannels > 0 && id == defaultInput) || (record.outputChannels > 0 && id == defaultOutput);
        const auto currentName = PropertyReads::deviceName (*service, id);
        if (isVirtualDeviceName (currentName))
        {
            log (info, deviceChannel, "Skipped virtual device: " + currentName);
            continue;
        }
        log (info, deviceChannel, "Raw device: " + record.name + " (" + juce::String (record.inputChannels) + " in, "
                                      + juce::String (record.outputChannels) + " out)");
        raw.add (record);
    }

    merged = mergedByName (raw);
    return true;
}

// The first record of a name keeps its identifier and the later ones add to it. If id 50 has 2
// inputs and id 51 has 2 outputs under one name, the result is id 50 with 2 in and 2 out. Lookups
// by identifier then reach id 50 alone.
juce::Array<DeviceInfo> PropertyServiceDeviceEnumerator::mergedByName (const juce::Array<DeviceInfo>& raw) const
{
    juce::Array<DeviceInfo> merged;
    for (const auto& record : raw)
    {
        auto* const first = std::find_if (merged.begin(), merged.end(),
                                          [&] (const DeviceInfo& m) { return m.name == record.name; });
        if (first == merged.end())
        {
            // Adding can move the array's storage, so the pointer found above must not be used
            // after this.
            merged.add (record);
            continue;
        }
        // The maximum, not the sum: two records with 2 inputs each give 2. It also lets a real
        // count replace a -1.
        first->inputChannels = std::max (first->inputChannels, record.inputChannels);
        first->outputChannels = std::max (first->outputChannels, record.outputChannels);
        first->isAlive = first->isAlive || record.isAlive;
        first->isDefault = first->isDefault || record.isDefault;
        first->isValid = first->isValid || record.isValid;
        // A union: the merged lists can hold a rate or size that just one of the records offers.
        // New values go to the end, so the lists need not be sorted.
        for (const auto rate : record.sampleRates)
            first->sampleRates.addIfNotAlreadyThere (rate);
        for (const auto size : record.bufferSizes)
            first->bufferSizes.addIfNotAlreadyThere (size);
        log (WizardDebugLogger::info, WizardDebugLogger::device,
             "Merged duplicate name \"" + record.name + "\" -> " + juce::String (first->inputChannels) + " in, "
                 + juce::String (first->outputChannels) + " out");
    }
    return merged;
}

// Text without a usable id returns a default-constructed record. A well-formed id is not checked
// against the device list, so callers who need a present device should look at isAlive.
DeviceInfo PropertyServiceDeviceEnumerator::getDeviceInfo (const juce::String& deviceId)
{
    const auto id = objectIdOfText (deviceId);
    if (id == Audio::noObject)
    {
        log (WizardDebugLogger::error, WizardDebugLogger::gen, "Invalid device ID: " + deviceId);
        return {};
    }
    return buildDeviceInfo (id, Audio::preferredDeviceTypeName());
}

bool PropertyServiceDeviceEnumerator::isDeviceAlive (const juce::String& deviceId)
{
    const auto id = objectIdOfText (deviceId);
    // The test for noObject comes first, so the service is not asked about an id that could not be
    // parsed.
    return id != Audio::noObject && readsAlive (*Audio::audioPropertyService(), id);
}
} // namespace RezovErizo::Wizard
