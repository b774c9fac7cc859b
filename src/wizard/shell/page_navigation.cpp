/*
 * Connects the page's screen changes to the parts of the controller that must react to them.
 * nativePageChanged gives the new page number to the navigator, which reaches back through the
 * PageNavigationHost interface; NavigationHost implements it by forwarding to the part in charge.
 * The longer reactions follow as controller methods: leaving the measurement flow, the welcome
 * page with its offer to resume an upload, the sample-rate page and the reopening of a lost
 * device. Several of them depend on their order of steps, and work posted for later checks that
 * the controller still exists before it touches it.
 */
#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/handshake/desktop_host_gate.h"
#include "wizard/device_selection/lost_device_reopen.h"
#include "wizard/capture_flow/mic_calibration_files.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/resume/measurement_library.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/upload/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/threads/detached_thread.h"
#include "wizard/calibration_jobs/interrupted_upload_rows.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/shell/page_navigator.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/shell/wizard_pages.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/device_selection/stream_watch.h"

namespace RezovErizo::Wizard
{
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
} // namespace

// The completion is called after the navigator has returned, so the page's call does not resolve
// before the immediate reactions to the screen change have run. Work that those reactions posted
// or gave to a thread may still be under way.
void WebWizardController::nativePageChanged (const juce::Array<juce::var>& args, Completion completion)
{
    // The page always sends its number; a call without one is taken as the landing page.
    parts->navigator->pageChanged (args.isEmpty() ? 0 : static_cast<int> (args[0]));
    completion (juce::var());
}

int WebWizardController::getCurrentPage() const noexcept { return parts->navigator->currentPage(); }

// Nested in Parts, which gives it access to the controller's private members. It stores a
// reference and looks up the parts when a method is called, so it can be constructed before the
// other parts exist, provided that no method runs until then. The controller must outlive it.
struct WebWizardController::Parts::NavigationHost final : PageNavigationHost
{
    explicit NavigationHost (WebWizardController& controller) : owner (controller) {}
    void pageMovedOn() override;
    void stopFollowingJob() override;
    void endGeoTestSweep() override;
    void pushLevelGateBands() override;
    bool measurementFlowEntered() const override;
    void enterMeasurementFlow (int entryPage) override;
    void leaveMeasurementFlow() override;
    void releaseBundleIngest() override;
    void leftSampleRateCheck (bool mayReacquire) override;
    void pushAuthState() override;
    void runWelcomePageActions() override;
    void refreshDevices() override;
    void enterSampleRateCheck() override;
    void syncSpeakerConfigWithDevice() override;
    void pushMicChannels() override;
    void pushSpeakerGroups() override;
    bool resumingStoredMeasurement() const override;
    void fetchMeasurements() override;
    void fetchCalibrations() override;
    void startMeasurementSession() override;
    void endMeasurementSession() override;
    void stopTimerIfIdle() override;
    void takeDeviceRateSnapshot() override;
    void forgetPendingReopen() override;
    void pushSessionRateState() override;
    bool sessionRateEstablished() const override;
    void enteredRateReadingPage() override;
    void syncMetadataAutosaver() override;
    WebWizardController& owner;
};

// Hands out the interface type, so users of the navigator need not know NavigationHost. The
// definition has to stand below the struct, since make_unique needs the complete type.
std::unique_ptr<PageNavigationHost> WebWizardController::Parts::makeNavigationHost (WebWizardController& owner) { return std::make_unique<NavigationHost> (owner); }

// What the page navigation reaches of the controller: what each area does on a screen change.
void WebWizardController::Parts::NavigationHost::pageMovedOn() { owner.deviceRecovery->pairReopenChain().moveOn(); }

// Nothing here cancels the job itself. Clearing the id leaves no job to follow, and the raised
// generation lets an answer that remembers the old number be recognised as late.
void WebWizardController::Parts::NavigationHost::stopFollowingJob()
{
    owner.parts->job->monitoring().trackedJobId.clear();
    ++owner.parts->job->monitoring().jobGeneration;
}

void WebWizardController::Parts::NavigationHost::endGeoTestSweep() { owner.parts->streamWatch->finishTestSweep ("left the nearfield page", true, true); }

