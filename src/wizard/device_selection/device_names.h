#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** How endpoint names and identifiers are written and compared. Pure functions; any thread. */

/** The lowercase hexadecimal of the text's UTF-8 bytes. */
juce::String hexOfUtf8 (const juce::String& text);

/** The SHA-256 digest of the text's UTF-8 bytes as 64 lowercase hexadecimal digits; an empty text gives an
    empty text (not the digest of nothing). Device UIDs reach the page and reports only in this form. */
juce::String sha256HexOfUtf8 (const juce::String& text);

/** The name without a trailing instance number: "Speakers (2)" and "Speakers ()" give "Speakers";
    "Speakers (USB)" and "(2)" stay as they are. */
juce::String stripInstanceSuffix (const juce::String& name);
} // namespace RezovErizo::Wizard
