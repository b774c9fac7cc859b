#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace RezovErizo
{
/** Bytes from outside the process (files, peers, the service, saved states) are
    checked here before they become a juce::String: JUCE's UTF-8 decoder trusts
    its input and reads past the end of a sequence that is cut short or malformed.

    Strict means: every sequence complete, no overlong forms, no surrogates, no
    code point above U+10FFFF, and no zero byte (a juce::String would end there). */
bool isStrictUtf8 (const void* data, std::size_t size) noexcept;

/** True when the text's own storage is strict UTF-8. A juce::String made from a
    char pointer takes the bytes unchecked, and its functions then read past the
    end of a malformed sequence: text of unknown origin is checked with this first. */
bool holdsStrictUtf8 (const juce::String& text) noexcept;

/** The bytes as text when they are strict UTF-8; otherwise a failure naming the
    byte offset of the first fault, with text left as it was. */
juce::Result decodeStrictUtf8 (const void* data, std::size_t size, juce::String& text);

/** decodeStrictUtf8, giving empty text on a failure. */
juce::String strictUtf8OrEmpty (const void* data, std::size_t size);

/** The bytes up to the first zero byte (all of them when there is none) as text,
    for fixed-size fields padded with zeros; empty when they are not strict UTF-8. */
juce::String strictUtf8UpToZero (const void* data, std::size_t size);
} // namespace RezovErizo
