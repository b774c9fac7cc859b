/*
 * Ties the open input and output to stable identifiers and to facts about how their devices are
 * connected, so that a reopen can be compared with the state before it. The free functions split a
 * USB identifier, match it against the attached USB devices and turn the result into connection
 * facts; the class stores the identifiers and keeps one record per side. Identifiers must be
 * stored before the records are refreshed, because a refresh builds from them. Later device-list
 * changes can fill in facts that the first read left incomplete. Installed rules replace the type
 * name, the facts reader and the choice to keep listed identifiers.
 */
#include "wizard/audio/devices/endpoint_identity.h"

#include "wizard/audio/devices/device_properties.h"
#include "wizard/audio/devices/property_reads.h"
#include "wizard/device_selection/connection_facts.h"

#include <array>
#include <atomic>
#include <cstring>

namespace RezovErizo::Wizard
{
namespace
{
namespace Audio = Platform::Audio;

// The identifier shape that the platform's device layer gives USB audio devices.
constexpr const char* usbAudioEnginePrefix = "AppleUSBAudioEngine:";

// Shared by all instances in the process, so the first failed lookup is logged and later ones stay
// silent.
std::atomic<bool> missingIdentifierLogged { false };

// Turns the success flag and out-parameter into an optional, so callers can tell unreadable text
// from a parsed 0.
std::optional<std::uint32_t> parseUnsigned (const juce::String& text, int base)
{
    std::uint32_t value = 0;
    if (! parseUint32 (text, base, value))
        return std::nullopt;
    return value;
}

} // namespace

// Cuts at the last two colons after the prefix. "AppleUSBAudioEngine:Maker:Box:14200000:1,2" gives
// model "Maker:Box", unit "14200000" and interfaces "1,2".
UsbAudioEngineUid parseUsbAudioEngineUid (const juce::String& uid)
{
    UsbAudioEngineUid parsed;
    if (! uid.startsWith (usbAudioEnginePrefix))
        return parsed;
    const auto rest = uid.substring ((int) std::strlen (usbAudioEnginePrefix));
    // Counts the colons by length difference. With fewer than three after the prefix the result
    // stays invalid, so an accepted model holds at least one colon itself.
    if (rest.length() - rest.removeCharacters (":").length() < 3)
        return parsed;
    const int last = rest.lastIndexOfChar (':');
    // Searching the text before the last colon finds the one that separates model and unit.
    const int secondLast = rest.substring (0, last).lastIndexOfChar (':');
    parsed.valid = true;
    parsed.model = rest.substring (0, secondLast);
    parsed.unit = rest.substring (secondLast + 1, last);
    parsed.interfaces = rest.substring (last + 1);
    return parsed;
}

juce::StringArray usbAudioEngineModelParts (const juce::String& uid)
{
    const auto parsed = parseUsbAudioEngineUid (uid);
    if (! parsed.valid)
        return {};
    return { parsed.model, parsed.interfaces };
}

// Reads the code from its highest byte down: 0x75736220 gives "usb ", while 1 gives "00000001".
juce::String transportKindText (std::uint32_t transport)
{
    if (transport == 0)
        return {};
    std::array<char, 4> characters {};
    for (int i = 0; i < 4; ++i)
    {
        characters[(size_t) i] = char ((transport >> (24 - 8 * i)) & 0xff);
        // One unprintable byte turns the whole code into hexadecimal. Bytes from 0x80 up are
        // caught whether char is signed or not: they compare either below 0x20 or above 0x7e.
        if (characters[(size_t) i] < 0x20 || characters[(size_t) i] > 0x7e)
            return juce::String::toHexString ((juce::int64) transport).paddedLeft ('0', 8);
    }
    return juce::String (characters.data(), 4);
}

juce::String usbGenerationOfSpeed (int speedCode)
{
    if (speedCode >= 1 && speedCode <= 3)
        return "2";
    if (speedCode >= 4 && speedCode <= 6)
        return "3";
    return {};
}

// The returned pointer refers to an element of the passed vector, so the vector must outlive the
// match.
UsbDeviceMatch matchUsbDevice (const UsbAudioEngineUid& uid, const std::vector<Audio::UsbDeviceEntry>& devices)
{
    const auto model = uid.model.trim();
    // The same text can be two different locations: "14200000" is 337641472 read as hexadecimal
    // and 14200000 read as decimal. Both readings are tried for every device.
    const auto unitHex = parseUnsigned (uid.unit, 16);
    const auto unitDecimal = parseUnsigned (uid.unit, 10);
    const Audio::UsbDeviceEntry* bySerial = nullptr;
    const Audio::UsbDeviceEntry* byLocation = nullptr;
    int serialMatches = 0, locationMatches = 0;
    for (const auto& device : devices)
    {
        const auto product = juce::String (device.productName).trim();
        // An empty product name would be contained in any model, so such a device is skipped
        // before its serial number or location can count.
        if (product.isEmpty() || ! model.contains (product))
            continue;
        if (! device.serialNumber.empty() && juce::String (device.serialNumber) == uid.unit)
        {
            ++serialMatches;
            bySerial = &device;
        }
        // One device counts once here even if both readings fit, because the two tests share one
        // condition.
        if ((unitHex && *unitHex == device.locationId) || (unitDecimal && *unitDecimal == device.locationId))
        {
            ++locationMatches;
            byLocation = &device;
        }
    }
    // The pointers hold the last candidate found, so they are used only when their own count is
    // exactly 1 and the other is 0.
    if (serialMatches == 1 && locationMatches == 0)
        return { bySerial, false };
    if (serialMatches == 0 && locationMatches == 1)
        return { byLocation, true };
    return {};
}

// Works from the general facts to the USB ones and returns early with what it has: an absent
// device gives empty facts, a device on another transport gives just the model and transport.
DeviceIdentityRules::ConnectionFacts readConnectionFacts (Audio::AudioPropertyService& properties,
                                                          const Audio::UsbRegistry& usb, const juce::String& key)
{
    DeviceIdentityRules::ConnectionFacts facts;
    if (key.isEmpty())
        return facts;
    const auto device = PropertyReads::deviceWithUid (properties, key);
    if (device == Audio::noObject)
        return facts;

    // A failed read becomes 0, which gives an empty transport text. The record code below takes
    // that as "not known yet".
    const auto transport =
        PropertyReads::readValue<std::uint32_t> (properties, device, { Audio::Selector::transportType }).value_or (0);
    facts.modelUid = PropertyReads::readText (properties, device, Audio::Selector::modelUid).value_or (juce::String());

    facts.transport = transportKindText (transport);
    facts.isUsb = transport == Audio::Transport::usb;
    if (! facts.isUsb)
        return facts;
    const auto uid = parseUsbAudioEngineUid (key);
    if (! uid.valid)
        return facts;
    // Kept in a local because the match points into this list.
    const auto attached = usb.devices();
    const auto match = matchUsbDevice (uid, attached);
    if (match.device != nullptr)
    {
        facts.usbGeneration = usbGenerationOfSpeed (match.device->speed);
        // True when the unit was recognised by its location, which belongs to the port and not to
        // the device itself.
        facts.portBound = match.byLocation;
    }
    return facts;
}

juce::StringArray listedDeviceIdentifiers (const Audio::IdentifiedDeviceType& type, bool isInput)
{
    juce::StringArray identifiers;
    for (const auto& name : type.getDeviceNames (isInput))
        if (const auto identifier = type.getDeviceIdentifier (name, isInput); identifier.isNotEmpty())
            identifiers.add (identifier);
    return identifiers;
}

EndpointIdentity::EndpointIdentity (Context c) : context (std::move (c)) {}

void EndpointIdentity::installIdentityRules (IdentityRules rules)
{
    identityRules = std::move (rules);
}

// The returned function owns copies of what it needs, so it stays usable after this object is gone
// or other rules are installed.
EndpointIdentity::FactsReader EndpointIdentity::factsReader (bool isInput) const
{
    if (! identityRules.installed)
    {
        // The built-in reader does not depend on the side.
        return [properties = context.properties, usb = context.usb] (const juce::String& key) {
            return properties == nullptr ? ConnectionFacts {} : readConnectionFacts (*properties, usb, key);
        };
    }
    // Installed rules without a reader do not fall back to the built-in one; callers must test the
    // result before calling it.
    if (! identityRules.factsReader)
        return {};
    return [reader = identityRules.factsReader, isInput] (const juce::String& key) { return reader (key, isInput); };
}

juce::String EndpointIdentity::deviceIdentifierByName (const juce::String& name, bool isInput,
                                                       const juce::String& typeName)
{
    if (name.isEmpty())
        return {};
    // Asking for the types rescans their lists when they are marked for it.
    for (auto* type : context.deviceManager.getAvailableDeviceTypes())
    {
        if (type->getTypeName() != typeName)
            continue;
        // A type of the right name that cannot report identifiers ends the search like one that
        // reports an empty identifier, and both reach the log line.
        if (const auto* identified = dynamic_cast<const Audio::IdentifiedDeviceType*> (type))
            if (const auto identifier = identified->getDeviceIdentifier (name, isInput); identifier.isNotEmpty())
                return identifier;
        break;
    }
    if (! missingIdentifierLogged.exchange (true))
        log (WizardDebugLogger::error, WizardDebugLogger::gen,
             "Device type \"" + typeName + "\" answered no identifier for the listed " + (isInput ? "input" : "output")
                 + " \"" + name
                 + "\" (not in its last scan, or JUCE_LOCAL_PATCHES.md section 6: getDeviceIdentifier lost?) - "
                   "by-name endpoint lookup for it (logged once per process)");
    return {};
}

juce::String EndpointIdentity::endpointIdentifier (const juce::String& name, bool isInput)
{
    if (name.isEmpty())
        return {};
    const auto& stored = storedIdentifier (isInput);
    // The stored identifier is valid for one name only, so it is used just while the manager still
    // reports that name on this side. Otherwise the lookup goes by name.
    if (stored.isNotEmpty() && context.currentDeviceName && context.currentDeviceName (isInput) == name)
        return stored;
    return deviceIdentifierByName (name, isInput, context.deviceTypeName);
}

void EndpointIdentity::storeOpenIdentifiers (const juce::String& inputIdentifier, const juce::String& outputIdentifier)
{
    storedInputId = inputIdentifier;
    storedOutputId = outputIdentifier;
}

// Leaves the identity records alone; they become empty at the next refresh, which finds no stored
// identifier.
void EndpointIdentity::clearEndpointIdentity()
{
    openedUnderInputName.clear();
    openedUnderOutputName.clear();
    storedInputId.clear();
    storedOutputId.clear();
}

void EndpointIdentity::setOpenedUnderName (bool isInput, const juce::String& name)
{
    (isInput ? openedUnderInputName : openedUnderOutputName) = name;
}

const juce::String& EndpointIdentity::openedUnderName (bool isInput) const
{
    return isInput ? openedUnderInputName : openedUnderOutputName;
}

void EndpointIdentity::refreshSelectedEndpointRecords()
{
    auto* current = dynamic_cast<Audio::IdentifiedDeviceType*> (context.deviceManager.getCurrentDeviceTypeObject());
    const auto ruleTypeName = identityRules.installed ? identityRules.deviceTypeName : context.deviceTypeName;
    // The stored identifiers belong to one device type. If another type is current, or it is not
    // an identified one, both records are emptied instead of being built from the wrong list.
    const bool typeMatches = current != nullptr && ruleTypeName.isNotEmpty() && ruleTypeName == current->getTypeName();
    const bool keepListed = ! identityRules.installed || identityRules.listSnapshot != 0;
    refreshEndpointRecord (false, current, typeMatches, keepListed);
    refreshEndpointRecord (true, current, typeMatches, keepListed);
}

void EndpointIdentity::completeSelectedEndpointFacts()
{
    auto* current = dynamic_cast<Audio::IdentifiedDeviceType*> (context.deviceManager.getCurrentDeviceTypeObject());
    const auto ruleTypeName = identityRules.installed ? identityRules.deviceTypeName : context.deviceTypeName;
    if (current == nullptr || ruleTypeName.isEmpty() || ruleTypeName != current->getTypeName())
        return;
    const bool keepListed = ! identityRules.installed || identityRules.listSnapshot != 0;
    // USB facts without a generation count as incomplete, since the registry may not have given a
    // match at the first read.
    const auto incomplete = [] (const ConnectionFacts& facts) {
        return facts.transport.isEmpty() || (facts.isUsb && facts.usbGeneration.isEmpty());
    };
    // An empty key agrees with anything: "A1" and "" agree, "A1" and "B2" do not.
    const auto agrees = [] (const juce::String& a, const juce::String& b) { return a == b || a.isEmpty() || b.isEmpty(); };
    for (const bool isInput : { false, true })
    {
        auto& record = isInput ? inputIdentityRecord : outputIdentityRecord;
        if (record.key.isEmpty())
            continue;
        const auto listed = listedDeviceIdentifiers (*current, isInput);
        // If the device is missing from the new list, the earlier listing stays, so the record
        // still shows what was listed beside it.
        if (listed.contains (record.key) && keepListed)
            record.listedIdentifiers = listed;
        // The counter passes at 0, 1 and 2 and stops at 3. The first read in refreshEndpointRecord
        // is not counted.
        if (! incomplete (record.facts) || record.factsReads > 2)
            continue;
        const auto reader = factsReader (isInput);
        if (! reader)
            continue;
        // Counted before the read, so attempts that bring nothing new use up the limit too.
        ++record.factsReads;
        const auto facts = reader (record.key);
        // New facts replace the old ones as a whole, and only when they are complete and name no
        // other unit. Otherwise the incomplete facts stay for the next attempt.
        if (! incomplete (facts) && agrees (record.facts.unitKeyA, facts.unitKeyA)
            && agrees (record.facts.unitKeyB, facts.unitKeyB))
            record.facts = facts;
    }
}

void EndpointIdentity::refreshEndpointRecord (bool isInput, Audio::IdentifiedDeviceType* type, bool typeMatches,
                                              bool keepListed)
{
    auto& record = isInput ? inputIdentityRecord : outputIdentityRecord;
    const auto& identifier = storedIdentifier (isInput);
    // Copied before the reset, because the comparison at the end needs the facts from before the
    // reopen.
    const auto old = record;
    record = {};
    if (! typeMatches || identifier.isEmpty())
        return;

    record.key = identifier;
    if (const auto reader = factsReader (isInput))
        record.facts = reader (identifier);
    if (keepListed && type != nullptr)
        record.listedIdentifiers = listedDeviceIdentifiers (*type, isInput);

    // Without a running reopen, or under another key, a changed connection is simply a new
    // selection and nothing is adopted.
    if (reopenWithoutPickDepth <= 0 || old.key != identifier)
        return;
    const auto& before = old.facts;
    const auto& after = record.facts;
    // An unknown transport on either side proves no change, so a failed read cannot cause an
    // adoption.
    if (before.transport.isEmpty() || after.transport.isEmpty())
        return;
    // Generations are compared only if both are known: "2" to "3" is a change, empty to "3" is
    // not.
    const bool otherGeneration = before.isUsb && after.isUsb && before.usbGeneration.isNotEmpty()
                                 && after.usbGeneration.isNotEmpty() && before.usbGeneration != after.usbGeneration;
    if (before.transport == after.transport && ! otherGeneration)
        return;

    // The device is kept open: the controller reads the adoption and clears it.
    (isInput ? inputKindAdoption : outputKindAdoption) = { true, before, after };
    log (WizardDebugLogger::warning, WizardDebugLogger::device,
         "Device reopened without a new pick under the same key on another kind of connection ("
             + juce::String (isInput ? "input" : "output") + ": " + connectionKindLabel (before) + " -> "
             + connectionKindLabel (after)
             + ") - adopted: the check before the open did not see this kind; the device stays open");
}

const EndpointIdentity::EndpointIdentityRecord& EndpointIdentity::identityRecord (bool isInput) const
{
    return isInput ? inputIdentityRecord : outputIdentityRecord;
}

const EndpointIdentity::ConnectionKindAdoption& EndpointIdentity::kindAdoption (bool isInput) const
{
    return isInput ? inputKindAdoption : outputKindAdoption;
}

// Resets the flag alone; the before and after facts remain until the next adoption overwrites
// them.
void EndpointIdentity::clearKindAdoption (bool isInput)
{
    (isInput ? inputKindAdoption : outputKindAdoption).adopted = false;
}

void EndpointIdentity::log (int level, int channel, const juce::String& text) const
{
    if (context.logger != nullptr)
        context.logger->log (level, channel, text);
}
} // namespace RezovErizo::Wizard
