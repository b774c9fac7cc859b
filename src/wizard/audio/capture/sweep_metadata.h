#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** What a sweep source knows about the sweep it holds. The default record (empty texts,
    false flags, zero numbers) describes no sweep. */
struct SweepMetadata
{
    juce::String name;                 // file name (last path component) or the memory image's name; empty when generated
    bool valid = false;                // describes a loaded or generated sweep
    double sampleRate = 0.0;           // Hz
    std::int64_t totalSamples = 0;     // start silence + sweep + end silence
    double durationSeconds = 0.0;      // totalSamples / sampleRate
    double f1 = 0.0;                   // start frequency, Hz
    double f2 = 0.0;                   // end frequency, Hz
    std::int64_t sweepStartSample = 0; // first sweep sample: the start silence
    std::int64_t sweepEndSample = 0;   // sweepStartSample + sweepLengthSamples
    std::int64_t sweepLengthSamples = 0;
    bool fromFile = false; // loaded from a file or a memory image
    juce::String sourceName; // the same text as name
};
} // namespace RezovErizo::Wizard
