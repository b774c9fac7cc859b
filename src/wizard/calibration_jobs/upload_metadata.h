#pragma once

#include "wizard/calibration_jobs/metadata_sources.h"
#include "wizard/resume/stored_meta_values.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** The measurement metadata: the one JSON object ("meta") that describes a measurement
    to the service, with its members in a fixed order (the order is part of the format).

    build() runs on the message thread, reads only its MetadataSources and keeps one piece
    of state, the last logged (sampling rate, old-rule rate) pair, so that a second build
    of the same state does not log the rate again. The free functions below are pure and
    may be called from any thread. */
class UploadMetadataBuilder
{
public:
    /** Size budget of the metadata: multi-take capture records are charged 2048 bytes,
        capture-integrity entries 2560 bytes. */
    static constexpr int budgetBytes = 1966080;
    static constexpr int captureRecordBytes = 2048;
    static constexpr int integrityEntryBytes = 2560;
    static constexpr int maxCaptureRecords = budgetBytes / captureRecordBytes; // 960
    static constexpr int fullCaptureRecords = 360; // listed with their clock maps

    explicit UploadMetadataBuilder (WizardDebugLogger* log) : logger (log) {}

    /** The complete metadata object. Never fails; what is unknown is left out. */
    juce::var build (const MetadataSources& sources);

    /** The sampling rate the metadata states, logging it when it differs from what the
        processor alone would have given. */
    int samplingRate (const MetadataSources& sources);

private:
    WizardDebugLogger* logger;
    int lastRate = 0, lastOldRule = 0; // the last (s, o) pair seen
};

/** "system_info"'s machine facts, read from this machine now. */
SystemFacts readSystemFacts();

/** The "cpu" text of the first "model name" line of cpuinfo text: at most maxBytes bytes,
    cut at a character boundary; empty when the line is missing or not strict UTF-8. */
juce::String cpuModelFromCpuInfo (const juce::MemoryBlock& cpuInfo, int maxBytes = 63);

/** Memory as "system_info" writes it: whole MiB below 1024 as "<m>MB", else "<m/1024>GB". */
juce::String memorySizeText (std::int64_t bytes);

/** Copy of a capture record without its "clock_map" member (other members in order); the
    record itself when it is not an object or has none. */
juce::var readClockMap (const juce::var& record);

/** The enabled channels' speaker arrays in the order of "speaker_names", "is_subwoofer",
    "is_height", "speaker_channels". */
struct SpeakerArrays
{
    juce::Array<juce::var> names, isSub, isHeight, channels;
};
SpeakerArrays collectSpeakers (const MetadataSources::SpeakerTable& table);

/** The groups of the wizard state as four parallel tables (names may be null). */
void collectSpeakerGroups (const std::vector<MetadataSources::SpeakerGroup>& groups,
                           std::vector<std::vector<int>>& channels, std::vector<bool>& lfeFlags,
                           std::vector<int>& lfeReferences, juce::StringArray* names);

/** The collected groups in compact speaker indexes (the index of a channel among the
    enabled ones); dropped groups are left out of all outputs. Names are written only when
    both names and namesOut are given. */
void compactSpeakerGroups (const MetadataSources::SpeakerTable& table, const std::vector<std::vector<int>>& channels,
                           const std::vector<bool>& lfeFlags, const std::vector<int>& lfeReferences,
                           const juce::StringArray* names, juce::var& groupsOut, juce::var& lfeFlagsOut,
                           juce::var& lfeReferencesOut, juce::var* namesOut);

/** Sets "speaker_groups", "is_lfe_group", "lfe_timing_ref" and "group_names", in that
    order, from the sources' groups in compact speaker indexes. */
void setSpeakerGroupMembers (juce::DynamicObject& meta, const MetadataSources& sources);

/** {"speaker_names", "speaker_channels"} of a metadata object, leaving out the excluded
    channel (-1: none); void when the object gives no valid roster. */
juce::var speakerRosterFromMeta (const juce::var& meta, int excludedChannel);

/** The same roster read of a stored speaker layout, as the speaker-removal paths name it
    (also known as speakerLayoutWithoutChannel). */
inline juce::var speakerLayoutWithoutChannel (const juce::var& layout, int channel)
{
    return speakerRosterFromMeta (layout, channel);
}

/** Stored metadata complete enough for a resumed submit. */
bool isSubmittableMeta (const juce::var& meta);

/** The microphone gain as the metadata states it: rounded to 0.1 dB, halves away from
    zero, clamped to -99.9 ... 99.9. */
double metadataMicGain (double gainDb);
} // namespace RezovErizo::Wizard
