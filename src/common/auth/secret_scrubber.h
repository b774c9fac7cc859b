#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Takes secrets out of texts that are about to be logged: answer bodies of the
    sign-in endpoints and messages that may echo them.

    Plain functions of their arguments; safe from any thread. */
struct SecretScrubber
{
    static constexpr const char* redacted = "<redacted>";

    /** The text with the string value of every member named in memberNames (at any
        depth; a value left unterminated runs to the end) replaced by "<redacted>",
        and every occurrence of each non-empty text of secrets as well. */
    static juce::String redact (const juce::String& text, const juce::StringArray& memberNames,
                                const juce::StringArray& secrets);

    /** redact, then the first maxChars characters, every character below 32 or equal
        to 127 turned into a space. */
    static juce::String snippetForLog (const juce::String& text, const juce::StringArray& memberNames,
                                       const juce::StringArray& secrets, int maxChars);
};
} // namespace RezovErizo::Wizard
