/*
 * Builds the JSON object that describes a measurement to the service, and reads such objects back
 * when they were stored. build() lays down the members in their fixed order: speakers, rate and
 * names, speaker groups, positions, then sweep, device, system and microphone calibration. The
 * sampling rate is settled before the sweep part, which looks up its profile by that rate. Speaker
 * groups are first collected by channel number and then translated into positions among the
 * enabled channels, the same positions the speaker arrays use. The remaining functions check
 * stored metadata, cut a roster out of it, or format single values.
 */
#include "wizard/calibration_jobs/upload_metadata.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/calibration_jobs/device_diagnostics.h"
#include "wizard/device_selection/channel_name_formatter.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
juce::var newObject()
{
    // The var owns the object by reference count. Callers fill it through the raw pointer from
    // getDynamicObject(), which is valid only while a var still holds the object.
    return juce::var (new juce::DynamicObject());
}

bool flagAt (const std::vector<bool>& flags, int index)
{
    // An index outside the table reads as false, so a flag table may be shorter than the channel
    // count.
    return index >= 0 && index < (int) flags.size() && flags[(size_t) index];
}

bool isJsonNumber (const juce::var& value)
{
    // Booleans and numeric strings are refused here, although a var would convert both to a number
    // without complaint.
    return value.isInt() || value.isInt64() || value.isDouble();
}

/** The compact index of a channel: its place among the enabled channels; -1 for none. */
int compactIndexOf (const MetadataSources::SpeakerTable& table, int channel)
{
    if (channel < 0 || channel >= table.channelCount || ! flagAt (table.enabled, channel))
        return -1;
    // Counts the enabled channels before this one. With channels 0, 2 and 3 enabled, channel 3
    // gets index 2. collectSpeakers skips the same channels, so the index also points at the right
    // entry of "speaker_names"; the two must keep the same rule.
    int index = 0;
    for (int c = 0; c < channel; ++c)
        if (flagAt (table.enabled, c))
            ++index;
    return index;
}

juce::var sweepParams (const MetadataSources& sources, int rate)
{
    auto result = newObject();
    auto* o = result.getDynamicObject();
    o->setProperty ("use_sweep_file", false);
    o->setProperty ("sweep_file_name", juce::String());

    // A multi-take session uses its frozen profile and needs the measurement manager as well; a
    // single sweep depends on the rate alone.
    const MultiTakeProfile* profile = nullptr;
    if (sources.multiTakeSession)
        profile = sources.hasMeasurementManager ? multiTakeProfileForRate (sources.frozenProfile, rate) : nullptr;
    else
        profile = singleSweepProfileForRate (rate);
    // Without a profile the object keeps just the two sweep-file members. isSubmittableMeta later
    // refuses such metadata, because the five sweep members are absent.
    if (profile == nullptr)
        return result;

    o->setProperty ("start_frequency", profile->f1);
    o->setProperty ("end_frequency", profile->f2);
    o->setProperty ("start_silence", (int) profile->startSilence);
    o->setProperty ("stop_silence", (int) profile->endSilence);
    o->setProperty ("sweep_length", (int) profile->sweepSamples);

    if (sources.multiTakeSession)
    {
        auto multiTake = newObject();
        multiTake.getDynamicObject()->setProperty ("enabled", true);
        // One list for all positions, so both limits below count the records of the whole session
        // and not those of one position.
        juce::Array<juce::var> captures;
        for (const auto& position : sources.positions)
        {
            for (const auto& record : position.captureRecords)
            {
                if (record.isVoid())
                    continue;
                // This leaves only the inner loop. Later positions are still visited, but the size
                // stays at the limit and they add nothing either.
                if (captures.size() >= UploadMetadataBuilder::maxCaptureRecords)
                    break;
                // The first 360 records go in whole. From the 361st on, a record is listed without
                // its clock map and without the "excised_per_take" member of "percell", which
                // keeps a long session's metadata small.
                if (captures.size() < UploadMetadataBuilder::fullCaptureRecords)
                {
                    captures.add (record);
                    continue;
                }
                auto copy = readClockMap (record);
                if (copy.isObject() && copy["percell"].isObject())
                {
                    auto percell = newObject();
                    for (const auto& member : copy["percell"].getDynamicObject()->getProperties())
                        if (member.name.toString() != "excised_per_take")
                            percell.getDynamicObject()->setProperty (member.name, member.value);
                    copy.getDynamicObject()->setProperty ("percell", percell);
                }
                captures.add (copy);
            }
        }
        // With no records the member is left out, and "multi_take" then says only that it is
        // enabled.
        if (! captures.isEmpty())
            multiTake.getDynamicObject()->setProperty ("captures", captures);
        o->setProperty ("multi_take", multiTake);
    }
    else if (sources.separateClocks())
    {
        auto drift = newObject();
        auto* d = drift.getDynamicObject();
        d->setProperty ("enabled", true);
        d->setProperty ("nominal_spacing", (int) profile->totalSamples);
        // The rate is added as a sample count, which is one second. With a start silence of 4800,
        // a total of 300000, a sweep of 240000 and a rate of 48000 this gives 592800. The sum is
        // formed before the cast to int.
        d->setProperty ("extended_total",
                        (int) (profile->startSilence + profile->totalSamples + profile->sweepSamples + profile->rate));
        o->setProperty ("clock_drift_ref", drift);
    }
    return result;
}

