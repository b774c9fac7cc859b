#include "wizard/session_files/session_files.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/audio/capture/session_metadata.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace RezovErizo::Wizard
{
// session_metadata.json of this run's session folder. The measurement manager owns the
// record; it is brought up to date from the same view of the session that the
// upload metadata is built from, so that the two never tell different facts. Message thread.
namespace
{
juce::String text (const juce::var& object, const char* key) { return object.getProperty (key, {}).toString(); }

int integer (const juce::var& object, const char* key) { return (int) object.getProperty (key, 0); }

std::vector<bool> boolList (const juce::var& list)
{
    std::vector<bool> out;
    if (const auto* array = list.getArray())
        for (const auto& value : *array)
            out.push_back ((bool) value);
    return out;
}
} // namespace

void SessionFiles::fillSessionMetadata (SessionMetadata& record)
{
    const auto meta = host.uploadMetadata();

    record.sessionFolder = getSessionFolder();
    record.session_id = files.sessionId;
    record.wizard_version = host.applicationVersion();
    record.measurement_name = text (meta, "measurement_name");

    const auto system = meta["system_info"];
    record.os = text (system, "os");
    record.arch = text (system, "arch");
    record.cpu = text (system, "cpu");
    record.ram = text (system, "ram");

    const auto device = meta["device_info"];
    record.separateDevices = ! device.hasProperty ("interface");
    record.input_device = record.separateDevices ? text (device, "input_device") : juce::String();
    record.output_device = record.separateDevices ? text (device, "output_device") : juce::String();
    record.interface = record.separateDevices ? juce::String() : text (device, "interface");
    record.driver = text (device, "driver");
    // A selection the page has not named yet: the device that is open.
    if (auto* open = host.openAudioDevice())
    {
        if (! record.separateDevices && record.interface.isEmpty())
            record.interface = open->getName();
        if (record.driver.isEmpty())
            record.driver = open->getTypeName();
    }
    record.input_channels = integer (device, "input_channels");
    record.output_channels = integer (device, "output_channels");
    // The microphone input the page chose, which each capture hands to the manager.
    auto* manager = host.measurementManager();
    const int pageInput = host.pageMicInputChannel();
    record.selected_input = pageInput >= 0     ? pageInput
                          : manager != nullptr ? manager->getInputChannel()
                                               : integer (device, "selected_input");

    record.sampling_rate = integer (meta, "sampling_rate");
    if (record.sampling_rate <= 0)
        record.sampling_rate = (int) host.deviceSampleRate();
    record.bitdepth = text (meta, "bitdepth");
    record.channel_order = text (meta, "channel_order");
    record.use_thx_crossovers = host.useThxCrossovers();

    record.speaker_names.clear();
    if (const auto* names = meta["speaker_names"].getArray())
        for (const auto& name : *names)
            record.speaker_names.add (name.toString());
    record.is_subwoofer = boolList (meta["is_subwoofer"]);
    record.is_height = boolList (meta["is_height"]);
    record.speaker_groups.clear();
    if (const auto* groups = meta["speaker_groups"].getArray())
        for (const auto& group : *groups)
        {
            std::vector<int> channels;
            if (const auto* members = group.getArray())
                for (const auto& member : *members)
                    channels.push_back ((int) member);
            record.speaker_groups.push_back (std::move (channels));
        }

    record.positions.clear();
    const auto* positionNames = meta["position_names"].getArray();
    const auto* positionTypes = meta["position_types"].getArray();
    for (int i = 0; positionNames != nullptr && i < positionNames->size(); ++i)
        record.positions.push_back ({ (*positionNames)[i].toString(),
                                      positionTypes != nullptr && i < positionTypes->size() ? (*positionTypes)[i].toString()
                                                                                            : juce::String() });

    // The sweep of the session's rate in the session's mode, handed over as each capture
    // does: before the first capture, the one it will play; a rate changed since is followed.
    host.describeSessionSweep (record.sampling_rate);
}

void SessionFiles::rewriteSessionMetadata (double headroomDb)
{
    auto* manager = host.measurementManager();
    if (manager == nullptr)
        return;
    auto* record = manager->getSessionMetadata();
    if (record == nullptr)
        return;
    fillSessionMetadata (*record);
    record->headroom_db = (float) headroomDb;
    if (record->sessionFolder == juce::File() || ! writeSessionMetadata (*record))
        host.log (WizardDebugLogger::warning, "WebWizard: session_metadata.json could not be written");
}
} // namespace RezovErizo::Wizard
