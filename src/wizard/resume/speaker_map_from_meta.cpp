/*
 * Loads a stored measurement's metadata into the wizard through SpeakerMapTarget. When speaker
 * names are present, it works out their physical outputs, builds a new table, derives the groups
 * from that table, and only then hands both to the target. Microphone facts, the OS input level
 * record and the headroom follow in any case, even without names. Each part checks its own values,
 * so a malformed one does not stop those after it.
 */
#include "wizard/resume/speaker_map_from_meta.h"

#include "wizard/resume/stored_meta_values.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
const GroupDropTexts storedGroupTexts {
    "WebWizard: skipped LFE group from meta (no valid speaker indices after compact map)",
    "WebWizard: skipped group from meta (invalid main compact index)",
};

// The caller's default stands in for a flag that is not stored. Only the upper bound is checked,
// so index must not be negative.
bool flagAt (const juce::var& array, int index, bool otherwise)
{
    const auto* elements = array.getArray();
    return elements != nullptr && index < elements->size() ? static_cast<bool> (elements->getReference (index)) : otherwise;
}

juce::Array<int> physicalChannels (const juce::var& meta, int count, const juce::Array<int>* fallback)
{
    // The stored channels win; the fallback is used only when they give an empty list. It is
    // wrapped as a var so that both sources pass through the same conversion with the same count.
    auto channels = varArrayToIntArray (meta["speaker_channels"], count);
    if (channels.isEmpty() && fallback != nullptr)
        channels = varArrayToIntArray (juce::var (juce::Array<juce::var> (fallback->begin(), fallback->size())), count);
    return channels;
}

std::vector<SpeakerOutput> speakerTableOf (const juce::var& meta, const juce::Array<juce::var>& names,
                                           const juce::Array<int>& channels, std::vector<SpeakerOutput> previous)
{
    const auto& subwoofers = meta["is_subwoofer"];
    const auto& heights = meta["is_height"];
    const int count = names.size();
    if (channels.isEmpty())
    {
        // One loudspeaker per output from 0; role flags not stored keep what they were.
        previous.resize (static_cast<std::size_t> (count));
        for (int k = 0; k < count; ++k)
        {
            auto& output = previous[static_cast<std::size_t> (k)];
            output.enabled = true;
            output.name = names.getReference (k).toString();
            output.isSubwoofer = flagAt (subwoofers, k, output.isSubwoofer);
            output.isHeight = flagAt (heights, k, output.isHeight);
        }
        return previous;
    }

    // This relies on channels holding one entry per name, none negative, with the highest last,
    // because the last one sizes the table. Three names on channels {0, 1, 4} give five outputs,
    // with 2 and 3 left disabled and unnamed.
    std::vector<SpeakerOutput> table (static_cast<std::size_t> (channels.getLast() + 1));
    for (int k = 0; k < count; ++k)
    {
        auto& output = table[static_cast<std::size_t> (channels[k])];
        output.enabled = true;
        output.name = names.getReference (k).toString();
        output.isSubwoofer = flagAt (subwoofers, k, false);
        output.isHeight = flagAt (heights, k, false);
    }
    return table;
}

// Without a device info object the microphone facts stay untouched and no event is sent. With one,
// a missing gain or name is passed on as NaN or empty and so replaces the earlier value, while a
// missing input channel keeps it.
void loadMicrophone (SpeakerMapTarget& target, const juce::var& deviceInfo)
{
    auto* info = deviceInfo.getDynamicObject();
    if (info == nullptr)
        return;

    int selected = target.selectedInputChannel();
    if (info->hasProperty ("selected_input"))
    {
        // Out of range or not a whole number: the channel stays as it was.
        if (int stored = 0; readWholeInteger (info->getProperty ("selected_input"), stored))
            selected = juce::jmax (0, stored);
    }
    double gain = std::numeric_limits<double>::quiet_NaN();
    // Rounded to tenths, then limited: 12.34 becomes 12.3 and 120 becomes 99.9.
    if (const auto& stored = info->getProperty ("mic_gain_db"); info->hasProperty ("mic_gain_db") && isFiniteNumber (stored))
        gain = juce::jlimit (-99.9, 99.9, std::round (static_cast<double> (stored) * 10.0) / 10.0);
    juce::String name;
    if (info->hasProperty ("mic_name"))
        name = normalizeSingleLineText (info->getProperty ("mic_name").toString());
    target.setMicrophone (selected, gain, name);

    auto* event = new juce::DynamicObject();
    event->setProperty ("selectedInput", selected);
    // NaN has no JSON form, so an unknown gain is left out of the event.
    if (! std::isnan (gain))
        event->setProperty ("micGainDb", gain);
    if (name.isNotEmpty())
        event->setProperty ("micName", name);
    target.pushToPage ("onMeasurementMicMeta", juce::var (event));
}

