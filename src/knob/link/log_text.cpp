/*
 * Turns arbitrary bytes into printable ASCII; the other two overloads end in the one with a
 * length.
 */
#include "knob/link/log_text.h"

#include <cstring>

namespace RezovErizo
{
std::string escapedForLog (const char* text, size_t length)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    if (text == nullptr)
        return result;
    result.reserve (length);
    for (size_t i = 0; i < length; ++i)
    {
        // Unsigned, so that a byte such as 0xE9 gives the digit indexes 14 and 9 and not negative
        // ones.
        const auto byte = static_cast<unsigned char> (text[i]);
        if (byte >= 0x20 && byte <= 0x7E && byte != '\\')
        {
            result.push_back (static_cast<char> (byte));
            continue;
        }
        result += "\\x";
        result.push_back (digits[byte >> 4]);
        result.push_back (digits[byte & 15]);
    }
    return result;
}

std::string escapedForLog (const char* text)
{
    return text == nullptr ? std::string() : escapedForLog (text, std::strlen (text));
}

std::string escapedForLog (const std::string& text)
{
    // Passing the size keeps text after an embedded zero byte, which comes out as \x00.
    return escapedForLog (text.data(), text.size());
}
} // namespace RezovErizo
