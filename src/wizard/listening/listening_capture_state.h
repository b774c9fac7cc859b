#pragma once

#include "wizard/capture_processing/channel_capture_state.h"
#include "wizard/capture_processing/recorded_position.h"
#include "wizard/dsp/take_analysis.h"
#include "wizard/dsp/take_lanes.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
struct MultiTakeProfile;

/** The listening-position captures of a wizard session: the position being recorded, its
    scratch lists, the finished positions and what the capture starts read of their neighbours
    (the nearfield row's are GeoRowCaptureState). Message thread only. */
struct ListeningCaptureState
{
    // The listening position being recorded.
    int listeningChannelIndex = -1; // index into listeningChannels of the sweep running; -1: none. Also known as captureChannelIndex
    juce::Array<int> listeningChannels; // enabled outputs in capture order; a retried channel is appended
    juce::Array<int> positionChannels;  // listeningChannels as the position started
    bool positionChannelsStarted = false; // the index ran past the end; waiting for the processing
    int positionRoundSeq = -1; // the position's round number (its files' rec%04d)
    int captureSequence = 0;   // numbers started positions and diagnostic records; never reset
    std::map<int, std::unique_ptr<ChannelCaptureState>> channelCaptureStates; // by output channel
    double listeningProgressHighWater = 0.0; // highest progress sent for the position
    std::size_t listeningLaneMark = 0;       // listening scratch length at the position's start
    juce::StringArray positionRecordingFiles; // written for the position; deleted when it is stopped
    // The rest of the completion's scratch lists, empty outside it.
    juce::Array<juce::var> positionEnvelopes, positionArrivals, positionCaptureRecords;
    juce::Array<std::int64_t> positionStreamStarts;
    // The session's finished listening positions, oldest first, with a resumed
    // measurement's stored ones (imported); recordedPositionCount is the newest one's
    // display index (also known as positionCount). Also known as positions.
    juce::Array<RecordedPosition> recordedPositions;
    int positionSidCounter = 0; // last stable id handed out; also known as lastStableId
    juce::StringArray pathCalls; // what the processing paths still to come were asked, in order

    // What the capture starts read of their neighbours until those keep them.
    bool osInputLevelEnabled = false;
    bool osInputLevelCopyTaken = false;
    bool splAnchorAllowed = false;
    const MultiTakeProfile* frozenMultiTakeProfile = nullptr; // none for a fresh session
    int recordedPositionCount = 0;
    int recordedGeoCaptureCount = 0;
    int recordingPositionIndex = -1; // the listening position being recorded and saved
    double preSweepDelaySeconds = 7.0;
    float headroomGain = 0.1f; // linear; reported as 20 log10 of it
    juce::String positionType { "main" };
    bool multiTakeSessionMode = true; // false: single-take captures of adopted older sessions; also known as multiTakeSession
    bool writeArrivalsSidecar = true;
    bool writeEnvelopesSidecar = true;
    std::vector<double> envelopePeaks = makeEnvelopePeaks();
    juce::StringArray pendingTakeFiles;

    // The capture scratch that the multi-take combines reuse; freed only when no job runs.
    ClusterBarHistory listeningScratch;
    TakeLaneSet listeningLanes;

    static std::vector<double> makeEnvelopePeaks()
    {
        std::vector<double> peaks;
        peaks.reserve (152);
        peaks.resize (101, 0.0);
        return peaks;
    }
};
} // namespace RezovErizo::Wizard
