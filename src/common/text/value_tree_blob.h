#pragma once

#include <cstddef>

namespace RezovErizo
{
/** True when the bytes are a juce::ValueTree blob (ValueTree::writeToStream's form)
    that JUCE's reader can take without harm, so a host's saved state is checked with
    this before ValueTree::readFromData sees it.

    JUCE's reader trusts the blob: it recurses once per nested tree and array, reserves
    and loops over whatever counts the blob states (a count of 2^31 properties runs for
    minutes), and makes texts of bytes without checking them. This walks the same form
    without recursion and refuses a blob whose nesting is deeper than maxNesting, whose
    counts are more than its remaining bytes could hold, that ends inside a value, has
    a negative count, an empty type or property name, texts that are not strict UTF-8, or
    a NaN (which no state of ours holds, and which JUCE cannot make text of without
    undefined behaviour).

    A plain function; safe from any thread. */
bool isReadableValueTreeBlob (const void* data, std::size_t size, int maxNesting = 256);
} // namespace RezovErizo
