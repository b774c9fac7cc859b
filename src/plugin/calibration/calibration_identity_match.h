#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Whether a calibration file, after its redirects, carries the wanted uuid: its
    final file's recipe uuid equals it, or a redirect on the way superseded it
    (both compared trimmed and in lower case). On a match returns the final file's
    uuid and writes the final file to match (when match is not null); otherwise
    returns an empty text and leaves match alone. Any thread. */
juce::String uuidOfFileIfItMatches (const juce::File& file, const juce::String& wantedUuid, juce::File* match);
} // namespace RezovErizo