void WebWizardController::Parts::NavigationHost::pushLevelGateBands()
{
    juce::var bands (new juce::DynamicObject());
    owner.parts->microphoneInput->buildInputLevelInfo (bands);
    owner.pushToJS ("onLevelGateBands", bands);
}

bool WebWizardController::Parts::NavigationHost::measurementFlowEntered() const { return owner.device.vasqFlowEntered; }
void WebWizardController::Parts::NavigationHost::enterMeasurementFlow (int entryPage) { owner.parts->desktopHostGate->enterFlow (entryPage); }
void WebWizardController::Parts::NavigationHost::leaveMeasurementFlow() { owner.leaveMeasurementFlow(); }

void WebWizardController::Parts::NavigationHost::releaseBundleIngest()
{
    // Never while a worker still expands into the working folder: a second one would share it.
    if (! owner.parts->bundles->workerRunning())
        owner.parts->bundles->endIngestBusy();
}

void WebWizardController::Parts::NavigationHost::leftSampleRateCheck (bool mayReacquire)
{
    // A clock gate window opened in another context is left running; one that belongs to this page
    // has lost its purpose. It is stopped before the device may be reacquired below.
    if (owner.parts->clockGate->state().clockGateWindowActive && owner.parts->clockGate->state().clockGateContext == ClockGateContext::SampleRateCheck)
        owner.parts->clockGate->stopWindow ("left Sample Rate Check");
    if (mayReacquire && owner.device.releasedForRatePanel)
    {
        owner.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: leaving the sample-rate page with the device still released \xe2\x80\x94 reacquiring now (no focus event or timer tick can do it after this)"));
        owner.parts->ratePanel->reacquire (false, 0.0, 0.0);
    }
}

void WebWizardController::Parts::NavigationHost::pushAuthState() { owner.pushAuthState(); }
void WebWizardController::Parts::NavigationHost::runWelcomePageActions() { owner.runWelcomePageActions(); }

void WebWizardController::Parts::NavigationHost::refreshDevices()
{
    // While the hold is pending inside the flow, the refresh waits until the hold has settled. The
    // lambda captures the controller and not this host. Outside the flow a pending hold does not
    // delay the refresh. leaveMeasurementFlow drops the deferred actions, so a refresh still
    // waiting then is given up.
    if (owner.device.vasqFlowEntered && owner.sessionParts.handshakeSession().holdState == VasqHandshakeSession::HoldState::pending)
        owner.sessionDevices->deferUntilHoldSettles ([&controller = owner] { controller.deviceSelection->refreshDevices(); });
    else
        owner.deviceSelection->refreshDevices();
}

void WebWizardController::Parts::NavigationHost::enterSampleRateCheck() { owner.enterSampleRateCheck(); }
void WebWizardController::Parts::NavigationHost::syncSpeakerConfigWithDevice() { owner.syncSpeakerConfigWithDevice(); }
void WebWizardController::Parts::NavigationHost::pushMicChannels() { owner.deviceSelection->pushMicChannels(); }
void WebWizardController::Parts::NavigationHost::pushSpeakerGroups() { owner.pushSpeakerGroups(); }
bool WebWizardController::Parts::NavigationHost::resumingStoredMeasurement() const { return owner.parts->resumeFlow->context().mode.isNotEmpty(); }
void WebWizardController::Parts::NavigationHost::fetchMeasurements() { owner.parts->library->handleFetchMeasurements(); }
void WebWizardController::Parts::NavigationHost::fetchCalibrations() { owner.parts->library->handleFetchCalibrations(); }

void WebWizardController::Parts::NavigationHost::startMeasurementSession()
{
    // The test makes the call repeatable: a second page that asks for a session while one is
    // active joins it instead of starting another. endMeasurementSession has the matching test.
    if (! owner.deviceManager.isMeasurementSessionActive())
        owner.deviceManager.startMeasurementSession();
}

void WebWizardController::Parts::NavigationHost::endMeasurementSession()
{
    if (owner.deviceManager.isMeasurementSessionActive())
        owner.deviceManager.endMeasurementSession();
}

