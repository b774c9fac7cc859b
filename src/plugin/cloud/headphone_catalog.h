#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <optional>

namespace RezovErizo
{
/** What the catalogue says of one profile file. */
struct HeadphoneCatalogEntry
{
    juce::int64 bytes = 0;
    juce::int64 version = 0;
};

/** A usable headphone catalogue: the "onHeadphoneCatalog" text the page gets
    ({ok true, version, items [{name, form, file, version, bytes}]}, on one line)
    and its profile files. */
struct HeadphoneCatalog
{
    juce::String eventText;
    std::map<juce::String, HeadphoneCatalogEntry> files;
};

/** The catalogue in a catalogue answer's body: the recipe container ("TSLY", a
    version byte 1 to 3, at least 21 bytes for version 1 and 4117 for the others)
    around JSON text {headphone_calibration_version, items}. Nothing when the body is
    no such container, its text is no JSON object, or no item names a valid profile
    file. Any thread. */
std::optional<HeadphoneCatalog> readHeadphoneCatalog (const juce::MemoryBlock& body);

/** A profile file name: 32 lower-case hexadecimal digits (the profile's uuid) and
    ".tessaly-recipe" in any case. Any thread. */
bool isHeadphoneProfileFileName (const juce::String& name);

/** The names a profile download uses in the default calibrations folder: the partial
    file ("hp_" + the stem's first 8 characters + "_" + the host clock in lower-case
    hexadecimal + "_" + the process id + ".hp-part") and the saved profile
    ("calibration_" + the first 8 characters + "_" + local time "%Y%m%d_%H%M%S" +
    ".tessaly-recipe"). */
namespace HeadphoneProfileFiles
{
    constexpr const char* partialExtension = ".hp-part";
    juce::String partialName (const juce::String& stem, std::uint64_t hostClock, juce::int64 pid);
    juce::String savedName (const juce::String& stem, juce::Time localTime);
} // namespace HeadphoneProfileFiles
} // namespace RezovErizo