juce::var deviceInfo (const MetadataSources& sources)
{
    auto result = newObject();
    auto* o = result.getDynamicObject();
    const auto& d = sources.device;
    // Two separate devices are named one by one; otherwise a single interface is named, and its
    // UID is taken from the output side. Empty UIDs are left out, not written as empty strings.
    if (d.split)
    {
        o->setProperty ("input_device", d.inputDeviceName);
        o->setProperty ("output_device", d.outputDeviceName);
        if (d.inputUid.isNotEmpty())
            o->setProperty ("input_device_uid", d.inputUid);
        if (d.outputUid.isNotEmpty())
            o->setProperty ("output_device_uid", d.outputUid);
        if (d.sameHardware)
            o->setProperty ("same_hardware", true);
    }
    else
    {
        o->setProperty ("interface", d.deviceName);
        if (d.outputUid.isNotEmpty())
            o->setProperty ("interface_uid", d.outputUid);
    }
    o->setProperty ("driver", d.driverName);
    o->setProperty ("input_channels", d.inputChannels);
    o->setProperty ("selected_input", d.selectedInput);
    o->setProperty ("output_channels", d.outputChannels);
    // An infinite or NaN gain has no JSON number and would also pass through the rounding
    // unusable, so the member is left out.
    if (std::isfinite (sources.micGainDb))
        o->setProperty ("mic_gain_db", metadataMicGain (sources.micGainDb));
    // The test is on the normalized name, so a name that normalizes to nothing adds no member.
    if (const auto name = normalizeSingleLineText (sources.micName); name.isNotEmpty())
        o->setProperty ("mic_name", name);
    appendDeviceDiagnostics (*o, sources);
    return result;
}

juce::var systemInfo (const SystemFacts& facts)
{
    auto result = newObject();
    auto* o = result.getDynamicObject();
    // The service reads the identity in the shape it knows; the version is this system's.
    o->setProperty ("os", "Mac OSX " + facts.osVersion);
    o->setProperty ("arch", "x86_64");
    o->setProperty ("cpu", facts.cpu);
    o->setProperty ("ram", memorySizeText (facts.ramBytes));
    return result;
}