void WebWizardController::Parts::NavigationHost::stopTimerIfIdle() { owner.stopTimerIfIdle(); }
void WebWizardController::Parts::NavigationHost::takeDeviceRateSnapshot() { owner.takeDeviceRateSnapshot(); }

void WebWizardController::Parts::NavigationHost::forgetPendingReopen()
{
    owner.deviceRecovery->forgetPendingReopen();
}

void WebWizardController::Parts::NavigationHost::pushSessionRateState() { owner.parts->sessionRate->pushSessionRateState (true); }
bool WebWizardController::Parts::NavigationHost::sessionRateEstablished() const { return owner.effectiveSessionRate() > 0; }

void WebWizardController::Parts::NavigationHost::enteredRateReadingPage()
{
    // A selection with two clocks is not reopened from here, even when its device is lost. For the
    // others the attempt is posted, not run inside the page change.
    if (owner.deviceManager.isDeviceLost() && ! owner.wizardState.deviceSelection.hasTwoClocks())
        owner.postLostDeviceReopen();
}

void WebWizardController::Parts::NavigationHost::syncMetadataAutosaver() { owner.syncMetadataAutosaver(); }

void WebWizardController::takeDeviceRateSnapshot()
{
    // A session rate is established exactly when one is in effect.
    if (effectiveSessionRate() <= 0 || device.releasedForRatePanel)
        return;
    // Both directions start with the device's one rate. At 48000 Hz inputHz and outputHz are 48000
    // each, unless readPairStreamRates puts the rates of a device pair in their place.
    const double deviceHz = deviceManager.getCurrentSampleRate();
    double inputHz = deviceHz, outputHz = deviceHz;
    parts->sessionRate->readPairStreamRates (inputHz, outputHz);
    sessionDevices->takeRateSnapshot (deviceManager.hasCurrentDevice() && ! deviceManager.isDeviceLost(), deviceHz, inputHz, outputHz);
}

// The order matters. The gate window and the test sweep use the audio device, so they end before
// it is released. The device is closed before releaseForFlowExit gives the hold back, so that the
// desktop host does not find it still in use. The page is told last, when "none" is true.
void WebWizardController::leaveMeasurementFlow()
{
    parts->clockGate->stopWindow ("the measurement flow was left");
    parts->streamWatch->finishTestSweep ("the audio device was released", true, true);
    deviceManager.releaseDevice();
    sessionDevices->leaveFlow();
    // The generation is nonzero when the reopen waits on a hold. That hold is about to be given
    // up, so the wait could not end by itself. A pending reopen with generation 0 is not touched
    // here.
    if (recovery.reopenPending && recovery.reopenHoldGeneration != 0)
        parts->lostDeviceReopen->endUnopened ("a lost-device reopen waiting on Tessaly Desktop was superseded");
    sessionDevices->dropDeferredActions();
    log (WizardDebugLogger::info, "WebWizard: measurement flow left - device closed, handing Tessaly Desktop back (silent)");
    sessionParts.handshakeSession().releaseForFlowExit();
    parts->desktopHostGate->pushHoldState ("none", {});
}

// Starts a new capture session and grid before anything is fetched or offered, and clears the
// session rate at the end. It keeps no mark of having run; maybeOfferInterruptedUpload has its own
// marks against repeating a check on a later visit.
void WebWizardController::runWelcomePageActions()
{
    measurementUploads->newCaptureSession();
    measurementUploads->restartGrid();
    parts->library->handleFetchMeasurements();
    maybeOfferInterruptedUpload();
    clearSessionSampleRate ("home", true);
}

void WebWizardController::releaseStaleResume()
{
    log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: welcome page reached with a resume still armed \xe2\x80\x94 releasing"));
    // Raised first, so that steps of the old attempt that are still under way already count as
    // superseded when its local state is released.
    parts->interruptedUpload->raiseResumeGeneration();
    parts->interruptedUpload->releaseResumeSessionLocally();
    // A check settled on an earlier visit would otherwise stop maybeOfferInterruptedUpload at its
    // next test, and the resume just released would not be offered again.
    measurementUploads->setOfferCheckSettled (false);
    parts->interruptedUpload->reofferInterruptedUpload();
}

