#pragma once

#include "wizard/resume/os_input_level_record.h"
#include "wizard/resume/speaker_groups.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** The wizard state and controller parts a stored speaker map is loaded into, implemented
    by the page controller. Message thread only. */
class SpeakerMapTarget
{
public:
    virtual ~SpeakerMapTarget() = default;

    virtual const std::vector<SpeakerOutput>& speakerTable() const = 0;
    virtual void setSpeakerTable (std::vector<SpeakerOutput> table) = 0;
    virtual void setSpeakerGroups (std::vector<SpeakerGroup> groups) = 0;
    /** Sends "onSpeakerGroups". */
    virtual void pushSpeakerGroups() = 0;

    virtual int selectedInputChannel() const = 0;
    /** gainDb is NaN when none is stored; name is empty when none is stored. */
    virtual void setMicrophone (int selectedInputChannel, double gainDb, const juce::String& name) = 0;
    virtual void setOsInputLevelRecord (const OsInputLevelRecord& record) = 0;
    /** The sweep level as the page's own headroom setting sets it: the controller's output
        level, the audio side's level cell (min (level, 1), atomic exchange), the sweep
        processor's gain and the session metadata's headroom, rewritten to disk. */
    virtual void applyHeadroom (double headroomDb, float level) = 0;

    /** The output count the resumed session recorded; 0 when none is known. */
    virtual int expectedOutputCount() const = 0;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** A line for the debug log on the wizard's channel; nothing without a logger. */
    virtual void log (int level, const juce::String& message) = 0;
};

/** Loads a stored measurement's "meta" into the target: its loudspeakers (compact order,
    placed on their physical outputs by "speaker_channels", else by fallbackChannels when
    given, else one per output from 0), its groups (only when loadGroups; the list is
    cleared either way), the microphone facts with "onMeasurementMicMeta", the OS input
    level record and a headroom of -120 ... 0 dB with "onMeasurementHeadroomMeta".
    context names the measurement in log lines. Nothing is refused: malformed parts are
    left out key by key. Message thread. */
void loadSpeakerMapFromMeta (SpeakerMapTarget& target, const juce::var& meta, const juce::String& context, bool loadGroups,
                             const juce::Array<int>* fallbackChannels);

/** The sweep level of a headroom in dB: 10^(dB / 20). */
float headroomLevel (double headroomDb);
} // namespace RezovErizo::Wizard
