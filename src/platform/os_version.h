#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Platform
{
/** The operating system's version as /etc/os-release (else /usr/lib/os-release) names it (its VERSION_ID, for
    example "12"); empty when the file or the field is missing. Any thread. */
juce::String operatingSystemVersion();

/** The VERSION_ID value of an os-release text: the last such line wins, one pair of
    enclosing double or single quotes is removed; empty when there is none. */
juce::String versionIdOfOsRelease (const juce::String& osReleaseText);
} // namespace RezovErizo::Platform