// Runs the local tests first and starts the probe thread at the end, when there is something to
// ask about. An answer that another visit would not change marks the check as settled: no
// manifest, another account or server, an unusable id, nothing recoverable. A passing obstacle
// leaves it open, so a later visit tries again: no sign-in, an active measurement, no access
// token, a thread that did not start.
void WebWizardController::maybeOfferInterruptedUpload()
{
    // A resume left armed by an earlier visit is let go first, and so is one whose
    // resumed submit still waits for the page's mic-cal parse (its time-out then finds
    // the attempt superseded); a fresh check follows.
    if (uploadOffer.offerResumeArmed || uploadOffer.offerRetryArmed || ! parts->micCalFiles->resumeParse().pendingSlots.isEmpty())
        releaseStaleResume();
    if (uploadOffer.offerCheckSettled || uploadOffer.offerProbeRunning)
        return;
    // The null test comes first because the call after it uses the pointer. A measurement already
    // active in the upload manager must not compete with an older one being resumed.
    if (uploadManager == nullptr || uploadManager->hasActiveMeasurement() || ! authService.isSignedIn())
        return;
    const auto accountHash = UploadManager::userEmailHash (authService.getSignInRecord().userEmail);
    if (accountHash.isEmpty())
        return;

    UploadManager::PendingUploadManifest manifest;
    if (! uploadManager->readPendingUploadManifest (manifest))
    {
        measurementUploads->setOfferCheckSettled (true);
        return;
    }
    const auto serverBase = uploadManager->getServiceBaseUrl();
    // Both the server and the account must match, otherwise one user's recordings could be offered
    // to another, or sent to a server that does not know the measurement. The manifest is ignored
    // but kept, so its owner can still resume after signing in.
    if (! UploadManager::sameMeasurementAndServer (manifest.baseUrl, manifest.userEmailHash, serverBase, accountHash))
    {
        log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: pending-upload manifest belongs to another account or backend \xe2\x80\x94 ignoring"));
        measurementUploads->setOfferCheckSettled (true);
        return;
    }

    if (! UploadManager::isSafeId (manifest.measurementId))
    {
        log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: pending-upload manifest names a measurement id that cannot be sent \xe2\x80\x94 ignoring"));
        measurementUploads->setOfferCheckSettled (true);
        return;
    }

    const auto rows = sortInterruptedUploadRows (manifest, sessionTemporaryRoot());
    InterruptedUploadProbe probe;
    probe.manifest = manifest;
    // The probe gets a manifest cut down to the rows that were kept. The local manifest stays
    // whole, since the discard below needs to name what was read from disk.
    probe.manifest.files = rows.kept;
    probe.missing = rows.staleCount;
    probe.recoverable = rows.fileCount;
    probe.alreadyUploaded = rows.uploadedCount;
    probe.recoverableBytes = rows.totalBytes;
    // Both counts must be zero to give up. With five files listed, none recoverable, two uploaded
    // and three missing, the probe still runs, because the server holds part of the measurement.
    // With none recoverable, none uploaded and five missing, nothing is left to resume and the
    // manifest is discarded.
    if (probe.recoverable == 0 && probe.alreadyUploaded == 0)
    {
        log (WizardDebugLogger::warning, "WebWizard: pending-upload manifest for " + manifest.measurementId + " has no recoverable recordings ("
                                             + juce::String (probe.missing) + juce::String::fromUTF8 (" missing/changed) \xe2\x80\x94 discarding"));
        uploadManager->discardPendingManifest (manifest);
        measurementUploads->setOfferCheckSettled (true);
        return;
    }

    if (authService.refreshTokenIfNeeded (logger, false))
        probe.accessToken = authService.getAccessToken();
    // A failed refresh leaves the token empty and ends here too. The check is not marked as
    // settled, as the recordings are still there and a token may be had next time.
    if (probe.accessToken.isEmpty())
        return;
    probe.owner = parts->interruptedUpload.get();
    probe.serverBaseUrl = serverBase;
    probe.measurementId = manifest.measurementId;
    probe.logger = logger;

    // Set before the launch: a quick probe could otherwise finish first, and the mark set
    // afterwards would block later checks. If the thread does not start, no probe will clear the
    // mark, so the failure branch does.
    measurementUploads->setOfferProbeRunning (true);
    if (! launchDetachedThread ([probe = std::move (probe)]() mutable { InterruptedUpload::runInterruptedUploadProbe (std::move (probe)); }))
    {
        measurementUploads->setOfferProbeRunning (false);
        log (WizardDebugLogger::error, "WebWizard: could not launch interrupted-upload probe thread");
    }
}

