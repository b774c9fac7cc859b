/*
 * Turns a stored "device_info" object into an OsInputLevelRecord without ever reporting failure.
 * The parser first works out which input device the metadata names, prepares a legacy fallback
 * carrying that identity, then checks the stored level value step by step and returns the fallback
 * at the first check that fails. A level marked unreadable keeps its counts and reason; one marked
 * readable must also pass the field checks of readReadable. The functions share no state.
 */
#include "wizard/resume/os_input_level_record.h"

#include "wizard/resume/stored_meta_values.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// Upper limit for both stored counts, which also makes their later narrowing to 32 bits lossless.
constexpr std::int64_t maxCount = 1000000;

bool isObject (const juce::var& value) { return value.getDynamicObject() != nullptr && ! value.isArray(); }

// A count stored as a double, such as 1.0, does not pass, nor does text such as "1".
bool isInteger (const juce::var& value) { return value.isInt() || value.isInt64(); }

std::int64_t integerOf (const juce::var& value) { return static_cast<juce::int64> (value); }

/** Halves away from zero, and never -0. */
double roundedToHundredths (double value) { return std::round (value * 100.0) / 100.0 + 0.0; }

// Expects a value already accepted as a finite number; integers take the 64-bit route.
double numberOf (const juce::var& value)
{
    return value.isDouble() ? static_cast<double> (value) : static_cast<double> (integerOf (value));
}

/** The readable record's fields, when every one of them is there and consistent. */
bool readReadable (const juce::var& level, std::int64_t n, OsInputLevelRecord& record)
{
    const auto api = stringPropertyOrEmpty (level, "api");
    const auto control = stringPropertyOrEmpty (level, "control");
    const auto gainStage = stringPropertyOrEmpty (level, "gain_stage");
    // var::getProperty returns by value, so these references keep the temporaries alive until the
    // function ends.
    const auto& low = level.getProperty ("att_db_lo", {});
    const auto& high = level.getProperty ("att_db_hi", {});
    const auto& muted = level.getProperty ("any_muted", {});
    const auto& changed = level.getProperty ("changed", {});
    const auto& minimum = level.getProperty ("min_db", {});
    const auto& maximum = level.getProperty ("max_db", {});
    const auto* object = level.getDynamicObject();
    const bool hasVolume = object->hasProperty ("hw_volume");
    const auto& volume = object->getProperty ("hw_volume");

    // The device name comes from the surrounding device info, not from the level, so a level
    // without a named device is refused too.
    if (record.deviceName.isEmpty() || api.isEmpty() || control.isEmpty() || (gainStage != "device" && gainStage != "none"))
        return false;
    // Equal bounds are accepted, as when the attenuation never moved.
    if (! isFiniteNumber (low) || ! isFiniteNumber (high) || numberOf (low) > numberOf (high))
        return false;
    if (! muted.isBool() || ! changed.isBool())
        return false;
    // The control's range is required for gain stage "device" only; with "none" either limit may
    // be missing.
    if (gainStage == "device" && (! isFiniteNumber (minimum) || ! isFiniteNumber (maximum)))
        return false;
    if (hasVolume && ! volume.isBool())
        return false;

    // Nothing is written before this point, so a refusal leaves the record as it was passed in.
    record.readable = true;
    record.readCount = static_cast<std::int32_t> (n);
    record.unreadableCount = 0;
    record.api = api;
    record.control = control;
    record.gainStage = gainStage;
    record.hardwareVolume = hasVolume ? (static_cast<bool> (volume) ? 1 : 0) : -1;
    // For example -3.14159 becomes -314.159, rounds to -314 and is kept as -3.14.
    record.attenuationLowDb = roundedToHundredths (numberOf (low));
    record.attenuationHighDb = roundedToHundredths (numberOf (high));
    // A limit that is absent keeps its NaN default.
    if (isFiniteNumber (minimum))
        record.minDb = roundedToHundredths (numberOf (minimum));
    if (isFiniteNumber (maximum))
        record.maxDb = roundedToHundredths (numberOf (maximum));
    record.anyMuted = static_cast<bool> (muted);
    record.changed = static_cast<bool> (changed);
    record.reason = {};
    return true;
}
} // namespace

void resetOsInputLevelRecord (OsInputLevelRecord& record) { record = OsInputLevelRecord {}; }

OsInputLevelRecord parseOsInputLevelRecord (const juce::var& deviceInfo)
{
    OsInputLevelRecord identity;
    if (isObject (deviceInfo))
    {
        // Name and uid are taken from the same pair of properties, so the uid of "interface" is
        // never joined to the name of "input_device".
        if (const auto input = stringPropertyOrEmpty (deviceInfo, "input_device"); input.isNotEmpty())
        {
            identity.deviceName = input;
            identity.deviceUid = stringPropertyOrEmpty (deviceInfo, "input_device_uid");
        }
        else if (const auto interface = stringPropertyOrEmpty (deviceInfo, "interface"); interface.isNotEmpty())
        {
            identity.deviceName = interface;
            identity.deviceUid = stringPropertyOrEmpty (deviceInfo, "interface_uid");
        }
    }
    const auto* info = isObject (deviceInfo) ? deviceInfo.getDynamicObject() : nullptr;
    const auto level = info != nullptr ? info->getProperty ("os_input_level") : juce::var();
    // Records mere presence: the flag stays true when the value is refused below and the legacy
    // record is returned.
    identity.restoredFromMeta = ! level.isVoid() && ! level.isUndefined();

    auto legacy = identity;
    legacy.readCount = 1;
    legacy.unreadableCount = 1;
    legacy.reason = "legacy";

    if (! isObject (level))
        return legacy;
    const auto& version = level.getProperty ("v", {});
    if (! isInteger (version) || integerOf (version) != 1)
        return legacy;
    const auto& nValue = level.getProperty ("n", {});
    const auto& unreadableValue = level.getProperty ("n_unreadable", {});
    if (! isInteger (nValue) || ! isInteger (unreadableValue))
        return legacy;
    const auto n = integerOf (nValue), unreadable = integerOf (unreadableValue);
    // The range check has to precede the casts to 32 bits; n needs at least one reading, while
    // unreadable may be 0.
    if (n < 1 || n > maxCount || unreadable < 0 || unreadable > maxCount)
        return legacy;
    const auto& readable = level.getProperty ("readable", {});
    if (! readable.isBool())
        return legacy;

    auto record = identity;
    if (! static_cast<bool> (readable))
    {
        // An unreadable record counts at least one failure and never more failures than readings:
        // n 1 with 0 unreadable gives 1 and 1, n 2 with 5 unreadable gives 5 and 5.
        const auto u = std::max<std::int64_t> (unreadable, 1);
        record.readCount = static_cast<std::int32_t> (std::max (n, u));
        record.unreadableCount = static_cast<std::int32_t> (u);
        const auto reason = stringPropertyOrEmpty (level, "reason");
        record.reason = reason.isNotEmpty() ? reason : juce::String ("error");
        return record;
    }
    // A readable level with unreadable readings contradicts itself and falls back to legacy.
    if (unreadable != 0 || ! readReadable (level, n, record))
        return legacy;
    return record;
}
} // namespace RezovErizo::Wizard
