/*
 * Turns the text of a snapshots document into slots and settings, and writes them back as JSON.
 * Reading checks the root object and its version first, then takes the settings and each slot on
 * its own, so one bad slot does not cost the others. The parsed root is handed back in the result
 * and is meant to come in again as the base of the next write, which replaces only the chosen
 * parts. Members unknown to this code thus pass through, at the root by way of that base and
 * inside a slot by way of its extras.
 */
#include "plugin/snapshots/snapshots_document.h"

#include "common/text/strict_json.h"
#include "plugin/snapshots/detail/json_values.h"
#include "plugin/snapshots/store_files.h"

#include <cmath>

namespace RezovErizo
{
namespace Keys = SnapshotsJsonKeys;

namespace
{
// The list must hold each key that slotToJson writes. A key left out would also land in extras and
// be put back on every write: without refLoudnessDb here, an old value would reappear in the file
// after hasRefLoudness had become false.
const char* const knownSlotKeys[] = {
    Keys::empty, Keys::name, Keys::colorIndex, Keys::calPath, Keys::calFileUuid, Keys::calibrationId,
    Keys::calDisplayName, Keys::eqJson, Keys::volumeDb, Keys::recallVolume, Keys::volumeMode,
    Keys::loudnessOffsetDb, Keys::savedVolumeOffsetDb, Keys::refLoudnessDb, Keys::loudnessGroup,
    Keys::measurementId, Keys::muteSoloJson, Keys::muteSoloMode,
};

bool isKnownSlotKey (const juce::Identifier& key)
{
    // Compares the characters, not the pointers, and is case-sensitive, so "Name" counts as
    // unknown.
    for (auto* known : knownSlotKeys)
        if (key.toString() == known)
            return true;
    return false;
}

// Absent and JSON null both arrive as void.
juce::String textOf (const juce::var& value)
{
    return value.isVoid() ? juce::String() : value.toString();
}

// Fills the slot from its JSON object and returns false only for an unusable colorIndex; other
// members are converted or get a fallback. Bounds are not checked here, so the caller has to run
// isValid on the result.
bool readSlot (const juce::DynamicObject& object, SnapshotSlot& slot)
{
    const auto& props = object.getProperties();

    // A slot counts as filled only when the file says so: without a usable "empty" member it is
    // empty, whatever else it holds.
    if (const auto& v = props[Keys::empty]; detail::isBoolOrNumber (v))
        slot.empty = detail::truthOf (v);
    else
        slot.empty = true;

    slot.name = textOf (props[Keys::name]);
    slot.calPath = textOf (props[Keys::calPath]);
    slot.calFileUuid = textOf (props[Keys::calFileUuid]);
    slot.calibrationId = textOf (props[Keys::calibrationId]);
    slot.calDisplayName = textOf (props[Keys::calDisplayName]);
    slot.eqJson = textOf (props[Keys::eqJson]);
    slot.muteSoloJson = textOf (props[Keys::muteSoloJson]);
    slot.loudnessGroup = textOf (props[Keys::loudnessGroup]);
    slot.measurementId = textOf (props[Keys::measurementId]);

    const auto& color = props[Keys::colorIndex];
    // A whole number is accepted even when written as a double: 3.0 gives 3, while 2.5 or the text
    // "3" rejects the slot. The range is left to isValid, so 12 gets through here and fails there.
    if (color.isVoid())
        slot.colorIndex = 0;
    else if (color.isInt() || color.isInt64())
        slot.colorIndex = detail::toInt32 (color);
    else if (color.isDouble() && std::isfinite ((double) color) && std::floor ((double) color) == (double) color)
        slot.colorIndex = detail::toInt32 (color);
    else
        return false;

    const auto numberOr = [] (const juce::var& v, double fallback) {
        return detail::isJsonNumber (v) ? (double) v : fallback;
    };
    slot.volumeDb = numberOr (props[Keys::volumeDb], 0.0);
    slot.loudnessOffsetDb = numberOr (props[Keys::loudnessOffsetDb], 0.0);
    // Falls back to the offset read just above, so the order of these two lines matters: with
    // loudnessOffsetDb at -3.5 and no saved offset, both become -3.5.
    slot.savedVolumeOffsetDb = numberOr (props[Keys::savedVolumeOffsetDb], slot.loudnessOffsetDb);

    if (const auto& ref = props[Keys::refLoudnessDb]; detail::isJsonNumber (ref))
    {
        slot.hasRefLoudness = true;
        slot.refLoudnessDb = (double) ref;
    }

    // volumeMode wins whenever it is present and not null, even if its word is unknown, which
    // gives recall. Only without it does recallVolume decide, and with neither member the mode is
    // match.
    if (const auto& mode = props[Keys::volumeMode]; ! mode.isVoid())
    {
        slot.volumeMode = SnapshotSlot::volumeModeFromString (mode.toString());
    }
    else
    {
        // Older files only said whether the volume is recalled.
        const auto& legacy = props[Keys::recallVolume];
        slot.volumeMode = detail::isBoolOrNumber (legacy) && detail::truthOf (legacy) ? SnapshotSlot::volumeRecall
                                                                                         : SnapshotSlot::volumeMatch;
    }

    slot.muteSoloMode = SnapshotSlot::muteSoloModeFromString (textOf (props[Keys::muteSoloMode]));

    // Collects the members this code does not know. When there are none, extras stays void rather
    // than holding an empty object.
    juce::DynamicObject::Ptr extras = new juce::DynamicObject();
    for (const auto& member : props)
        if (! isKnownSlotKey (member.name))
            extras->setProperty (member.name, member.value);
    if (extras->getProperties().size() > 0)
        slot.extras = juce::var (extras.get());

    return true;
}

void readSettings (const juce::DynamicObject& object, SnapshotSettings& settings)
{
    const auto& props = object.getProperties();
    // An absent or unusable flag leaves its target alone, so the defaults survive;
    // slimParsedConfigs and shareMemory then stay true, not false.
    const auto flag = [&props] (const char* key, bool& target) {
        if (const auto& v = props[key]; detail::isBoolOrNumber (v))
            target = detail::truthOf (v);
    };
    flag (Keys::keepInMemory, settings.keepInMemory);
    flag (Keys::constantLatency, settings.constantLatency);
    flag (Keys::slimParsedConfigs, settings.slimParsedConfigs);
    flag (Keys::shareMemory, settings.shareMemory);
    settings.hostParamMode = SnapshotSettings::hostParamModeFromText (textOf (props[Keys::hostParamMode]));
}

juce::var slotToJson (const SnapshotSlot& slot)
{
    juce::DynamicObject::Ptr object = new juce::DynamicObject();

    // Extras go in first so that the slot's own values, set afterwards, win over any member of the
    // same name.
    if (auto* extras = slot.extras.getDynamicObject())
        for (const auto& member : extras->getProperties())
            object->setProperty (member.name, member.value);

    object->setProperty (Keys::empty, slot.empty);

    // An empty slot is written as its extras and the "empty" flag alone; leftover names or paths
    // do not reach the file.
    if (! slot.empty)
    {
        object->setProperty (Keys::name, slot.name);
        object->setProperty (Keys::colorIndex, (int) slot.colorIndex);
        object->setProperty (Keys::calPath, slot.calPath);
        object->setProperty (Keys::calFileUuid, slot.calFileUuid);
        object->setProperty (Keys::calibrationId, slot.calibrationId);
        object->setProperty (Keys::calDisplayName, slot.calDisplayName);
        object->setProperty (Keys::eqJson, slot.eqJson);
        object->setProperty (Keys::volumeDb, slot.volumeDb);
        object->setProperty (Keys::volumeMode, SnapshotSlot::volumeModeToString (slot.volumeMode));
        object->setProperty (Keys::muteSoloMode, SnapshotSlot::muteSoloModeToString (slot.muteSoloMode));
        if (slot.muteSoloJson.isNotEmpty())
            object->setProperty (Keys::muteSoloJson, slot.muteSoloJson);
        // Written beside volumeMode for readers that know only this flag. It cannot tell match
        // from leave: both give false.
        object->setProperty (Keys::recallVolume, slot.volumeMode == SnapshotSlot::volumeRecall);
        object->setProperty (Keys::loudnessOffsetDb, slot.loudnessOffsetDb);
        object->setProperty (Keys::savedVolumeOffsetDb, slot.savedVolumeOffsetDb);
        if (slot.hasRefLoudness)
            object->setProperty (Keys::refLoudnessDb, slot.refLoudnessDb);
        if (slot.loudnessGroup.isNotEmpty())
            object->setProperty (Keys::loudnessGroup, slot.loudnessGroup);
        if (slot.measurementId.isNotEmpty())
            object->setProperty (Keys::measurementId, slot.measurementId);
    }

    // The var takes its own reference to the object, which therefore outlives the local pointer.
    return juce::var (object.get());
}

// Copies one level: nested objects stay shared between source and target. Does nothing when the
// source is not an object.
void copyMembers (const juce::var& from, juce::DynamicObject& to)
{
    if (auto* source = from.getDynamicObject())
        for (const auto& member : source->getProperties())
            to.setProperty (member.name, member.value);
}
} // namespace

void SnapshotsDocument::reset()
{
    // Assigning {} brings back the member defaults, so the slots become empty and the settings
    // return to their initial values, two of which are true.
    slots = {};
    settings = {};
    revision = 0;
    writerNonce = {};
}

std::array<bool, SnapshotSlotTable::slotCount> allSlotsMask()
{
    std::array<bool, SnapshotSlotTable::slotCount> mask {};
    mask.fill (true);
    return mask;
}

SnapshotsLoadResult parseSnapshotsJson (const juce::String& text)
{
    SnapshotsLoadResult result;

    // Empty text is not an error: the result holds defaults, zero counts and a void rawRoot.
    if (text.isEmpty())
        return result;

    juce::var root;
    // Valid JSON whose root is an array or a plain value is refused just like text that does not
    // parse.
    if (parseStrictJson (text, root, (std::size_t) maxStoreFileBytes).failed() || root.getDynamicObject() == nullptr)
    {
        result.error = true;
        result.message = "not a JSON object";
        return result;
    }

    auto* rootObject = root.getDynamicObject();
    const auto& versionValue = rootObject->getProperty (Keys::version);
    if (! detail::isJsonNumber (versionValue))
    {
        result.error = true;
        result.message = "missing version";
        return result;
    }

    const auto version = detail::toInt32 (versionValue);
    // Newer documents get their own flag so that a caller can tell them from damaged ones. Version
    // 2 ends here with futureVersion set; version 0 ends in the next branch without it.
    if (version > snapshotsDocumentVersion)
    {
        result.error = true;
        result.futureVersion = true;
        result.message = "future schema version " + juce::String (version);
        return result;
    }
    if (version < snapshotsDocumentVersion)
    {
        result.error = true;
        result.message = "unsupported version " + juce::String (version);
        return result;
    }

    // Set only once the version is accepted, so after an error there is no base to write from.
    result.rawRoot = root;

    if (auto* settingsObject = rootObject->getProperty (Keys::settings).getDynamicObject())
        readSettings (*settingsObject, result.settings);

    if (auto* slotsObject = rootObject->getProperty (Keys::slots).getDynamicObject())
    {
        for (int i = 0; i < SnapshotSlotTable::slotCount; ++i)
        {
            // File keys count from 1: index 0 is "1" and index 15 is "16". A member such as "17"
            // is not read but remains in rawRoot.
            const juce::Identifier key (juce::String (i + 1));
            if (! slotsObject->hasProperty (key))
                continue;

            auto* slotObject = slotsObject->getProperty (key).getDynamicObject();
            if (slotObject == nullptr)
            {
                ++result.rejectedSlots;
                continue;
            }

            SnapshotSlot candidate;
            // Read into a separate candidate so that a half-filled slot never reaches the result.
            // A rejected slot stays at its empty default there, while its original JSON remains in
            // rawRoot and is kept by a write whose mask leaves that slot out.
            if (! readSlot (*slotObject, candidate) || ! candidate.isValid())
            {
                ++result.rejectedSlots;
                continue;
            }

            result.slots[i] = std::move (candidate);
            // Counts slots that were read and valid, including those marked empty.
            ++result.loadedSlots;
        }
    }

    return result;
}

juce::String writeSnapshotsJson (const juce::var& base,
                                 const SnapshotSlotTable& slots,
                                 const SnapshotSettings& settings,
                                 const std::array<bool, SnapshotSlotTable::slotCount>& slotMask,
                                 bool includeSettings)
{
    juce::DynamicObject::Ptr root = new juce::DynamicObject();
    // The base goes in first, so what is set below replaces its members. Without includeSettings
    // its settings stay as they are, and other root members such as revision are carried over
    // unchanged.
    copyMembers (base, *root);
    root->setProperty (Keys::version, snapshotsDocumentVersion);

    if (includeSettings)
    {
        juce::DynamicObject::Ptr settingsObject = new juce::DynamicObject();
        settingsObject->setProperty (Keys::keepInMemory, settings.keepInMemory);
        settingsObject->setProperty (Keys::hostParamMode, SnapshotSettings::textOf (settings.hostParamMode));
        settingsObject->setProperty (Keys::constantLatency, settings.constantLatency);
        settingsObject->setProperty (Keys::slimParsedConfigs, settings.slimParsedConfigs);
        settingsObject->setProperty (Keys::shareMemory, settings.shareMemory);
        root->setProperty (Keys::settings, juce::var (settingsObject.get()));
    }

    // A new object is filled instead of changing the one inside base: a var holding an object
    // shares it by reference, so writing there would alter the caller's base too.
    juce::DynamicObject::Ptr slotsObject = new juce::DynamicObject();
    if (auto* baseObject = base.getDynamicObject())
        copyMembers (baseObject->getProperty (Keys::slots), *slotsObject);

    // Slots outside the mask keep the JSON they have in base, or stay absent if it has none. With
    // only index 2 set, just member "3" is replaced.
    for (int i = 0; i < SnapshotSlotTable::slotCount; ++i)
        if (slotMask[(size_t) i])
            slotsObject->setProperty (juce::String (i + 1), slotToJson (slots[i]));

    root->setProperty (Keys::slots, juce::var (slotsObject.get()));

    return juce::JSON::toString (juce::var (root.get()),
                                 juce::JSON::FormatOptions {}
                                     .withSpacing (juce::JSON::Spacing::multiLine)
                                     .withIndentLevel (0)
                                     .withMaxDecimalPlaces (0));
}
} // namespace RezovErizo
