/*
 * Lets the position completion work against an abstract host: CompletionHost holds no state but a
 * reference to the controller and forwards each call to it, its parts or its managers. The one
 * longer path is the measurement create, which launchUploadCreate runs on a detached worker and
 * whose outcome it posts back to the message thread. For the completion, that outcome arrives
 * through the callback passed in launchStreamingCreate.
 */
#include "wizard/shell/controller_parts.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/localization/live_localization.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/listening/position_completion.h"
#include "wizard/upload/session_upload.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/clock/loopback_engine_setup.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What a listening position's completion reaches of the controller, and the measurement create
// that the completion and the nearfield row's upload share.
// Message thread, but for the create's worker, which touches only the upload manager.

struct WebWizardController::Parts::CompletionHost final : PositionCompletionHost
{
    explicit CompletionHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    WizardDebugLogger* logger() const override { return owner.logger; }
    void disarmInputSilenceWatch() override { owner.disarmInputSilenceWatch(); }
    void captureOsInputLevel() override { owner.captureOsInputLevel(); }
    void stopTimerIfIdle() override { owner.stopTimerIfIdle(); }
    // Does nothing when there is no measurement manager, so the completion can call it without
    // asking first.
    void switchToMonitoringMode() override
    {
        if (owner.measurementManager != nullptr)
            owner.measurementManager->switchToMonitoringMode();
    }
    // Parts are looked up through the owner at each call and not stored, so they need not exist
    // yet when the host is built, only when a call is made.
    void discardPendingTakes() override { owner.parts->captureUpkeep->discardPendingTakes(); }
    void pushSweepProcessing (const juce::String& reason) override { owner.pushSweepProcessing (reason); }
    int streamEpochGeneration() const override { return owner.deviceManager.currentEpoch().generation; }
    juce::String timingEpochKey() const override { return owner.deviceManager.timingEpochKey(); }
    bool twoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    // The records come as a pointer and a count, so the caller's array has to stay alive and
    // unchanged during the call.
    void appendCaptureClockFields (juce::DynamicObject& object, bool twoStream, const juce::var* captureRecords, int count) override
    {
        owner.appendCaptureClockFields (object, twoStream, captureRecords, count);
    }
    // Also answers false when there is no loopback controller. That makes a true answer the
    // precondition for scheduleLoopbackStopMarker, which uses the controller without a check.
    bool loopbackReferenceUsable() const override
    {
        return owner.loopbackController != nullptr && owner.parts->liveLocate->loopbackReferenceUsable();
    }
    void closePendingLoopbackRecovery() override { owner.parts->loopbackEngine->runStopRecovery (true); }
    void scheduleLoopbackStopMarker() override
    {
        owner.loopbackController->scheduleStopMarker (owner.loopbackPairMap.armingPosition());
    }
    void startPoll (int periodMs) override { owner.startTimer (periodMs); }
    bool uploadsAvailable() const override { return owner.uploadManager != nullptr; }
    // Uses the upload manager unchecked, as do flushHeldDiagCaptures and launchStreamingCreate;
    // uploadsAvailable has to be true before any of them is called.
    bool hasActiveMeasurement() const override { return owner.uploadManager->hasActiveMeasurement(); }
    // Taken by non-const reference and handed on as such, so pass the stored position and not a
    // temporary copy if changes to it are to be kept.
    void queuePositionForUpload (RecordedPosition& position) override { owner.parts->sessionUpload->queuePositionForStreamingUpload (position); }
    // The callback captures nothing and finds the completion through the controller it is given.
    // It therefore holds no pointer to this host, which could be gone when the answer arrives.
    void launchStreamingCreate() override
    {
        owner.launchUploadCreate ([] (WebWizardController& controller, int generation, const juce::String& error, const juce::String& id) {
            controller.parts->positionCompletion->handleStreamingCreateResult (generation, error, id);
        }, "WebWizard: could not start the streaming session create");
    }
    void flushHeldDiagCaptures (const juce::String& measurementId) override { owner.uploadManager->flushHeldDiagCaptures (measurementId); }
    void markKeptMeasurementChanged() override { owner.parts->job->noteCapturesChanged(); }

    // A plain reference, so the host must not outlive the controller.
    WebWizardController& owner;
};

// CompletionHost is defined in this source file alone; callers get it as the interface and own it
// through the returned pointer.
std::unique_ptr<PositionCompletionHost> WebWizardController::Parts::makeCompletionHost (WebWizardController& owner)
{
    return std::make_unique<CompletionHost> (owner);
}

// Returns as soon as the worker is started; the create itself does not hold up the message thread.
// uploadManager must not be null. If the thread cannot be started, onResult is not called and the
// log entry is the only report.
void WebWizardController::launchUploadCreate (UploadCreateResult onResult, const char* launchFailure)
{
    juce::WeakReference<WebWizardController> self (this);
    // Registered while the manager surely exists: its destructor waits for the create,
    // which therefore may use it throughout (a weak reference cannot be read off the
    // message thread).
    auto* target = uploadManager;
    const int generation = streamingUpload.captureSessionGeneration;
    const auto sessionEpoch = target->getCreateGeneration();
    target->registerDetachedWorker();
    const bool launched = juce::Thread::launch ([self, target, generation, sessionEpoch, onResult] {
        // An empty error means success, and only then is the measurement id read; on failure the
        // callback gets an empty id.
        const auto error = target->createMeasurement (sessionEpoch);
        const auto id = error.isEmpty() ? target->getMeasurementId() : juce::String();
        // The worker's last use of the manager. The message posted below carries copies of the
        // error and id, so it does not depend on the manager still being there.
        target->unregisterDetachedWorker();
        juce::MessageManager::callAsync ([self, generation, error, id, onResult] {
            if (auto* controller = self.get())
                onResult (*controller, generation, error, id);
        });
    });
    if (! launched)
    {
        // Undoes the registration made for a worker that never started, then ends the create so
        // that it does not count as still running.
        target->unregisterDetachedWorker();
        measurementUploads->endCreate();
        log (WizardDebugLogger::error, launchFailure);
    }
}
} // namespace RezovErizo::Wizard
