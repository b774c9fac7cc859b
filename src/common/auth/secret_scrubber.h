#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Takes secrets out of texts that are about to be logged: answer bodies of the
    sign-in endpoints and messages that may echo them. One pass over the text, so
    the time grows with its length; a snippet reads only as far as it needs.

    Plain functions of their arguments; safe from any thread. */
struct SecretScrubber
{
    static constexpr const char* redacted = "<redacted>";

    /** The text with the string value of every member named in memberNames (at any
        depth; a value left unterminated runs to the end) replaced by "<redacted>",
        and every occurrence of each non-empty text of secrets as well. */
    static juce::String redact (const juce::String& text, const juce::StringArray& memberNames,
                                const juce::StringArray& secrets);

    /** The first maxChars characters of what redact gives, every character below 32
        or equal to 127 turned into a space. Only the part of the text those
        characters come from is scanned (a secret or a member value that begins in it
        is followed to its end). */
    static juce::String snippetForLog (const juce::String& text, const juce::StringArray& memberNames,
                                       const juce::StringArray& secrets, int maxChars);
};
} // namespace RezovErizo::Wizard
