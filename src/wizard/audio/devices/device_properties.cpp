/*
 * Answers questions about audio devices by resolving a name or UID to a device id and then reading
 * that device's properties through the process's property service. The public queries look the
 * device up afresh, through findDevice or a plain scan by name, so two calls in a row may see
 * different device lists. The OS input level is built in two steps instead: readVolumeElement
 * reads single elements into a probe's readings, and buildOsInputLevel judges the filled probe
 * without touching a device.
 */
#include "wizard/audio/devices/device_properties.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/text/hex_digit.h"
#include "platform/audio/device_type_factory.h"
#include "platform/system_log.h"
#include "wizard/audio/devices/property_reads.h"
#include "wizard/device_selection/device_names.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace RezovErizo::Wizard
{
namespace Audio = Platform::Audio;
using Audio::AudioObjectId;
using Audio::AudioPropertyService;
using Audio::Scope;
using Audio::Selector;

namespace
{
/** Words in the names of the common virtual devices (loopback drivers, conferencing and streaming apps). */
const char* const virtualNameWords[] = { "BlackHole",   "Loopback Audio", "Soundflower", "Microsoft Teams Audio",
                                         "Zoom Audio Device", "Discord Audio", "OBS Audio", "VB-Audio" };

// An unreadable class is an empty optional, which equals no class, so such a device counts as not
// aggregate.
bool classIsAggregate (AudioPropertyService& service, AudioObjectId device)
{
    const auto objectClass = PropertyReads::readValue<std::uint32_t> (service, device, { Selector::objectClass });
    return objectClass == Audio::ObjectClass::aggregateDevice;
}

/** The process id holding the device; -1 when free or unreadable. */
std::int32_t hogOwnerOf (AudioPropertyService& service, AudioObjectId device)
{
    return PropertyReads::readValue<std::int32_t> (service, device, { Selector::hogMode }).value_or (-1);
}

// A failed read and an aggregate without active members both come back empty, so the result can be
// looped over without a check.
std::vector<AudioObjectId> activeMembers (AudioPropertyService& service, AudioObjectId aggregate)
{
    const auto read = PropertyReads::readBytes (service, aggregate, { Selector::activeSubDeviceList });
    return read.succeeded() ? PropertyReads::elementsOf<AudioObjectId> (read.bytes) : std::vector<AudioObjectId> {};
}

// With a UID the name is not consulted at all, not even when no UID matches. Without one, the
// suffix is stripped only from the name searched for, never from the device's own name.
AudioObjectId findDevice (AudioPropertyService& service, const juce::String& uid, const juce::String& name,
                          bool* deviceListReadable, int* matchCount, juce::Array<AudioObjectId>* matches)
{
    if (matchCount != nullptr)
        *matchCount = 0;
    if (matches != nullptr)
        matches->clear();
    // Starts as true, and stays so when uid and name are both empty, because the list is then
    // never read.
    if (deviceListReadable != nullptr)
        *deviceListReadable = true;
    if (uid.isEmpty() && name.isEmpty())
        return Audio::noObject;

    const auto fullName = name.trim();
    const auto strippedName = stripInstanceSuffix (name).trim();
    const auto list = PropertyReads::readDeviceList (service);
    // An empty list is reported like a failed read, so a system listing no devices also gives
    // deviceListReadable = false.
    if (! list.read.succeeded() || list.ids.empty())
    {
        if (deviceListReadable != nullptr)
            *deviceListReadable = false;
        return Audio::noObject;
    }

    AudioObjectId first = Audio::noObject;
    for (const auto id : list.ids)
    {
        bool matched = false;
        if (uid.isNotEmpty())
        {
            const auto deviceUid = PropertyReads::readText (service, id, Selector::deviceUid);
            // A device whose UID cannot be read never matches, whatever its name.
            matched = deviceUid.has_value() && *deviceUid == uid;
        }
        else
        {
            const auto deviceName = PropertyReads::deviceName (service, id).trim();
            matched = deviceName.equalsIgnoreCase (fullName) || deviceName.equalsIgnoreCase (strippedName);
        }
        if (! matched)
            continue;
        // The first match is the answer even when the scan goes on to collect the others.
        if (first == Audio::noObject)
            first = id;
        if (matches != nullptr)
            matches->add (id);
        if (matchCount != nullptr)
            ++*matchCount;
        // Stopping early is right only when nobody asked for the count or the list, since both
        // need every match.
        if (matches == nullptr && matchCount == nullptr)
            break;
    }
    return first;
}

/** The first listed device whose name equals the name exactly (case-sensitive, untrimmed). */
AudioObjectId firstDeviceNamed (AudioPropertyService& service, const juce::String& name)
{
    for (const auto id : PropertyReads::readDeviceList (service).ids)
        if (PropertyReads::deviceName (service, id) == name)
            return id;
    return Audio::noObject;
}

// A transport that is not virtual does not settle the matter: the name's words are still searched.
// A device called "my zoom audio device" therefore counts as virtual on any transport, as the
// search ignores case and position.
bool isVirtualName (AudioPropertyService& service, const juce::String& name)
{
    if (name.isEmpty())
        return false;
    // The first device of that name decides by its transport; the scan ends there whatever it says.
    for (const auto id : PropertyReads::readDeviceList (service).ids)
    {
        if (PropertyReads::deviceName (service, id) != name)
            continue;
        if (PropertyReads::readValue<std::uint32_t> (service, id, { Selector::transportType }) == Audio::Transport::virtualDevice)
        {
            Platform::writeSystemLog (("VirtualDeviceDetector: Detected virtual device: " + name).toStdString());
            return true;
        }
        break;
    }
    for (const auto* word : virtualNameWords)
        if (name.containsIgnoreCase (word))
            return true;
    return false;
}

/** A capture control counts only when it is there and reads with exactly its size. */
template <typename T>
std::optional<T> readControl (AudioPropertyService& service, AudioObjectId device, const Audio::PropertyAddress& address)
{
    if (! service.hasProperty (device, address))
        return std::nullopt;
    return PropertyReads::readValue<T> (service, device, address);
}

// Only an unreadable value becomes NaN. A readable one passes through unchanged, even when
// infinite, so callers still have to test it with isfinite.
double finiteOrNaN (bool readable, double value)
{
    return readable ? value : std::numeric_limits<double>::quiet_NaN();
}
} // namespace

bool isVirtualDeviceName (const juce::String& name)
{
    return isVirtualName (*Audio::audioPropertyService(), name);
}

bool isVirtualDevice (const juce::String& name, const juce::String& uid)
{
    const auto service = Audio::audioPropertyService();
    // The UID serves only to learn the device's current name; the verdict is still reached by
    // name. A UID that finds nothing falls back to the given name.
    if (uid.isNotEmpty())
        if (const auto id = findDevice (*service, uid, name, nullptr, nullptr, nullptr); id != Audio::noObject)
            return isVirtualName (*service, PropertyReads::deviceName (*service, id));
    return isVirtualName (*service, name);
}

AudioObjectId findCoreAudioDeviceId (const juce::String& uid, const juce::String& name, bool* deviceListReadable,
                                     int* matchCount, juce::Array<AudioObjectId>* matches)
{
    return findDevice (*Audio::audioPropertyService(), uid, name, deviceListReadable, matchCount, matches);
}

bool isAggregateDevice (const juce::String& name, const juce::String& uid)
{
    const auto service = Audio::audioPropertyService();
    // Without a UID the name has to match exactly, unlike in findDevice, which trims and ignores
    // case: "studio" does not find "Studio" here.
    const auto id = uid.isNotEmpty() ? findDevice (*service, uid, name, nullptr, nullptr, nullptr)
                                     : name.isNotEmpty() ? firstDeviceNamed (*service, name) : Audio::noObject;
    return id != Audio::noObject && classIsAggregate (*service, id);
}

int countMissingAggregateMembers (const juce::String& name, const juce::String& uid)
{
    const auto service = Audio::audioPropertyService();
    const auto id = findDevice (*service, uid, name, nullptr, nullptr, nullptr);
    if (id == Audio::noObject || ! classIsAggregate (*service, id))
        return 0;
    const auto activeRead = PropertyReads::readBytes (*service, id, { Selector::activeSubDeviceList });
    const auto configuredRead = PropertyReads::readBytes (*service, id, { Selector::fullSubDeviceList });
    // Both lists are needed for a difference, so one failed read gives 0 rather than a count made
    // from half the facts.
    if (! activeRead.succeeded() || ! configuredRead.succeeded())
        return 0;
    const auto active = int (activeRead.bytes.size() / sizeof (AudioObjectId));
    // The configured members: UIDs, each ended by one zero byte.
    int configured = 0;
    // True while inside a UID. For the bytes a b 0 0 c, the first zero counts one UID, the second
    // counts nothing because the flag is already down, and the unterminated c is added after the
    // loop: 2 configured. With 1 active member, 1 is missing.
    bool inUid = false;
    for (const auto byte : configuredRead.bytes)
    {
        if (byte != 0)
            inUid = true;
        else if (std::exchange (inUid, false))
            ++configured;
    }
    configured += inUid ? 1 : 0;
    // Keeps the answer from going negative when more members are active than were configured.
    return std::max (configured - active, 0);
}

HogModeOwner findHogModeOwner (const juce::String& name, bool isInputSide, bool anyMatchSuffices, const juce::String& uid)
{
    const auto service = Audio::audioPropertyService();
    // A device held by this very process is treated as free, because only other holders stand in
    // the way.
    const auto ownPid = std::int32_t (::getpid());
    juce::Array<AudioObjectId> matches;
    findDevice (*service, uid, name, nullptr, nullptr, &matches);

    // An exact name beats one that matched only without its instance suffix.
    juce::Array<AudioObjectId> exact;
    for (const auto id : matches)
        if (PropertyReads::deviceName (*service, id).trim().equalsIgnoreCase (name.trim()))
            exact.add (id);
    // When no match carries the given name, as with a device found by UID under another name, the
    // full list stays in use.
    if (! exact.isEmpty())
        matches = exact;

    // One entry for each match with channels on the side, free ones included with pid -1, because
    // the test for all being held has to see them.
    std::vector<HogModeOwner> entries;
    for (const auto id : matches)
    {
        // A namesake without channels on this side must be left out, or it would count as free and
        // hide the holder of the real one.
        if (PropertyReads::countChannels (*service, id, isInputSide ? Scope::input : Scope::output) <= 0)
            continue;
        const auto owner = hogOwnerOf (*service, id);
        if (owner != -1 && owner != ownPid)
        {
            entries.push_back ({ owner, {} });
            continue;
        }
        // Stays at pid -1 unless the device is an aggregate with a held member; the first such
        // member then gives its pid and name.
        HogModeOwner entry;
        if (classIsAggregate (*service, id))
            for (const auto member : activeMembers (*service, id))
                if (const auto memberOwner = hogOwnerOf (*service, member); memberOwner != -1 && memberOwner != ownPid)
                {
                    entry = { memberOwner, PropertyReads::deviceName (*service, member) };
                    break;
                }
        entries.push_back (entry);
    }

    const auto held = std::find_if (entries.begin(), entries.end(), [] (const HogModeOwner& e) { return e.pid != -1; });
    // Also covers an empty list, for which all_of below would answer true and held could not be
    // dereferenced.
    if (held == entries.end())
        return {};
    const auto allHeld = std::all_of (entries.begin(), entries.end(), [] (const HogModeOwner& e) { return e.pid != -1; });
    // With entries of pid -1 and 412, anyMatchSuffices answers 412; otherwise the free device
    // makes the answer an empty owner.
    return anyMatchSuffices || allHeld ? *held : HogModeOwner {};
}

RateSupport nominalRateSupport (const juce::String& name, const juce::String& uid, double rate)
{
    // Written as a negation so that NaN is turned away together with zero and negative rates.
    if (! (rate > 0))
        return RateSupport::Undetermined;
    const auto service = Audio::audioPropertyService();
    const auto id = findDevice (*service, uid, name, nullptr, nullptr, nullptr);
    if (id == Audio::noObject)
        return RateSupport::Undetermined;
    const auto offered = PropertyReads::readRateRanges (*service, id);
    // Without any range nothing can be ruled out, so the answer is Undetermined and not
    // Unsupported.
    if (! offered.read.succeeded() || offered.ranges.empty())
        return RateSupport::Undetermined;
    constexpr double tolerance = 0.1;
    // For a range of 44100 to 48000, a rate of 48000.05 is supported and 48000.2 is not. A fixed
    // rate is simply a range with equal ends.
    for (const auto& [minimum, maximum] : offered.ranges)
        if (minimum - tolerance <= rate && rate <= maximum + tolerance)
            return RateSupport::Supported;
    return RateSupport::Unsupported;
}

double queryNominalSampleRate (const juce::String& name, WizardDebugLogger* logger, const juce::String& uid)
{
    const auto service = Audio::audioPropertyService();
    const auto rateOf = [&] (AudioObjectId id)
    { return PropertyReads::readValue<double> (*service, id, { Selector::nominalSampleRate }).value_or (0.0); };

    if (uid.isNotEmpty())
    {
        const auto id = findDevice (*service, uid, name, nullptr, nullptr, nullptr);
        const auto rate = id == Audio::noObject ? 0.0 : rateOf (id);
        // Turns a negative or NaN reading into 0. With a UID there is no second try by name.
        return rate > 0 ? rate : 0.0;
    }
    if (name.isEmpty())
        return 0.0;
    for (const auto id : PropertyReads::readDeviceList (*service).ids)
    {
        if (PropertyReads::deviceName (*service, id) != name)
            continue;
        // A namesake whose rate cannot be read does not end the scan; a later device of the same
        // name may still give one.
        if (const auto rate = rateOf (id); rate > 0)
            return rate;
        if (logger != nullptr)
            logger->log (WizardDebugLogger::info, WizardDebugLogger::device,
                         "queryNominalSampleRate: matched device \"" + name + "\" but failed to read nominal rate");
    }
    return 0.0;
}

VolumeElementReading readVolumeElement (AudioObjectId device, std::uint32_t element)
{
    const auto service = Audio::audioPropertyService();
    const auto at = [element] (Selector selector) { return Audio::PropertyAddress { selector, Scope::input, element }; };

    VolumeElementReading reading;
    // This tells only that the scalar control exists. The decibel value and range are separate
    // properties, so hasVolume can be true with neither of them readable, which buildOsInputLevel
    // reports as "no_db".
    reading.hasVolume = service->hasProperty (device, at (Selector::volumeScalar));
    if (reading.hasVolume)
    {
        if (const auto db = readControl<float> (*service, device, at (Selector::volumeDecibels)))
        {
            reading.dbReadable = true;
            reading.db = double (*db);
        }
        if (const auto range = readControl<std::array<double, 2>> (*service, device, at (Selector::volumeRangeDecibels)))
        {
            reading.rangeReadable = true;
            reading.minDb = (*range)[0];
            reading.maxDb = (*range)[1];
        }
    }
    // Read outside the volume branch because an element can have a mute switch without a volume.
    if (const auto mute = readControl<std::uint32_t> (*service, device, at (Selector::mute)))
    {
        reading.muteReadable = true;
        reading.muted = *mute != 0;
    }
    return reading;
}

OsInputLevel buildOsInputLevel (const OsInputLevelProbe& probe, const juce::String& api)
{
    constexpr auto nan = std::numeric_limits<double>::quiet_NaN();
    OsInputLevel level;
    level.platform = "linux";
    level.api = api;
    level.channel = -1;
    // NaN marks these as unknown, so a result that is not readable cannot be mistaken for 0 dB.
    level.db = level.minDb = level.maxDb = level.headroomDb = nan;

    const auto notReadable = [&] (const char* reason)
    {
        level.reason = reason;
        return level;
    };
    if (probe.isAggregate)
        return notReadable ("aggregate");
    // Has to come before the count checks: a failed list read also leaves a count of 0 and would
    // otherwise pass for "no_endpoint".
    if (! probe.deviceListReadable)
        return notReadable ("error");
    if (probe.matchCount == 0)
        return notReadable ("no_endpoint");
    if (probe.matchCount >= 2)
        return notReadable ("ambiguous");

    // Muting either the channel or the main element silences the input, whichever of them supplies
    // the level.
    const auto isMuted = [] (const VolumeElementReading& r) { return r.muteReadable && r.muted; };
    const bool muted = isMuted (probe.channelReading) || isMuted (probe.mainReading);

    // The channel's own element wins over the main one, and the choice is final: if its decibels
    // prove unreadable, the main element is not tried.
    const VolumeElementReading* chosen = nullptr;
    if (probe.channelReading.hasVolume)
    {
        chosen = &probe.channelReading;
        level.element = "element" + juce::String (probe.channelElement);
    }
    else if (probe.mainReading.hasVolume)
    {
        chosen = &probe.mainReading;
        level.element = "element0";
    }
    if (chosen == nullptr)
    {
        // No volume control is a valid finding, not a failure: there is no gain to lower, so
        // headroom is 0 while the decibel fields stay NaN.
        level.readable = true;
        level.element = "none";
        level.gainStage = "none";
        level.headroomDb = 0.0;
        level.muted = muted;
        return level;
    }

    const auto db = finiteOrNaN (chosen->dbReadable, chosen->db);
    const auto minDb = finiteOrNaN (chosen->rangeReadable, chosen->minDb);
    const auto maxDb = finiteOrNaN (chosen->rangeReadable, chosen->maxDb);
    if (! std::isfinite (db) || ! std::isfinite (minDb) || ! std::isfinite (maxDb))
    {
        // The element was named when it was chosen and must be emptied again, as a level that is
        // not readable carries none.
        level.element = {};
        return notReadable ("no_db");
    }
    level.readable = true;
    level.gainStage = "device";
    level.db = db;
    level.minDb = minDb;
    level.maxDb = maxDb;
    // Zero at full gain and negative below it: -6 dB with a maximum of 12 dB gives -18.
    level.headroomDb = db - maxDb;
    level.muted = muted;
    return level;
}

juce::String osInputLevelApi()
{
    return Audio::preferredDeviceTypeName().toLowerCase();
}

bool parseUint32 (const juce::String& text, int base, std::uint32_t& out)
{
    if (base != 10 && base != 16)
        return false;
    auto digits = text;
    if (base == 16 && (digits.startsWith ("0x") || digits.startsWith ("0X")))
        digits = digits.substring (2);
    // Tested after the prefix is removed, so "0x" alone is refused too.
    if (digits.isEmpty())
        return false;
    std::uint64_t value = 0;
    for (auto p = digits.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        const int digit = hexDigitValue (c);
        // The digit values are those of base 16, so the comparison with base is what refuses
        // letters in base 10.
        if (digit < 0 || digit >= base)
            return false;
        value = value * std::uint64_t (base) + std::uint64_t (digit);
        // Checking after every digit keeps value below 2^32, so the next multiplication cannot
        // overflow 64 bits. "4294967295" passes; "4294967296" fails at its last digit, when
        // 429496729 * 10 + 6 exceeds the limit.
        if (value > std::numeric_limits<std::uint32_t>::max())
            return false;
    }
    out = std::uint32_t (value);
    return true;
}
} // namespace RezovErizo::Wizard
