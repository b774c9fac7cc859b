/*
 * Turns a catalogue answer into the event text for the page and a map from file name to expected
 * size and version, and makes the names that profile files get on disk. The body passes the
 * container check first, then strict JSON parsing, then a filter on each item's file name. Items
 * that fail the filter are dropped singly, while a body with no usable item is refused as a whole.
 */
#include "plugin/cloud/headphone_catalog.h"

#include "common/text/strict_json.h"
#include "plugin/calibration/recipe_header.h"
#include "plugin/cloud/downloaded_calibration_files.h"
#include "plugin/cloud/json_numbers.h"


namespace RezovErizo
{
namespace
{
constexpr int uuidLength = 32;

/** Where the payload of the container in the body begins, or nothing. */
std::optional<std::size_t> payloadOffset (const juce::MemoryBlock& body)
{
    const auto size = body.getSize();
    // The size test comes first because the version byte is read right after it.
    if (size <= RecipeHeader::versionOffset || ! RecipeHeader::hasMagic (body.getData(), size))
        return std::nullopt;
    const auto version = static_cast<std::uint8_t> (body[RecipeHeader::versionOffset]);
    if (version < 1 || version > RecipeHeader::newestSupportedVersion)
        return std::nullopt;
    const auto offset = version == 1 ? RecipeHeader::versionOnePayloadOffset : RecipeHeader::metadataPayloadOffset;
    // A body that ends exactly at the offset passes here with an empty payload; the caller then
    // refuses it for holding no JSON object.
    if (size < offset)
        return std::nullopt;
    return offset;
}

juce::String textOf (const juce::var& object, const char* key)
{
    const auto value = object.getProperty (key, {});
    return value.isVoid() ? juce::String() : value.toString();
}
} // namespace

std::optional<HeadphoneCatalog> readHeadphoneCatalog (const juce::MemoryBlock& body)
{
    const auto offset = payloadOffset (body);
    if (! offset)
        return std::nullopt;
    juce::var parsed;
    if (parseStrictJson (static_cast<const char*> (body.getData()) + *offset, body.getSize() - *offset, parsed).failed()
        || parsed.getDynamicObject() == nullptr)
        return std::nullopt;
    const auto* items = parsed.getProperty ("items", {}).getArray();
    if (items == nullptr || items->isEmpty())
        return std::nullopt;

    HeadphoneCatalog catalog;
    juce::Array<juce::var> kept;
    for (const auto& item : *items)
    {
        if (item.getDynamicObject() == nullptr)
            continue;
        const auto file = textOf (item, "file");
        if (! isHeadphoneProfileFileName (file))
            continue;
        const HeadphoneCatalogEntry entry { integerFromJson (item.getProperty ("bytes", {})),
                                            integerFromJson (item.getProperty ("version", {})) };
        // The page's record is built anew from five known fields, so anything else in the
        // service's item is not passed on. The var made from it below takes over the object's
        // lifetime.
        auto* record = new juce::DynamicObject();
        record->setProperty ("name", textOf (item, "name"));
        record->setProperty ("form", textOf (item, "form"));
        record->setProperty ("file", file);
        record->setProperty ("version", entry.version);
        record->setProperty ("bytes", entry.bytes);
        kept.add (juce::var (record));
        // When two items name the same file, both stay in the page's list but the later one
        // decides the size and version kept here.
        catalog.files[file] = entry;
    }
    if (kept.isEmpty())
        return std::nullopt;

    auto* event = new juce::DynamicObject();
    event->setProperty ("ok", true);
    event->setProperty ("version", integerFromJson (parsed.getProperty (RecipeHeader::headphoneCalibrationVersionKey, {})));
    event->setProperty ("items", kept);
    catalog.eventText = juce::JSON::toString (juce::var (event), true);
    return catalog;
}

bool isHeadphoneProfileFileName (const juce::String& name)
{
    const juce::String extension (LocalCalibrationFiles::extension);
    if (! name.endsWithIgnoreCase (extension))
        return false;
    const auto stem = name.dropLastCharacters (extension.length());
    // The stem must be lower-case although the extension may be in any case, so "0A..." is
    // refused.
    return stem.length() == uuidLength && stem.containsOnly ("0123456789abcdef");
}

namespace HeadphoneProfileFiles
{
juce::String partialName (const juce::String& stem, std::uint64_t hostClock, juce::int64 pid)
{
    // Clock and process id keep apart the partial files of downloads that share the stem's first
    // eight characters, also between processes.
    return "hp_" + stem.substring (0, 8) + "_" + juce::String::toHexString (static_cast<juce::int64> (hostClock)) + "_"
           + juce::String (pid) + partialExtension;
}

juce::String savedName (const juce::String& stem, juce::Time localTime)
{
    return LocalCalibrationFiles::namePrefix + stem.substring (0, 8) + "_" + localTime.formatted ("%Y%m%d_%H%M%S")
           + LocalCalibrationFiles::extension;
}
} // namespace HeadphoneProfileFiles
} // namespace RezovErizo
