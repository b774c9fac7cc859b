#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace RezovErizo::Wizard::ScanPrimitives
{
/** The byte tests and moves the hand-written scanners of both telemetry scrubbers (the
    wizard's diagnostic scrubber and the desktop host's) are built from. They work
    on bytes, as the patterns they stand for do: ASCII classes of the C locale, nothing
    above 0x7F counts as a letter, a digit or white space. Pure functions; any thread. */

inline char lowerAscii (char c)
{
    return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c;
}

inline bool isAlpha (char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool isDigit (char c)
{
    return c >= '0' && c <= '9';
}

inline bool isAlnum (char c)
{
    return isAlpha (c) || isDigit (c);
}

/** \w of the C locale and of Python's bytes patterns: the boundary "\b" sits between a
    word byte and a non-word byte. */
inline bool isWordByte (char c)
{
    return isAlnum (c) || c == '_';
}

/** \s on bytes: blank, tab, line feed, vertical tab, form feed, carriage return. */
inline bool isSpaceByte (char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/** A path separator of either form: '/' or '\\'. */
inline bool isSeparator (char c)
{
    return c == '/' || c == '\\';
}

inline bool isOneOf (char c, std::string_view set)
{
    return set.find (c) != std::string_view::npos;
}

/** The text with A-Z lowered, every other byte kept. */
inline std::string lowerAsciiCopy (std::string_view text)
{
    std::string lowered (text);
    for (auto& c : lowered)
        c = lowerAscii (c);
    return lowered;
}

/** Case-insensitive (ASCII) comparison of the text at pos with a lower-case literal. */
inline bool literalAt (std::string_view text, std::size_t pos, std::string_view lowerLiteral)
{
    if (pos > text.size() || text.size() - pos < lowerLiteral.size())
        return false;
    for (std::size_t i = 0; i < lowerLiteral.size(); ++i)
        if (lowerAscii (text[pos + i]) != lowerLiteral[i])
            return false;
    return true;
}

/** Past every byte accept takes from pos on. */
template <typename Accept>
std::size_t skipWhile (std::string_view text, std::size_t pos, Accept accept)
{
    while (pos < text.size() && accept (text[pos]))
        ++pos;
    return pos;
}
} // namespace RezovErizo::Wizard::ScanPrimitives