void appendMicCal (juce::DynamicObject& meta, const MetadataSources& sources)
{
    // Indexed by the slot number, so micCal must not have more slots than there are names here.
    // The names become part of the member names, as in "mic_cal_0deg_name".
    static constexpr const char* slotNames[] = { "0deg", "90deg" };
    juce::Array<juce::var> removed;
    for (size_t i = 0; i < sources.micCal.size(); ++i)
    {
        const auto& slot = sources.micCal[i];
        const juce::String prefix = juce::String ("mic_cal_") + slotNames[i];
        if (slot.fileName.isNotEmpty() || slot.parsed.isObject() || slot.fileText.isNotEmpty())
        {
            if (slot.fileName.isNotEmpty())
                meta.setProperty (prefix + "_name", slot.fileName);
            if (slot.fileText.isNotEmpty())
                meta.setProperty (prefix, slot.fileText);
            // Written for every slot that has a name, a text or a parsed object. A slot without a
            // parsed object gets an explicit null here, while its missing name or text is simply
            // left out.
            meta.setProperty (prefix + "_parsed", slot.parsed.isObject() ? slot.parsed : juce::var());
        }
    }
    // A slot that has a new file name is not listed, so a replacement wins over a removal. The
    // separate pass places the removal list after the members of all slots.
    for (size_t i = 0; i < sources.micCal.size(); ++i)
        if (sources.micCal[i].removal && sources.micCal[i].fileName.isEmpty())
            removed.add (juce::String (slotNames[i]));
    if (! removed.isEmpty())
        meta.setProperty ("mic_cal_remove_slots", removed);
}
} // namespace

int UploadMetadataBuilder::samplingRate (const MetadataSources& sources)
{
    const int p = sources.hasMeasurementManager ? sources.processorRate : 0;
    int v = 0;
    // The live device is asked only when the processor gives no rate. The range test comes before
    // the cast because converting a double that does not fit an int is undefined.
    if (p <= 0 && sources.liveDeviceRate)
    {
        const auto live = sources.liveDeviceRate();
        v = (std::isfinite (live) && live > 0.0 && live < 2147483647.0) ? (int) live : 0;
    }
    const bool captures = sources.hasSessionCaptures();
    const int h = captures ? sources.heldRate : 0;
    // The rate that the processor, or else the live device, gives by itself. It serves only for
    // comparison and for the log line.
    const int o = p > 0 ? p : v;

    // The first known rate wins: adopted measurement, session, held captures, processor, live
    // device. An adopted measurement at 44100 therefore stays at 44100 while the processor runs at
    // 48000. The result is 0 when none is known, a rate isSubmittableMeta does not accept.
    int s = 0;
    if (sources.adoptedMeasurementId.isNotEmpty() && sources.adoptedRate > 0)
        s = sources.adoptedRate;
    else if ((captures || sources.recordingInProgress) && sources.sessionRate > 0)
        s = sources.sessionRate;
    else if (h > 0)
        s = h;
    else if (p > 0)
        s = p;
    else if (v > 0)
        s = v;

    // The pair is stored even when both rates agree or there is no logger. A difference that goes
    // away and comes back is therefore logged again, while repeated calls in the same state stay
    // quiet.
    if (s != lastRate || o != lastOldRule)
    {
        lastRate = s;
        lastOldRule = o;
        if (s != o && logger != nullptr)
            logger->log (WizardDebugLogger::info, WizardDebugLogger::ui,
                         "WebWizard: upload meta sampling_rate " + juce::String (s) + " Hz (session "
                             + juce::String (sources.effectiveSessionRate) + ", held " + juce::String (h)
                             + ", processor " + juce::String (p)
                             + (p < 1 ? ", live " + juce::String (v) + " Hz" : juce::String (", live not read"))
                             + "; the old rule gave " + juce::String (o) + " Hz)");
    }
    return s;
}

void setSpeakerGroupMembers (juce::DynamicObject& meta, const MetadataSources& sources)
{
    std::vector<std::vector<int>> channels;
    std::vector<bool> lfeFlags;
    std::vector<int> lfeReferences;
    juce::StringArray names;
    // Works in channel numbers; the next call turns them into compact indexes. Entry k of each of
    // the four members written below describes the same group.
    collectSpeakerGroups (sources.groups, channels, lfeFlags, lfeReferences, &names);
    juce::var groups, isLfe, lfeRefs, groupNames;
    compactSpeakerGroups (sources.speakers, channels, lfeFlags, lfeReferences, &names, groups, isLfe, lfeRefs,
                          &groupNames);
    meta.setProperty ("speaker_groups", groups);
    meta.setProperty ("is_lfe_group", isLfe);
    meta.setProperty ("lfe_timing_ref", lfeRefs);
    meta.setProperty ("group_names", groupNames);
}

