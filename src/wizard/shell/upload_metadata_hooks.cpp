#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/clock_gate_run.h"
#include "wizard/shell/web_wizard_controller.h"

#include "wizard/shell/job_submission.h"

namespace RezovErizo::Wizard
{
// The measurement metadata: the controller's state as the builder reads it.
MetadataSources WebWizardController::metadataSources() const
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
    sources.calibrationName = job->calibrationName();
    sources.leftPin = device.leftPinChannel;
    sources.rightPin = device.rightPinChannel;
    sources.sweepOutputGain = capture.headroomGain;

    sources.hasMeasurementManager = measurementManager != nullptr;
    sources.processorRate = measurementManager != nullptr ? (int) measurementManager->getSweepTiming().sampleRate : 0;
    sources.frozenProfile = measurementManager != nullptr ? measurementManager->getFrozenProfile() : nullptr;
    sources.liveDeviceRate = [&devices = deviceManager] { return devices.getCurrentSampleRate(); };
    sources.sessionRate = device.sessionSampleRateHz;
    sources.heldRate = device.previousSessionRateHz;
    // The positions, in the controller's order: those recorded here and a resumed
    // measurement's imported ones (whose server names are the stored ones).
    sources.positions.clear();
    for (const auto& recorded : capture.recordedPositions)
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
    sources.recordedPositionCount = capture.recordedPositionCount;
    sources.recordedGeoCount = capture.recordedGeoCaptureCount;
    sources.recordingInProgress = capture.listeningChannelIndex >= 0 || capture.geoRowInProgress;
    sources.effectiveSessionRate = effectiveSessionRate();
    sources.multiTakeSession = capture.multiTakeSessionMode;

    // A pair of two devices always needs the gate's pass on its current epoch.
    sources.pairMode = deviceManager.isPairOpen();
    sources.clockGateRequired = sources.pairMode;
    sources.currentEpoch = [&devices = deviceManager] { return devices.currentEpoch(); };
    sources.clockGateVerdictStored = clockGate->state().clockGateOutcome.has_value();
    if (clockGate->state().clockGateOutcome.has_value())
    {
        sources.clockGateVerdict = clockGate->state().clockGateOutcome->json;
        sources.clockGateVerdictEpoch = clockGate->state().clockGateOutcome->verdict.epoch;
    }

    sources.useLoopback = timing.useLoopback;
    sources.loopbackOutputChannel = timing.loopbackOutputChannel;
    sources.loopbackInputChannel = timing.loopbackInputChannel;
    sources.loopbackLevelDbfs = timing.loopbackLevelDbfs;
    sources.hasLoopbackController = loopbackController != nullptr;
    if (loopbackController != nullptr)
    {
        sources.loopbackLatencyMeasured = loopbackController->latencyKnown;
        sources.loopbackLatency = loopbackController->latencyMean;
        sources.loopbackLatencyStdDev = loopbackController->latencyStdDev;
    }
    sources.timingReferenceMode = timing.timingReferenceMode;
    sources.leftChannel = timing.leftReferenceChannel;
    sources.leftReferenceMeasured = timing.leftFiducialEstablished;
    sources.crossSessionOffsetPresent = timing.crossSessionOffsetApplied;
    sources.crossSessionOffset = timing.crossSessionOffset;
    sources.crossSessionOffsetMethod = timing.crossSessionOffsetSource;

    sources.system = readSystemFacts();
    return sources;
}

juce::var WebWizardController::buildUploadMetadata() const
{
    return metadataBuilder.build (metadataSources());
}
} // namespace RezovErizo::Wizard
