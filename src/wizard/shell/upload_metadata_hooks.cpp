/*
 * Fills the caller's MetadataSources in one pass on the message thread. Most values are copied as
 * they stand at the call, while the live device rate and the current epoch go over as functions
 * that ask the device manager when they are called. Parts that may be absent (measurement manager,
 * gate verdict, loopback controller) come with a flag, and their detail fields mean something only
 * when that flag is true.
 */
#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/geometry_rows/geo_row_capture.h"

#include "wizard/calibration_jobs/upload_metadata.h"

namespace RezovErizo::Wizard
{
// The upload metadata's facts that only the controller holds, as the session's upload
// (SessionUpload) asks its host for them: the capture's, the device's and its rate's, the
// measurement manager's, the clock gate's, the timing references' and the system's.
// Message thread.
void WebWizardController::addUploadSessionFacts (MetadataSources& sources) const
{
    sources.leftPin = device.leftPinChannel;
    sources.rightPin = device.rightPinChannel;
    sources.sweepOutputGain = capture.headroomGain;

    sources.hasMeasurementManager = measurementManager != nullptr;
    // The cast drops a fraction of a hertz; 0 stands for no measurement manager.
    sources.processorRate = measurementManager != nullptr ? (int) measurementManager->getSweepTiming().sampleRate : 0;
    sources.frozenProfile = measurementManager != nullptr ? measurementManager->getFrozenProfile() : nullptr;
    // Captures the device manager by reference, so this function and currentEpoch below may be
    // called only while the manager lives.
    sources.liveDeviceRate = [&devices = deviceManager] { return devices.getCurrentSampleRate(); };
    sources.sessionRate = device.sessionSampleRateHz;
    sources.heldRate = device.previousSessionRateHz;
    // Channel index 0 already counts as recording; only a negative index means that no listening
    // channel is being captured.
    sources.recordingInProgress = capture.listeningChannelIndex >= 0 || geoCapture.geoRowInProgress;
    sources.effectiveSessionRate = effectiveSessionRate();
    sources.multiTakeSession = capture.multiTakeSessionMode;

    // A pair of two devices always needs the gate's pass on its current epoch.
    sources.pairMode = deviceManager.isPairOpen();
    sources.clockGateRequired = sources.pairMode;
    sources.currentEpoch = [&devices = deviceManager] { return devices.currentEpoch(); };
    sources.clockGateVerdictStored = parts->clockGate->state().clockGateOutcome.has_value();
    // The verdict goes over with the epoch it was reached on, so it can be compared with
    // currentEpoch. Without a stored outcome both fields keep what the caller's object held.
    if (parts->clockGate->state().clockGateOutcome.has_value())
    {
        sources.clockGateVerdict = parts->clockGate->state().clockGateOutcome->json;
        sources.clockGateVerdictEpoch = parts->clockGate->state().clockGateOutcome->verdict.epoch;
    }

    sources.useLoopback = timing.useLoopback;
    sources.loopbackOutputChannel = timing.loopbackOutputChannel;
    sources.loopbackInputChannel = timing.loopbackInputChannel;
    sources.loopbackLevelDbfs = timing.loopbackLevelDbfs;
    sources.hasLoopbackController = loopbackController != nullptr;
    // Latency is read only from an existing controller; otherwise the three latency fields stay
    // untouched.
    if (loopbackController != nullptr)
    {
        sources.loopbackLatencyMeasured = loopbackController->latencyKnown;
        sources.loopbackLatency = loopbackController->latencyMean;
        sources.loopbackLatencyStdDev = loopbackController->latencyStdDev;
    }
    sources.timingReferenceMode = timing.timingReferenceMode;
    sources.leftChannel = timing.leftReferenceChannel;
    sources.leftReferenceMeasured = timing.leftFiducialEstablished;
    // The offset and its method are copied below even when none was applied, so this flag decides
    // whether they count.
    sources.crossSessionOffsetPresent = timing.crossSessionOffsetApplied;
    sources.crossSessionOffset = timing.crossSessionOffset;
    sources.crossSessionOffsetMethod = timing.crossSessionOffsetSource;

    sources.system = readSystemFacts();
}
} // namespace RezovErizo::Wizard
