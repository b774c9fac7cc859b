/*
 * Turns a session record into JSON text and puts that text into a file in the session folder.
 * writeSessionMetadata checks the folder, lets buildSessionMetadataJson build the whole text in
 * memory, then hands over its bytes in one call. The builder fills a root object with plain
 * values, arrays and nested objects. JUCE keeps properties in the order they were set, so the
 * order of the setProperty calls is the order of the keys in the file. Nothing is kept between
 * calls.
 */
#include "wizard/audio/capture/session_metadata.h"

#include "common/files/atomic_file_writer.h"
#include "common/text/line_ends.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* fileName = "session_metadata.json";

// The var holds the object by reference count, so a raw pointer from getDynamicObject stays usable
// as long as some var still refers to the object.
juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

/** Samples of a time at the session's rate, truncated toward zero. A time the record
    holds as samples / rate can come back a hair below the whole count it was made of
    (47999.99999999 for 48000), which must not lose that sample. */
int samplesOf (double seconds, int rate)
{
    const double samples = seconds * (double) rate;
    // NaN, infinities and counts too large for an int end here as 0, since converting them to int
    // would be undefined behaviour.
    if (! std::isfinite (samples) || std::abs (samples) >= 2147483647.0)
        return 0;
    // Only a count less than a millionth away from a whole number is rounded; others lose their
    // fraction. At 48000 Hz, 1.00002 s is 48000.96 samples and gives 48000, while 47999.99999999
    // also gives 48000.
    const double nearest = std::round (samples);
    return std::abs (samples - nearest) < 1.0e-6 ? (int) nearest : (int) samples;
}

juce::var boolArray (const std::vector<bool>& values)
{
    juce::Array<juce::var> out;
    // Iterating a vector<bool> yields proxy objects; the plain bool makes each var a JSON true or
    // false.
    for (const bool v : values)
        out.add (v);
    return out;
}
} // namespace

juce::String buildSessionMetadataJson (const SessionMetadata& r)
{
    auto root = newObject();
    auto* o = root.getDynamicObject();
    o->setProperty ("metadata_version", "2.0");
    o->setProperty ("wizard_version", r.wizard_version);
    o->setProperty ("session_id", r.session_id);
    o->setProperty ("measurement_name", r.measurement_name);

    auto system = newObject();
    system.getDynamicObject()->setProperty ("os", r.os);
    system.getDynamicObject()->setProperty ("arch", r.arch);
    system.getDynamicObject()->setProperty ("cpu", r.cpu);
    system.getDynamicObject()->setProperty ("ram", r.ram);
    o->setProperty ("system_info", system);

    auto device = newObject();
    auto* d = device.getDynamicObject();
    // The device names are written either as an input and output pair or as one interface. The
    // keys of the other case are left out, not written empty, so a reader has to test which ones
    // are there.
    if (r.separateDevices)
    {
        d->setProperty ("input_device", r.input_device);
        d->setProperty ("output_device", r.output_device);
    }
    else
        d->setProperty ("interface", r.interface);
    d->setProperty ("driver", r.driver);
    d->setProperty ("input_channels", r.input_channels);
    d->setProperty ("selected_input", r.selected_input);
    d->setProperty ("output_channels", r.output_channels);
    o->setProperty ("device_info", device);

    o->setProperty ("sampling_rate", r.sampling_rate);
    o->setProperty ("bitdepth", r.bitdepth);
    o->setProperty ("headroom_db", (double) r.headroom_db);
    o->setProperty ("channel_order", r.channel_order);
    o->setProperty ("use_thx_crossovers", r.use_thx_crossovers);
    juce::Array<juce::var> names, groups, positionNames, positionTypes;
    for (const auto& name : r.speaker_names)
        names.add (name);
    o->setProperty ("speaker_names", names);
    o->setProperty ("is_subwoofer", boolArray (r.is_subwoofer));
    o->setProperty ("is_height", boolArray (r.is_height));
    // Each group becomes an inner array of its own, so { {0, 1}, {2} } is written as [[0, 1], [2]]
    // and an empty group as an empty array.
    for (const auto& group : r.speaker_groups)
    {
        juce::Array<juce::var> channels;
        for (const int channel : group)
            channels.add (channel);
        groups.add (channels);
    }
    o->setProperty ("speaker_groups", groups);
    for (const auto& position : r.positions)
    {
        positionNames.add (position.name);
        positionTypes.add (position.type.isEmpty() ? juce::String ("primary") : position.type);
    }
    o->setProperty ("position_names", positionNames);
    // The override replaces the whole list, not single entries. Names and types are matched by
    // index alone, so its entries have to follow the order of the positions.
    if (! r.positionTypesOverride.isEmpty())
    {
        positionTypes.clear();
        for (const auto& type : r.positionTypesOverride)
            positionTypes.add (type);
    }
    o->setProperty ("position_types", positionTypes);

    auto sweep = newObject();
    auto* s = sweep.getDynamicObject();
    s->setProperty ("type", "log_sine");
    s->setProperty ("version", "1.0");
    s->setProperty ("start_frequency", 3.0);
    s->setProperty ("end_frequency", 24000.0);
    // The record holds seconds and the file holds samples, so these three values depend on
    // sampling_rate: 1.0 s is 48000 at 48000 Hz, and a rate of 0 makes them all 0.
    s->setProperty ("start_silence", samplesOf (r.startSilenceSeconds, r.sampling_rate));
    s->setProperty ("stop_silence", samplesOf (r.stopSilenceSeconds, r.sampling_rate));
    s->setProperty ("sweep_length", samplesOf (r.sweepLengthSeconds, r.sampling_rate));
    s->setProperty ("use_sweep_file", r.use_sweep_file);
    s->setProperty ("sweep_file_name", r.use_sweep_file ? r.sweep_file_name : juce::String());
    // Multi-take wins when both flags are set, and the drift values are then not written. With
    // neither flag set, both keys are absent.
    if (r.multiTake)
    {
        auto multi = newObject();
        multi.getDynamicObject()->setProperty ("enabled", true);
        s->setProperty ("multi_take", multi);
    }
    else if (r.clockDriftReference)
    {
        auto drift = newObject();
        drift.getDynamicObject()->setProperty ("enabled", true);
        drift.getDynamicObject()->setProperty ("nominal_spacing", r.nominal_spacing);
        drift.getDynamicObject()->setProperty ("extended_total", r.extended_total);
        s->setProperty ("clock_drift_ref", drift);
    }
    o->setProperty ("sweep_params", sweep);

    const auto text = juce::JSON::toString (root, juce::JSON::FormatOptions {}
                                                      .withSpacing (juce::JSON::Spacing::multiLine)
                                                      .withIndentLevel (0)
                                                      .withMaxDecimalPlaces (15));
    // CR LF whatever the writer's own line ends.
    return withLineEnds (text);
}

bool writeSessionMetadata (const SessionMetadata& record)
{
    // A missing folder is refused before any text is built.
    if (! record.sessionFolder.isDirectory())
        return false;
    // The std::string holds UTF-8, so size() counts bytes, not characters. It has to outlive the
    // call below, which gets a pointer into it.
    const auto text = buildSessionMetadataJson (record).toStdString();
    return AtomicFileWriter::replaceContent (record.sessionFolder.getChildFile (fileName), text.data(), text.size(),
                                             AtomicFileWriter::Access::ownerOnly);
}
} // namespace RezovErizo::Wizard
