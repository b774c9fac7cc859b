#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** One finished listening position: its channels, the files saved for them with their
    thumbnails, capture records and stream starts, and where its files go on the upload
    grid. A plain value, copied whole; message thread. */
struct RecordedPosition
{
    int displayIndex = 0;      // the 1-based number the page shows
    int stableId = 0;          // never reused within a session ("position_stable_id")
    int uploadOrdinal = -1;    // 0..98 on the upload grid; -1: none yet
    juce::String type;         // "main" or "client"
    juce::Array<int> channels; // every output channel of the position, in capture order
    juce::StringArray files;   // the saved recordings, in the order of channels
    juce::Array<int> fileChannelIndexes; // each file's index in channels; empty when the counts disagree
    juce::Array<juce::var> envelopes;      // per file: its peak thumbnail
    juce::Array<juce::var> captureRecords; // per file: its capture record (void outside multi-take sessions)
    juce::Array<std::int64_t> streamStarts; // per file: where its capture began on the stream; -1 unknown
    int streamEpoch = -1;      // the master callback's stream generation at completion; -1 unknown
    juce::StringArray uploadNames; // "%03d%03d.wav" per file once queued; empty: not queued
    bool imported = false;     // rebuilt from a resumed measurement's files; never queued
};
} // namespace RezovErizo::Wizard
