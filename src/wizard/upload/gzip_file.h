#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Compresses the whole file into `out` as one gzip member (RFC 1952, zlib's default
    level, header time 0 and no name), so that every process writes the same bytes for
    the same file. False when the file cannot be opened or read; `out` is then empty. */
bool gzipFileToMemory (const juce::File& file, juce::MemoryBlock& out);
} // namespace RezovErizo::Wizard
