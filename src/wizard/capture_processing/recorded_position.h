#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** One finished listening position, as its completion folds it from the channel capture
    states. Copied by value; message thread, like the controller that keeps the list. */
struct RecordedPosition
{
    int displayIndex = 0;   // 1-based, as the page numbers positions
    int stableId = 0;       // never reused within a session
    int uploadOrdinal = -1; // 0..98 on the upload grid; -1: none yet
    juce::String type { "main" };
    juce::Array<int> channels;        // the position's output channels in capture order
    juce::StringArray files;          // full paths of the saved recordings, in channel order
    juce::Array<int> fileChannelIndexes; // per file its index in channels; empty when the counts disagree
    juce::Array<juce::var> envelopes;    // per file the peak thumbnail
    juce::Array<juce::var> captureRecords;
    juce::Array<juce::int64> streamStarts;
    int streamEpoch = -1;
    juce::StringArray uploadNames; // server names once queued; empty: not queued yet
    bool imported = false;         // rebuilt from a resumed measurement's server files
};
} // namespace RezovErizo::Wizard