void loadHeadroom (SpeakerMapTarget& target, const juce::var& meta)
{
    auto* object = meta.getDynamicObject();
    if (object == nullptr || ! object->hasProperty ("headroom_db"))
        return;
    const auto& stored = object->getProperty ("headroom_db");
    if (! isFiniteNumber (stored))
        return;
    const double headroomDb = stored.isDouble() ? static_cast<double> (stored) : static_cast<double> (static_cast<juce::int64> (stored));
    // A value outside the range is ignored, not limited, so the current level stays. Both ends are
    // accepted.
    if (headroomDb < -120.0 || headroomDb > 0.0)
        return;
    target.applyHeadroom (headroomDb, headroomLevel (headroomDb));
    auto* event = new juce::DynamicObject();
    event->setProperty ("headroomDb", headroomDb);
    target.pushToPage ("onMeasurementHeadroomMeta", juce::var (event));
}
} // namespace

// 0 dB gives 1.0, -20 dB gives 0.1 and -6 dB about 0.501.
float headroomLevel (double headroomDb) { return static_cast<float> (std::pow (10.0, headroomDb / 20.0)); }

void loadSpeakerMapFromMeta (SpeakerMapTarget& target, const juce::var& meta, const juce::String& context, bool loadGroups,
                             const juce::Array<int>* fallbackChannels)
{
    if (const auto* names = meta["speaker_names"].getArray(); names != nullptr && ! names->isEmpty())
    {
        const int count = names->size();
        const auto channels = physicalChannels (meta, count, fallbackChannels);
        auto table = speakerTableOf (meta, *names, channels, target.speakerTable());
        if (! channels.isEmpty())
        {
            const int last = channels.getLast();
            const int recorded = target.expectedOutputCount();
            // Outputs count from 0, so channel 5 needs six of them: a recorded count of 6 passes
            // and 5 is logged. The map is loaded either way.
            if (recorded > 0 && recorded <= last)
                target.log (1, "WebWizard: measurement speaker map needs output channel " + juce::String (last)
                                   + " but the original session recorded only " + juce::String (recorded)
                                   + " output(s) (context: " + context + ")");
        }

        std::vector<SpeakerGroup> groups;
        if (loadGroups)
        {
            // Must run before the table is moved into the target, as both the compact map and the
            // automatic names read it.
            auto built = buildSpeakerGroups (StoredGroupLists::fromObject (meta), compactToPhysicalMap (table), table,
                                             storedGroupTexts);
            for (const auto& warning : built.warnings)
                target.log (1, warning);
            groups = std::move (built.groups);
        }
        // Taken before the move below, after which groups no longer has a dependable size.
        const auto groupCount = groups.size();
        target.setSpeakerTable (std::move (table));
        // With loadGroups off this list is empty, which clears the previous groups.
        target.setSpeakerGroups (std::move (groups));
        target.log (2, "WebWizard: loaded " + juce::String (count) + " speakers, " + juce::String (groupCount)
                           + " groups (context: " + context + ")");
        target.pushSpeakerGroups();
    }

    const auto& deviceInfo = meta["device_info"];
    loadMicrophone (target, deviceInfo);
    target.setOsInputLevelRecord (parseOsInputLevelRecord (deviceInfo));
    loadHeadroom (target, meta);
}
} // namespace RezovErizo::Wizard
