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

    const auto nextFeed = [bytes, size] (std::size_t from) {
        const auto* feed = static_cast<const char*> (std::memchr (bytes + from, '\n', size - from));
        return feed == nullptr ? size : (std::size_t) (feed - bytes);
    };
    std::size_t ends = 0;
    for (auto at = nextFeed (0); at < size; at = nextFeed (at + 1))
        ++ends;

    // Runs between line feeds are copied whole; a CR just before a feed is the old end's.
    std::string out;
    out.reserve (size + ends * endSize);
    std::size_t from = 0;
    while (from < size)
    {
        auto to = nextFeed (from);
        if (to == size)
        {
            out.append (bytes + from, size - from);
            break;
        }
        const auto next = to + 1;
        if (to > from && bytes[to - 1] == '\r')
            --to;
        out.append (bytes + from, to - from);
        out.append (lineEnd, endSize);
        from = next;
    }
    // The bytes were the string's own (valid UTF-8); only ASCII line ends changed.
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}
} // namespace RezovErizo
