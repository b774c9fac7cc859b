#include "common/auth/secret_scrubber.h"

#include <string>

namespace RezovErizo::Wizard
{
namespace
{
using Text = std::u32string;

Text toText (const juce::String& s)
{
    Text out;
    for (auto p = s.getCharPointer(); ! p.isEmpty();)
        out.push_back (static_cast<char32_t> (p.getAndAdvance()));
    return out;
}

juce::String fromText (const Text& t)
{
    juce::String out;
    out.preallocateBytes (t.size());
    for (auto c : t)
        out += juce::String::charToString (static_cast<juce::juce_wchar> (c));
    return out;
}

bool isJsonSpace (char32_t c) noexcept
{
    return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n';
}

std::size_t skipSpace (const Text& s, std::size_t i)
{
    while (i < s.size() && isJsonSpace (s[i]))
        ++i;
    return i;
}

// One past the closing quote of the string that opens at `open`, or the end.
std::size_t stringEnd (const Text& s, std::size_t open)
{
    for (auto i = open + 1; i < s.size(); ++i)
    {
        if (s[i] == U'\\')
            ++i;
        else if (s[i] == U'"')
            return i + 1;
    }
    return s.size();
}

Text redactMembers (const Text& s, const std::vector<Text>& quotedNames)
{
    Text out;
    std::size_t pos = 0;

    for (;;)
    {
        auto best = Text::npos;
        std::size_t bestLength = 0;
        for (const auto& name : quotedNames)
        {
            const auto found = s.find (name, pos);
            if (found < best)
            {
                best = found;
                bestLength = name.size();
            }
        }

        if (best == Text::npos)
            break;

        auto i = skipSpace (s, best + bestLength);
        if (i >= s.size() || s[i] != U':')
        {
            out.append (s, pos, i - pos);
            pos = i;
            continue;
        }

        i = skipSpace (s, i + 1);
        if (i >= s.size() || s[i] != U'"')
        {
            out.append (s, pos, i - pos);
            pos = i;
            continue;
        }

        out.append (s, pos, i - pos);
        out += U"\"<redacted>\"";
        pos = stringEnd (s, i);
    }

    out.append (s, pos, Text::npos);
    return out;
}
} // namespace

juce::String SecretScrubber::redact (const juce::String& text, const juce::StringArray& memberNames,
                                     const juce::StringArray& secrets)
{
    std::vector<Text> quotedNames;
    for (const auto& name : memberNames)
        quotedNames.push_back (toText ("\"" + name + "\""));

    auto result = fromText (redactMembers (toText (text), quotedNames));

    for (const auto& secret : secrets)
        if (secret.isNotEmpty())
            result = result.replace (secret, redacted);

    return result;
}

juce::String SecretScrubber::snippetForLog (const juce::String& text, const juce::StringArray& memberNames,
                                            const juce::StringArray& secrets, int maxChars)
{
    const auto cut = redact (text, memberNames, secrets).substring (0, juce::jmax (0, maxChars));

    juce::String out;
    for (auto p = cut.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        out += (c < 32 || c == 127) ? juce::String (" ") : juce::String::charToString (c);
    }
    return out;
}
} // namespace RezovErizo::Wizard
