#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** One nearfield (geometry) capture file of the session, as the controller's one list of
    them holds it: the geo save adds it, the row's end promotes and releases it, the upload
    queue, the re-measure snapshot, the row roll-back, the capture deletions and the speaker
    prune read it. A plain record; the list lives on the message thread. */
struct GeoCaptureFile
{
    juce::String path;       // the WAV file in the session's Geo folder (a shadow name while re-measured)
    juce::String serverName; // "geo/RRRCCC.wav" with row and channel, whatever the local name
    int channel = -1;        // the output channel played
    int row = -1;            // the parked channel of the row that wrote it
    bool queued = false;     // handed to the upload queue (or an offline row), or found missing
    bool held = false;       // of the row in progress: not queued before the row ends

    /** The upload queue's position key, "geo<row>_ch<channel>". */
    juce::String uploadKey() const { return "geo" + juce::String (row) + "_ch" + juce::String (channel); }
};
} // namespace RezovErizo::Wizard
