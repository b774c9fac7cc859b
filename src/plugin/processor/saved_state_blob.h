#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace RezovErizo
{
/** The saved state's blob (juce::ValueTree::writeToStream's form) written without a copy
    of one large binary property: a session's embedded calibration may be tens of
    megabytes, and a tree that took a copy of it, written through a growing stream, held
    it three and four times over.

    A plain function; safe from any thread. */
namespace SavedStateBlob
{
/** Replaces dest with root's blob plus one more property, name, holding bytes (after
    root's own properties, where setProperty would have put it): the bytes JUCE's writer
    would make of that tree. dest is sized once, exactly, and the bytes copied into it
    once. */
void writeWithBinaryProperty (const juce::ValueTree& root, const juce::Identifier& name, const juce::MemoryBlock& bytes,
                              juce::MemoryBlock& dest);
} // namespace SavedStateBlob
} // namespace RezovErizo