juce::var UploadMetadataBuilder::build (const MetadataSources& sources)
{
    auto result = newObject();
    auto* meta = result.getDynamicObject();

    const auto speakers = collectSpeakers (sources.speakers);
    meta->setProperty ("speaker_names", speakers.names);
    meta->setProperty ("is_subwoofer", speakers.isSub);
    meta->setProperty ("is_height", speakers.isHeight);
    meta->setProperty ("speaker_channels", speakers.channels);
    // Both pins must be set and must differ, or the member is left out. They are written as the
    // sources hold them and not as compact indexes.
    if (sources.leftPin >= 0 && sources.rightPin >= 0 && sources.leftPin != sources.rightPin)
    {
        auto pin = newObject();
        pin.getDynamicObject()->setProperty ("left", sources.leftPin);
        pin.getDynamicObject()->setProperty ("right", sources.rightPin);
        meta->setProperty ("left_right_pin", pin);
    }

    // Asked for once and used for both "sampling_rate" and the sweep profile, so the two cannot
    // disagree within one object.
    const int rate = samplingRate (sources);
    meta->setProperty ("sampling_rate", rate);
    const double gain = (double) sources.sweepOutputGain;
    // An output gain of 0.5 gives about -6.02 dB. Zero or less has no logarithm, so -24 dB stands
    // in for it.
    meta->setProperty ("headroom_db", gain > 0.0 ? 20.0 * std::log10 (gain) : -24.0);
    meta->setProperty ("channel_order", "sequential");
    meta->setProperty ("bitdepth", "float32");
    meta->setProperty ("measurement_name", sources.measurementName);
    if (sources.calibrationName.isNotEmpty())
        meta->setProperty ("calibration_name", sources.calibrationName);

    setSpeakerGroupMembers (*meta, sources);

    juce::Array<juce::var> positionNames, positionTypes;
    for (const auto& position : sources.positions)
    {
        positionNames.add ("Position " + juce::String (position.index));
        // Only "client" becomes "secondary"; any other type, an empty one included, counts as
        // "primary".
        positionTypes.add (position.type == "client" ? "secondary" : "primary");
    }
    meta->setProperty ("position_names", positionNames);
    meta->setProperty ("position_types", positionTypes);

    meta->setProperty ("sweep_params", sweepParams (sources, rate));
    meta->setProperty ("device_info", deviceInfo (sources));
    meta->setProperty ("system_info", systemInfo (sources.system));
    appendMicCal (*meta, sources);
    return result;
}

SpeakerArrays collectSpeakers (const MetadataSources::SpeakerTable& table)
{
    SpeakerArrays arrays;
    for (int c = 0; c < table.channelCount; ++c)
    {
        // Skipping a disabled channel in all four arrays at once keeps them parallel, and makes an
        // entry's place equal to the index compactIndexOf gives.
        if (! flagAt (table.enabled, c))
            continue;
        // The name list may be shorter than the channel count. A missing or empty name is replaced
        // by the channel's default name, so no speaker goes out with an empty stored name.
        const bool named = c < table.names.size() && table.names[c].isNotEmpty();
        arrays.names.add (named ? table.names[c]
                                : juce::String (ChannelNameFormatter::getDefaultChannelName (
                                      c, ChannelNameFormatter::ChannelType::speaker)));
        arrays.isSub.add (flagAt (table.isSub, c));
        arrays.isHeight.add (flagAt (table.isHeight, c));
        // The original channel number, not the compact index: with channels 0 and 2 enabled this
        // array is 0, 2.
        arrays.channels.add (c);
    }
    return arrays;
}

