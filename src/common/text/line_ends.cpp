#include "common/text/line_ends.h"

#include <cstring>
#include <string>

namespace RezovErizo
{
juce::String withLineEnds (const juce::String& text, const char* lineEnd)
{
    const char* bytes = text.toRawUTF8();
    const auto size = std::strlen (bytes);
    const auto endSize = std::strlen (lineEnd);

    std::size_t ends = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] == '\n')
            ++ends;

    std::string out;
    out.reserve (size + ends * endSize);
    for (std::size_t i = 0; i < size; ++i)
    {
        const char c = bytes[i];
        if (c == '\r' && i + 1 < size && bytes[i + 1] == '\n')
            continue; // the LF that follows writes the end
        if (c == '\n')
            out.append (lineEnd, endSize);
        else
            out.push_back (c);
    }
    // The bytes were the string's own (valid UTF-8); only ASCII line ends changed.
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}
} // namespace RezovErizo
