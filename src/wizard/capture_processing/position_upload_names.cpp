/*
 * Derives the slot, key, label and server name of one file from its position, falling back to the
 * file index when no channel index is recorded for it.
 */
#include "wizard/capture_processing/position_upload_names.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
PositionFileUpload positionFileUpload (const RecordedPosition& position, int index)
{
    PositionFileUpload file;
    file.slot = index < position.fileChannelIndexes.size() ? position.fileChannelIndexes[index] : index;
    file.positionKey = "pos" + juce::String (position.stableId) + "_ch" + juce::String (index);
    if (file.slot < 0)
        file.channelLabel = "0";
    else if (file.slot < position.channels.size())
        file.channelLabel = juce::String (position.channels[file.slot]);
    else
        file.channelLabel = juce::String (file.slot);
    // Ordinal 4 and slot 2 give "004002.wav"; an unassigned ordinal of -1 is written as 000.
    file.serverName = juce::String::formatted ("%03d%03d.wav", std::max (position.uploadOrdinal, 0), file.slot);
    return file;
}
} // namespace RezovErizo::Wizard
