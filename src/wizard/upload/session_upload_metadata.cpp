#include "wizard/upload/session_upload.h"

#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/geometry/geo_manifest.h"
#include "wizard/session_files/session_files.h"
#include "wizard/shell/wizard_neighbours.h"

namespace RezovErizo::Wizard
{
// The measurement metadata: the kept inputs with the wizard state's speakers, groups and
// device selection, the submission's calibration name and the recorded positions laid over
// them; the host adds the capture's, the device's and the timing's facts.
MetadataSources SessionUpload::metadataSources() const
{
    auto sources = metadataInputs;

    const auto& table = wizardState.speakerTable;
    sources.speakers.channelCount = juce::jmax ((int) table.speakerCount, table.rows());
    sources.speakers.enabled = table.enabled;
    sources.speakers.isSub = table.isSub;
    sources.speakers.isHeight = table.isHeight;
    sources.speakers.names = table.names;

    sources.groups.clear();
    for (const auto& group : wizardState.speakerGroups)
    {
        MetadataSources::SpeakerGroup g;
        g.name = group.name;
        g.nameLocked = group.nameLockedByUser;
        g.mainChannel = group.mainSpeaker;
        g.supportChannels.assign (group.supportSpeakers.begin(), group.supportSpeakers.end());
        g.isLfe = group.isLfe;
        g.lfeTimingReference = group.lfeTimingReference;
        sources.groups.push_back (std::move (g));
    }

    const auto& selection = wizardState.deviceSelection;
    sources.device.split = selection.split;
    sources.device.sameHardware = selection.splitSameHardware;
    sources.device.aggregate = selection.aggregate;
    sources.device.deviceName = selection.deviceName;
    sources.device.inputDeviceName = selection.inputDeviceName;
    sources.device.outputDeviceName = selection.outputDeviceName;
    sources.device.inputUid = selection.inputUid;
    sources.device.outputUid = selection.outputUid;
    sources.device.driverName = selection.deviceTypeName;
    sources.device.inputChannels = selection.inputChannelCount;
    sources.device.outputChannels = selection.outputChannelCount;
    sources.micGainDb = selection.micGainDb;
    sources.micName = selection.micName;

    sources.measurementName = wizardState.measurementName;
    sources.calibrationName = job.calibrationName();

    // The positions, in the recorded order: those recorded here and a resumed
    // measurement's imported ones (whose server names are the stored ones).
    sources.positions.clear();
    for (const auto& recorded : host.recordedPositions())
    {
        MetadataSources::Position position;
        position.index = recorded.displayIndex;
        position.stableId = recorded.stableId;
        position.type = recorded.type;
        position.captureRecords = recorded.captureRecords;
        position.streamStarts.assign (recorded.streamStarts.begin(), recorded.streamStarts.end());
        position.streamEpoch = recorded.streamEpoch;
        position.queuedServerNames = recorded.uploadNames;
        sources.positions.push_back (std::move (position));
    }
    // Then every nearfield capture's record, in the order the rows made them.
    sources.geoCaptureRecords.clear();
    for (const auto& capture : sessionFiles.state().geoCaptures)
        sources.geoCaptureRecords.add (capture.multiTakeInfo);
    sources.recordedPositionCount = host.recordedPositionCount();
    sources.recordedGeoCount = host.recordedGeoCaptureCount();

    host.addSessionFacts (sources);
    return sources;
}

juce::var SessionUpload::buildUploadMetadata() const
{
    return metadataBuilder.build (metadataSources());
}
} // namespace RezovErizo::Wizard