void collectSpeakerGroups (const std::vector<MetadataSources::SpeakerGroup>& groups,
                           std::vector<std::vector<int>>& channels, std::vector<bool>& lfeFlags,
                           std::vector<int>& lfeReferences, juce::StringArray* names)
{
    // The outputs are emptied first, so a caller may reuse its tables.
    channels.clear();
    lfeFlags.clear();
    lfeReferences.clear();
    if (names != nullptr)
        names->clear();
    for (const auto& group : groups)
    {
        // An LFE group consists of its support channels alone and is dropped when it has none. Its
        // main channel is not looked at.
        if (group.isLfe && ! group.supportChannels.empty())
        {
            channels.push_back (group.supportChannels);
            lfeFlags.push_back (true);
            lfeReferences.push_back (group.lfeTimingReference);
        }
        else if (! group.isLfe && group.mainChannel >= 0)
        {
            // The main channel must come first, because compactSpeakerGroups takes the front
            // member as the main one.
            std::vector<int> members { group.mainChannel };
            members.insert (members.end(), group.supportChannels.begin(), group.supportChannels.end());
            channels.push_back (std::move (members));
            lfeFlags.push_back (false);
            lfeReferences.push_back (-1);
        }
        else
        {
            // Skips the name as well; otherwise the names of all later groups would shift against
            // the other three tables.
            continue;
        }
        if (names != nullptr)
            names->add (group.name);
    }
}

void compactSpeakerGroups (const MetadataSources::SpeakerTable& table, const std::vector<std::vector<int>>& channels,
                           const std::vector<bool>& lfeFlags, const std::vector<int>& lfeReferences,
                           const juce::StringArray* names, juce::var& groupsOut, juce::var& lfeFlagsOut,
                           juce::var& lfeReferencesOut, juce::var* namesOut)
{
    juce::Array<juce::var> groups, flags, references, groupNames;
    for (size_t k = 0; k < channels.size(); ++k)
    {
        const auto& members = channels[k];
        if (members.empty())
            continue;
        const bool lfe = k < lfeFlags.size() && lfeFlags[k];
        juce::Array<juce::var> list;
        if (lfe)
        {
            // An LFE group keeps whichever members are enabled and is dropped only when none is
            // left.
            for (auto channel : members)
                if (const auto index = compactIndexOf (table, channel); index >= 0)
                    list.add (index);
            if (list.isEmpty())
                continue;
        }
        else
        {
            // Here the main channel decides: if it is disabled the whole group goes, even when
            // support channels are enabled. With channels 0, 2 and 3 enabled, the members 2, 1, 3
            // become 1, 2, and the disabled channel 1 is left out.
            const auto main = compactIndexOf (table, members.front());
            if (main < 0)
                continue;
            list.add (main);
            for (size_t m = 1; m < members.size(); ++m)
                if (const auto index = compactIndexOf (table, members[m]); index >= 0)
                    list.add (index);
        }

        // Stays void, which JSON writes as null, for a group that is not LFE. The entry is still
        // added, so that the arrays keep equal lengths.
        juce::var reference;
        if (lfe)
        {
            const int stored = k < lfeReferences.size() ? lfeReferences[k] : -1;
            // The stored reference channel comes first, if it is enabled. Next comes the first
            // subwoofer among the members, again if it is enabled. With no subwoofer among them,
            // the reference is compact index 0, the first enabled speaker.
            if (const auto index = compactIndexOf (table, stored); index >= 0)
                reference = index;
            else if (const auto sub = std::find_if (members.begin(), members.end(),
                                                    [&table] (int c) { return flagAt (table.isSub, c); });
                     sub != members.end())
            {
                if (const auto index = compactIndexOf (table, *sub); index >= 0)
                    reference = index;
            }
            else
            {
                for (int c = 0; c < table.channelCount; ++c)
                    if (flagAt (table.enabled, c))
                    {
                        reference = 0;
                        break;
                    }
            }
        }

        groups.add (list);
        flags.add (lfe);
        references.add (reference);
        if (names != nullptr && namesOut != nullptr)
        {
            // k counts the incoming groups, dropped ones included, so it fits the incoming names
            // but may be ahead of the place in the output. An LFE group whose name is blank after
            // trimming is called "LFE".
            auto name = (int) k < names->size() ? (*names)[(int) k].trim() : juce::String();
            if (lfe && name.isEmpty())
                name = "LFE";
            groupNames.add (name);
        }
    }
    // The outputs are assigned only here, as complete arrays. namesOut keeps its old value when
    // either names pointer is null.
    groupsOut = groups;
    lfeFlagsOut = flags;
    lfeReferencesOut = references;
    if (names != nullptr && namesOut != nullptr)
        *namesOut = groupNames;
}

