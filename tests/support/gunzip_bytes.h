#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace RezovErizo::Testing
{
/** The bytes a gzip member (as an upload store keeps it) expands to, read by JUCE's own
    decompressor rather than the code under test. */
inline juce::MemoryBlock gunzipped (const std::string& member)
{
    juce::MemoryInputStream compressed (member.data(), member.size(), false);
    juce::GZIPDecompressorInputStream gunzip (&compressed, false, juce::GZIPDecompressorInputStream::gzipFormat);
    juce::MemoryBlock expanded;
    gunzip.readIntoMemoryBlock (expanded);
    return expanded;
}
} // namespace RezovErizo::Testing
