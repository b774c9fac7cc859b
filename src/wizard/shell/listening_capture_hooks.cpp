/*
 * Gives the listening capture and the capture status dispatch their access to the controller, each
 * through its own host interface. The first host covers preparing, starting and stopping the
 * engine around a position; the second answers questions about a capture's result and passes it on
 * to geometry row or take processing. Both forward to live controller state without keeping
 * copies, so an answer reflects the moment of the call.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/capture_flow/capture_guards.h"
#include "wizard/listening/capture_status_dispatch.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/resume/imported_positions_rebuild.h"
#include "wizard/listening/listening_take_commit.h"
#include "wizard/listening/position_completion.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the listening position's capture and the capture status dispatch reach of the controller.
// Message thread.

namespace
{
// A buffer may have channels but no samples, or the reverse; either one counts as empty.
bool hasSamples (const juce::AudioBuffer<float>& buffer)
{
    return buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0;
}
} // namespace

struct WebWizardController::Parts::ListeningCaptureHostImpl final : ListeningCaptureHost
{
    explicit ListeningCaptureHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }
    bool refuseWhileBusy (const char* native) override { return owner.parts->captureGuards->refuseWhileBusy (native); }
    bool refuseIfDeviceUnusable (const juce::String& what) override { return owner.parts->captureGuards->refuseIfDeviceUnusable (what); }
    bool refuseIfClockGateMissing (const juce::String& what) override { return owner.parts->captureGuards->refuseIfClockGateMissing (what); }
    bool clockGatePassMissing() const override { return owner.parts->sessionRate->clockGatePassMissing(); }
    int uploadGridHighWater() const override { return owner.streamingUpload.uploadGridHighWater; }
    bool serverFileListUnknown() const override { return owner.parts->resumeFlow->serverFileListUnknown(); }
    void rebuildImportedPositions() override { owner.parts->importedPositions->start(); }
    // This and the next method return references into the live speaker table, so a caller that
    // keeps one sees later changes to the table.
    const std::vector<bool>& enabledOutputs() const override { return owner.wizardState.speakerTable.enabled; }
    const std::vector<bool>& subwooferOutputs() const override { return owner.wizardState.speakerTable.isSub; }
    bool twoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    double deviceRateHz() const override { return owner.deviceManager.getCurrentSampleRate(); }
    double preRollSeconds() const override { return owner.sessionParts.settings().preRollDurationSeconds(); }
    // True means that this call stopped a run; a missing or idle localization gives false and is
    // left alone.
    bool stopLocalizationIfRunning() override
    {
        if (owner.localizationController == nullptr || ! owner.localizationController->isRunning())
            return false;
        owner.localizationController->stop();
        return true;
    }
    // Must be true before the prepare and start calls below, which use the engine without a null
    // test. The stop and monitoring calls test for themselves and do nothing without an engine.
    bool engineAvailable() const override { return owner.measurementManager != nullptr; }
    // The microphone channel is taken from the wizard state here, so a changed selection reaches
    // the engine at the next preparation. The frozen profile is passed on as it comes, null
    // included.
    void prepareEngineForPosition (bool multiTake, const MultiTakeProfile* frozen) override
    {
        auto& engine = *owner.measurementManager;
        engine.setInputChannel (owner.wizardState.micInputChannel);
        engine.setMultiTakeSessionMode (multiTake);
        engine.freezeMultiTakeProfile (frozen);
    }
    void prepareEngineForChannel (float gain) override
    {
        auto& engine = owner.measurementManager->getProcessor();
        engine.setOutputGain (gain);
        engine.setLongBaselineAllowed (true);
    }
    bool startChannelMeasurement (int channel, int takes) override
    {
        return owner.measurementManager->startChannelMeasurement (channel, takes);
    }
    void stopEngine() override
    {
        if (owner.measurementManager != nullptr)
            owner.measurementManager->stopMeasurement();
    }
    void switchEngineToMonitoring() override
    {
        if (owner.measurementManager != nullptr)
            owner.measurementManager->switchToMonitoringMode();
    }
    // The map receives its device manager before its address is handed out, so the loopback
    // controller does not get it half set. The map is held by the wizard controller, so its
    // address stays valid after this call returns.
    void routeLoopbackThroughPair() override
    {
        owner.loopbackPairMap.deviceManager = &owner.deviceManager;
        if (owner.loopbackController != nullptr)
            owner.loopbackController->setOutToIn (&owner.loopbackPairMap);
    }
    void placeLoopbackMarker() override { owner.placeLoopbackMarkerAtCaptureStart (false); }
    void latchSessionRateAtFirstCapture() override { owner.parts->captureGuards->latchSessionRateAtFirstCapture(); }
    void captureOsInputLevel() override { owner.captureOsInputLevel(); }
    // The no-signal mark is cleared on each call, while the watch is armed only if it is not armed
    // yet, so a further call does not restart a running watch.
    void armInputSilenceWatch() override
    {
        owner.deviceRecovery->clearNoMicSignal(); // a silent input is reported again
        if (! owner.recovery.silenceWatchArmed)
            owner.armInputSilenceWatch();
    }
    void disarmInputSilenceWatch() override { owner.disarmInputSilenceWatch(); }
    void archiveListeningRecords (int disposition) override { owner.diagnostics->archiveListeningRecords (disposition); }
    bool processingBusy() const override { return owner.dspJobs.busy(); }
    void discardPendingTakes() override { owner.parts->captureUpkeep->discardPendingTakes(); }
    void finishPositionRecording() override { owner.parts->positionCompletion->finishPositionRecording(); }
    void pushSweepProcessing (const juce::String& reason) override { owner.pushSweepProcessing (reason); }
    // A JUCE timer that is already running takes the new period, so this also changes the pace of
    // a poll under way.
    void startPoll (int periodMs) override { owner.startTimer (periodMs); }
    // May leave the timer running: the end of a capture does not stop it while another user of the
    // tick or a held session rate still needs it.
    void stopPollIfIdle() override { owner.stopTimerIfIdle(); }

    WebWizardController& owner;
};

struct WebWizardController::Parts::CaptureStatusHostImpl final : CaptureStatusHost
{
    explicit CaptureStatusHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    // An empty string is the answer when there is no engine. The Wizard:: qualifier is needed
    // because this method hides the free function of the same name; without it the name would
    // resolve to the method itself.
    juce::String captureRefusalReason() const override
    {
        if (owner.measurementManager == nullptr)
            return {};
        return Wizard::captureRefusalReason (owner.measurementManager->lastChecks());
    }
    // The engine test comes first, so the processor is not reached through a null manager.
    bool engineHasRecording() const override
    {
        return owner.measurementManager != nullptr && hasSamples (owner.measurementManager->getProcessor().getRecording());
    }
    void handleMeasurementError (const juce::String& message) override { owner.handleMeasurementError (message); }
    // A captured channel can take three ways from here: geometry row, multi-take or single-take
    // processing. The dispatch chooses between them, and this host just forwards.
    void dispatchGeoCapture (int channel) override { owner.geoRowCapture->playCaptured (channel); }
    void rollBackGeoRow() override { owner.parts->geoRowRollback->rollBackRow(); }
    void processMultiTakeCapture (int channel) override { owner.parts->takeCommit->processMultiTakeCapture (channel); }
    void processSingleTakeCapture (int channel) override { owner.parts->takeCommit->processLegacySingleTakeCapture (channel); }
    void pushSweepProcessing (const juce::String& reason) override { owner.pushSweepProcessing (reason); }

    WebWizardController& owner;
};

// The caller owns the returned host, which holds a plain reference to the controller and so must
// not outlive it. The same holds for the factory below.
std::unique_ptr<ListeningCaptureHost> WebWizardController::Parts::makeListeningCaptureHost (WebWizardController& owner)
{
    return std::make_unique<ListeningCaptureHostImpl> (owner);
}

std::unique_ptr<CaptureStatusHost> WebWizardController::Parts::makeCaptureStatusHost (WebWizardController& owner)
{
    return std::make_unique<CaptureStatusHostImpl> (owner);
}

} // namespace RezovErizo::Wizard