// Picks one state to show on arrival. For split devices a running gate window comes first, then a
// failed result that still applies; otherwise a gate that is due is started, and without one the
// page sees "released" or "ready". The timer starts in each of these cases.
void WebWizardController::enterSampleRateCheck()
{
    sessionDevices->restartSampleRateInfo();
    parts->sessionRate->pushSampleRateInfo (true);
    parts->ratePanel->forgetSentState();

    bool stateShown = false;
    if (deviceManager.isSplitMode())
    {
        if (parts->clockGate->state().clockGateWindowActive)
        {
            parts->ratePanel->pushDeviceStateFull ("clock", juce::String::fromUTF8 ("Checking clock sync\xe2\x80\xa6"), {}, false, false, 0.0);
            stateShown = true;
        }
        else if (device.releasedForRatePanel && parts->clockGate->state().clockGateOutcome.has_value()
                 && parts->clockGate->state().clockGateOutcome->verdict.epoch == deviceManager.currentEpoch()
                 && ! parts->clockGate->state().clockGateOutcome->verdict.pass && parts->clockGate->state().clockGateOutcome->verdict.reason != "reported_rate")
        {
            parts->ratePanel->pushDeviceStateFull ("failed", {}, parts->clockGate->userMessage (true), true, false, 0.0);
            stateShown = true;
        }
    }

    if (! stateShown)
    {
        // Due means an open pair that is not released and has no passing verdict for the current
        // epoch; a failed verdict leaves it due. The epoch ties a result to one state of the
        // devices: with the device released, a failure stored for epoch 7 is not shown in epoch 8,
        // this test is false, and the page gets "released".
        const auto gateIsDue = [this] {
            const auto verdict = deviceManager.storedClockVerdictFor (deviceManager.currentEpoch());
            return deviceManager.isSplitMode() && deviceManager.isPairOpen() && ! device.releasedForRatePanel
                   && ! (verdict.has_value() && verdict->pass);
        };
        if (gateIsDue())
        {
            juce::WeakReference<WebWizardController> weak (this);
            // Runs after the current message is finished, and by then the user may have left or a
            // window may have opened, so the conditions are tested again. The order of the tests
            // matters: gateIsDue holds a plain pointer to the controller and must not run before
            // the weak reference proved to be alive.
            juce::MessageManager::callAsync ([weak, gateIsDue] {
                auto* controller = weak.get();
                if (controller != nullptr && controller->getCurrentPage() == Pages::sampleRateCheck
                    && ! controller->parts->clockGate->state().clockGateWindowActive && gateIsDue())
                    controller->parts->clockGate->start (ClockGateContext::SampleRateCheck);
            });
        }
        else
        {
            parts->ratePanel->pushDeviceState (device.releasedForRatePanel ? "released" : "ready", {});
        }
    }
    startTimer (pollIntervalMs);
}

// The claim lets one posted attempt wait at a time, so several page changes in a row do not queue
// several reopens.
void WebWizardController::postLostDeviceReopen()
{
    if (! deviceRecovery->claimReopenPost())
        return;
    juce::WeakReference<WebWizardController> weak (this);
    juce::MessageManager::callAsync ([weak] {
        auto* controller = weak.get();
        if (controller == nullptr)
            return;
        // Given back before the attempt, so that a loss found during or after it can post the next
        // one.
        controller->deviceRecovery->releaseReopenPost();
        controller->parts->lostDeviceReopen->attempt (false, nullptr);
    });
}
} // namespace RezovErizo::Wizard
