#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** The facts of one measurement session that "session_metadata.json" in its folder
    describes: who made it, the machine and devices, the rate and level, the loudspeakers,
    the listening positions and the sweep. The measurement manager owns the record and
    keeps it current; writeSessionMetadata turns it into the file.

    A plain record: read and written on the message thread. */
struct SessionMetadata
{
    struct Position
    {
        juce::String name;
        juce::String type; // empty: "primary"
    };

    juce::String session_id, wizard_version, measurement_name;
    juce::String os, arch, cpu, ram;
    bool separateDevices = false;
    juce::String input_device, output_device; // with separate devices
    juce::String interface;                   // otherwise
    juce::String driver;
    int input_channels = 0, selected_input = 0, output_channels = 0, sampling_rate = 0;
    juce::String bitdepth;
    float headroom_db = 0.0f;
    juce::String channel_order;
    bool use_thx_crossovers = false;
    juce::StringArray speaker_names;
    std::vector<bool> is_subwoofer, is_height;
    std::vector<std::vector<int>> speaker_groups;
    std::vector<Position> positions;
    juce::StringArray positionTypesOverride; // not empty: written instead of the positions' types
    double sweepLengthSeconds = 0.0, startSilenceSeconds = 0.0, stopSilenceSeconds = 0.0;
    bool use_sweep_file = false;
    juce::String sweep_file_name;
    bool multiTake = false;
    bool clockDriftReference = false;
    int nominal_spacing = 0, extended_total = 0;
    juce::File sessionFolder;
};

/** The file's text: JUCE's multi-line JSON (two spaces per level) with CR LF line ends. */
juce::String buildSessionMetadataJson (const SessionMetadata& record);

/** Replaces "session_metadata.json" in the record's session folder through a flushed
    temporary file and a rename; the folder is not created. False when it could not be
    written (the file then stays as it was). */
bool writeSessionMetadata (const SessionMetadata& record);
} // namespace RezovErizo::Wizard
