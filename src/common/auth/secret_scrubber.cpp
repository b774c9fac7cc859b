#include "common/auth/secret_scrubber.h"

#include <limits>
#include <string>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
using Text = std::u32string;
using Cursor = juce::String::CharPointerType;

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

Text toText (const juce::String& s)
{
    Text out;
    for (auto p = s.getCharPointer(); ! p.isEmpty();)
        out.push_back (static_cast<char32_t> (p.getAndAdvance()));
    return out;
}

juce::String fromText (const Text& t)
{
    static_assert (sizeof (juce::juce_wchar) == sizeof (char32_t));
    return juce::String (juce::CharPointer_UTF32 (reinterpret_cast<const juce::juce_wchar*> (t.c_str())));
}

bool isJsonSpace (juce::juce_wchar c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True when the text at p begins with pattern; p is moved past it only then.
bool consume (Cursor& p, const Text& pattern)
{
    auto q = p;
    for (auto c : pattern)
        if (q.isEmpty() || static_cast<char32_t> (q.getAndAdvance()) != c)
            return false;
    p = q;
    return true;
}

void skipSpace (Cursor& p)
{
    while (! p.isEmpty() && isJsonSpace (*p))
        ++p;
}

// Past the closing quote of the string whose opening quote p has just passed, or
// to the end when it is unterminated.
void skipStringRest (Cursor& p)
{
    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();
        if (c == '\\' && ! p.isEmpty())
            ++p;
        else if (c == '"')
            return;
    }
}

/** One left-to-right pass: a member name in quotes followed by ":" and a string gets
    that string replaced, an occurrence of a secret is replaced, everything else is
    copied. Each character is looked at once, plus a comparison with the patterns
    that could begin there, so the time grows with the text's length; the pass stops
    once `limit` characters are out. */
class Scrubber
{
public:
    Scrubber (const juce::StringArray& memberNames, const juce::StringArray& secrets)
    {
        for (const auto& name : memberNames)
            quotedNames.push_back (toText ("\"" + name + "\""));
        for (const auto& secret : secrets)
            if (secret.isNotEmpty())
                secretTexts.push_back (toText (secret));
    }

    Text run (const juce::String& text, std::size_t limit) const
    {
        Text out;
        auto p = text.getCharPointer();

        while (! p.isEmpty() && out.size() < limit)
        {
            if (*p == '"' && redactMemberValue (p, out))
                continue;
            if (replaceSecret (p, out))
                continue;
            out.push_back (static_cast<char32_t> (p.getAndAdvance()));
        }
        return out;
    }

private:
    bool redactMemberValue (Cursor& p, Text& out) const
    {
        for (const auto& name : quotedNames)
        {
            auto q = p;
            if (! consume (q, name))
                continue;

            skipSpace (q);
            if (q.isEmpty() || *q != ':')
                continue;
            ++q;
            skipSpace (q);
            if (q.isEmpty() || *q != '"')
                continue;

            for (auto copy = p; copy != q;)
                out.push_back (static_cast<char32_t> (copy.getAndAdvance()));
            out += U"\"<redacted>\"";
            ++q;
            skipStringRest (q);
            p = q;
            return true;
        }
        return false;
    }

    bool replaceSecret (Cursor& p, Text& out) const
    {
        for (const auto& secret : secretTexts)
        {
            if (static_cast<char32_t> (*p) == secret.front() && consume (p, secret))
            {
                out += U"<redacted>";
                return true;
            }
        }
        return false;
    }

    std::vector<Text> quotedNames;
    std::vector<Text> secretTexts;
};
} // namespace

juce::String SecretScrubber::redact (const juce::String& text, const juce::StringArray& memberNames,
                                     const juce::StringArray& secrets)
{
    return fromText (Scrubber (memberNames, secrets).run (text, unlimited));
}

juce::String SecretScrubber::snippetForLog (const juce::String& text, const juce::StringArray& memberNames,
                                            const juce::StringArray& secrets, int maxChars)
{
    const auto limit = static_cast<std::size_t> (juce::jmax (0, maxChars));
    auto out = Scrubber (memberNames, secrets).run (text, limit);

    if (out.size() > limit)
        out.resize (limit);
    for (auto& c : out)
        if (c < 32 || c == 127)
            c = U' ';
    return fromText (out);
}
} // namespace RezovErizo::Wizard