juce::var speakerRosterFromMeta (const juce::var& meta, int excludedChannel)
{
    if (! meta.isObject())
        return {};
    const auto* speakerNames = meta["speaker_names"].getArray();
    if (speakerNames == nullptr)
        return {};
    const auto channels = varArrayToIntArray (meta["speaker_channels"], speakerNames->size());
    if (channels.isEmpty())
        return {};

    juce::Array<juce::var> names, kept;
    // Only complete pairs of name and channel are taken; what one list has beyond the other's
    // length is ignored.
    for (int i = 0; i < juce::jmin (speakerNames->size(), channels.size()); ++i)
    {
        // Compares channel numbers, not places in the list. Names L, R, C on channels 0, 1, 4
        // without channel 1 leave L, C on 0, 4; the numbers are not closed up. Excluding the last
        // speaker gives an object with two empty arrays, not void.
        if (channels[i] == excludedChannel)
            continue;
        names.add ((*speakerNames)[i]);
        kept.add (channels[i]);
    }
    auto roster = newObject();
    roster.getDynamicObject()->setProperty ("speaker_names", names);
    roster.getDynamicObject()->setProperty ("speaker_channels", kept);
    return roster;
}

bool isSubmittableMeta (const juce::var& meta)
{
    if (! meta.isObject())
        return false;
    // The roster must hold 1 to 32 names, each a string of at most 255 characters.
    const auto* names = meta["speaker_names"].getArray();
    if (names == nullptr || names->isEmpty() || names->size() > 32)
        return false;
    for (const auto& name : *names)
        if (! name.isString() || name.toString().length() > 255)
            return false;
    // There must be one flag for each name, and a real boolean: 0 and 1 are refused.
    const auto* subs = meta["is_subwoofer"].getArray();
    if (subs == nullptr || subs->size() != names->size())
        return false;
    for (const auto& flag : *subs)
        if (! flag.isBool())
            return false;

    const auto& rate = meta["sampling_rate"];
    if (! isJsonNumber (rate))
        return false;
    const double value = (double) rate;
    if (! std::isfinite (value))
        return false;
    static constexpr double rates[] = { 8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000 };
    // The fraction is cut off, not rounded: 44100.7 passes as 44100, but 47999.9 becomes 47999 and
    // is refused.
    const double whole = std::trunc (value);
    if (std::find (std::begin (rates), std::end (rates), whole) == std::end (rates))
        return false;

    const auto& sweep = meta["sweep_params"];
    if (! sweep.isObject())
        return false;
    // Only the presence of the members is tested, not their values. sweepParams writes all five
    // together once it has found a profile.
    for (const auto* key : { "start_frequency", "end_frequency", "start_silence", "stop_silence", "sweep_length" })
        if (! sweep.hasProperty (key))
            return false;
    return true;
}

double metadataMicGain (double gainDb)
{
    // 12.25 becomes 122.5, then 123, then 12.3; -12.25 gives -12.3.
    const double rounded = std::round (gainDb * 10.0) / 10.0; // std::round takes halves away from zero
    // Clamped after rounding, so that 99.96, which rounds to 100.0, still ends as 99.9.
    return juce::jlimit (-99.9, 99.9, rounded);
}

juce::var readClockMap (const juce::var& record)
{
    if (! record.isObject() || ! record.hasProperty ("clock_map"))
        return record;
    // A shallow copy: nested objects such as "percell" stay shared with the record, so a change
    // made inside one would show in both.
    auto copy = newObject();
    for (const auto& member : record.getDynamicObject()->getProperties())
        if (member.name.toString() != "clock_map")
            copy.getDynamicObject()->setProperty (member.name, member.value);
    return copy;
}

juce::String memorySizeText (std::int64_t bytes)
{
    // A negative size counts as 0. Both divisions round down: 16500000000 bytes are 15735 MiB and
    // read "15GB", while 1023 MiB still reads "1023MB".
    const auto mib = juce::jmax<std::int64_t> (0, bytes) / (1024 * 1024);
    if (mib < 1024)
        return juce::String (mib) + "MB";
    return juce::String (mib / 1024) + "GB";
}
} // namespace RezovErizo::Wizard
