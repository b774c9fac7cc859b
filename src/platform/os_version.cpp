#include "platform/os_version.h"

namespace RezovErizo::Platform
{
juce::String versionIdOfOsRelease (const juce::String& osReleaseText)
{
    juce::String version;
    for (const auto& rawLine : juce::StringArray::fromLines (osReleaseText))
    {
        const auto line = rawLine.trim();
        if (! line.startsWith ("VERSION_ID="))
            continue;

        auto value = line.fromFirstOccurrenceOf ("=", false, false).trim();
        if (value.length() >= 2 && (value[0] == '"' || value[0] == '\'') && value.getLastCharacter() == value[0])
            value = value.substring (1, value.length() - 1);
        version = value;
    }
    return version;
}

juce::String operatingSystemVersion()
{
    // The system's own copy stands in when /etc has none (os-release(5)). The file is
    // a few hundred bytes; anything far larger is not an os-release file.
    for (const auto* path : { "/etc/os-release", "/usr/lib/os-release" })
        if (const juce::File file (path); file.existsAsFile())
            return file.getSize() <= 65536 ? versionIdOfOsRelease (file.loadFileAsString()) : juce::String();
    return {};
}
} // namespace RezovErizo::Platform
