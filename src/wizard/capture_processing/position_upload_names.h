#pragma once

#include "wizard/capture_processing/recorded_position.h"

namespace RezovErizo::Wizard
{
/** The upload grid holds 99 position ordinals, 0 to 98. */
inline constexpr int uploadGridPositions = 99;

/** How one file of a listening position is named for the upload queue and the service. */
struct PositionFileUpload
{
    int slot = 0;              // the file's index in the position's channels
    juce::String positionKey;  // "pos<stableId>_ch<file index>"
    juce::String channelLabel; // the output channel, as decimal text
    juce::String serverName;   // "%03d%03d.wav" of (ordinal, slot)
};

/** The names of file `index` of the position. The server never sees output channel
    numbers: the slot names the file. */
PositionFileUpload positionFileUpload (const RecordedPosition& position, int index);
} // namespace RezovErizo::Wizard
