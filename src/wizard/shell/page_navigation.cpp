#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/threads/detached_thread.h"
#include "wizard/calibration_jobs/interrupted_upload_rows.h"
#include "wizard/shell/measurement_bundles.h"
#include "wizard/shell/session_housekeeping.h"
#include "wizard/shell/wizard_pages.h"

namespace RezovErizo::Wizard
{
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

bool isFlowEntryPage (int page) { return page == Pages::preflightChecklist || page == Pages::resumeFork; }
bool isFlowExitPage (int page) { return page == Pages::welcome || page == Pages::offline; }
bool isMeasurementEpochPage (int page) { return page == Pages::measurement || page == Pages::nearfield || page == Pages::deviceTiming; }
bool isDeviceChoicePage (int page)
{
    return page == Pages::selectDevice || page == Pages::selectInputDevice || page == Pages::selectOutputDevice;
}

} // namespace

void WebWizardController::nativePageChanged (const juce::Array<juce::var>& args, Completion completion)
{
    // The page always sends its number; a call without one is taken as the landing page.
    handlePageChanged (args.isEmpty() ? 0 : static_cast<int> (args[0]));
    completion (juce::var());
}

void WebWizardController::handlePageChanged (int page)
{
    const int previous = currentPage;
    if (page != previous)
    {
        pairReopenChain.moveOn();
        navigation.pageEnteredMs = juce::Time::getMillisecondCounterHiRes();
    }
    currentPage = page;

    if (previous == Pages::processingCalibration && page != Pages::processingCalibration)
    {
        navigation.trackedJobId.clear();
        ++navigation.jobGeneration;
    }
    if (page != Pages::nearfield)
        finishGeoTestSweep ("left the nearfield page", true, true);
    if (page == Pages::microphoneSensitivity || page == Pages::nearfield)
    {
        juce::var bands (new juce::DynamicObject());
        buildInputLevelInfo (bands);
        pushToJS ("onLevelGateBands", bands);
    }

    bool flowExit = false;
    if (device.vasqFlowEntered)
        flowExit = isFlowExitPage (page);
    else if (isFlowEntryPage (page))
        enterVasqFlow (page);

    // Never while a worker still expands into the working folder: a second one would share it.
    if (page != Pages::processingCalibration && ! bundles->workerRunning())
        bundles->endIngestBusy();

    if (previous == Pages::sampleRateCheck && page != Pages::sampleRateCheck)
    {
        if (timing.clockGateWindowActive && timing.clockGateContext == ClockGateContext::SampleRateCheck)
            stopClockGateWindow ("left Sample Rate Check");
        if (! flowExit && ! isDeviceChoicePage (page) && device.releasedForRatePanel)
        {
            log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: leaving the sample-rate page with the device still released \xe2\x80\x94 reacquiring now (no focus event or timer tick can do it after this)"));
            handleReacquireDeviceAfterRatePanel (false, 0.0, 0.0);
        }
    }

    switch (page)
    {
        case Pages::signIn: pushAuthState(); break;
        case Pages::welcome: runWelcomePageActions(); break;
        case Pages::selectDevice:
            if (device.vasqFlowEntered && sessionParts.handshakeSession().holdState == VasqHandshakeSession::HoldState::pending)
                device.deferredActions.push_back ([this] { handleRefreshDevices(); });
            else
                handleRefreshDevices();
            break;
        case Pages::sampleRateCheck: enterSampleRateCheck(); break;
        case Pages::speakerConfiguration: syncSpeakerConfigWithDevice(); break;
        case Pages::selectMicrophone:
            if (resume.mode.isNotEmpty())
                syncSpeakerConfigWithDevice();
            pushMicChannels();
            break;
        case Pages::speakerGroups:
            if (resume.mode.isNotEmpty())
                pushMicChannels();
            pushSpeakerGroups();
            break;
        case Pages::measurement:
        case Pages::nearfield:
        case Pages::deviceTiming:
            if (! deviceManager.isMeasurementSessionActive())
                deviceManager.startMeasurementSession();
            break;
        case Pages::previousMeasurements: handleFetchMeasurements(); break;
        case Pages::calibrations: handleFetchCalibrations(); break;
        default: break;
    }

    if (! isMeasurementEpochPage (page) && deviceManager.isMeasurementSessionActive())
        deviceManager.endMeasurementSession();

    if (flowExit && device.vasqFlowEntered)
        leaveMeasurementFlow();

    if (page != Pages::sampleRateCheck)
        stopTimerIfIdle();

    takeDeviceRateSnapshot();

    if (navigation.reopenPending && ! Pages::readsDeviceRate (page))
    {
        navigation.reopenPending = false;
        navigation.reopenUserInitiated = false;
        navigation.reopenDeviceRestartPending = false;
    }
    pushSessionRateState (true);

    if (page != previous)
    {
        // Page 13 reads the device rate only while a session rate is established.
        const bool established = effectiveSessionRate() > 0;
        const auto readsRate = [established] (int p) { return Pages::readsDeviceRate (p) && (p != Pages::preflightChecklist || established); };
        if (readsRate (page) && page != Pages::sampleRateCheck && (previous == Pages::sampleRateCheck || ! readsRate (previous))
            && deviceManager.isDeviceLost() && ! wizardState.deviceSelection.hasTwoClocks())
            postLostDeviceReopen();
    }
    syncMetadataAutosaver();
}

void WebWizardController::takeDeviceRateSnapshot()
{
    // A session rate is established exactly when one is in effect.
    if (effectiveSessionRate() <= 0 || device.releasedForRatePanel)
        return;
    const double deviceHz = deviceManager.getCurrentSampleRate();
    double inputHz = deviceHz, outputHz = deviceHz;
    readPairStreamRates (inputHz, outputHz);
    device.rateSnapshotValid = deviceManager.hasCurrentDevice() && ! deviceManager.isDeviceLost();
    device.snapshotDeviceHz = device.rateSnapshotValid ? deviceHz : 0.0;
    device.snapshotInputHz = device.rateSnapshotValid ? inputHz : 0.0;
    device.snapshotOutputHz = device.rateSnapshotValid ? outputHz : 0.0;
}

void WebWizardController::leaveMeasurementFlow()
{
    stopClockGateWindow ("the measurement flow was left");
    finishGeoTestSweep ("the audio device was released", true, true);
    deviceManager.releaseDevice();
    device.vasqFlowEntered = false;
    device.flowEntryPage = -1;
    ++navigation.flowGeneration;
    ++navigation.holdGeneration;
    if (navigation.reopenPending && navigation.reopenHoldGeneration != 0)
        endLostDeviceReopenUnopened ("a lost-device reopen waiting on Tessaly Desktop was superseded");
    device.deferredActions.clear();
    log (WizardDebugLogger::info, "WebWizard: measurement flow left - device closed, handing Tessaly Desktop back (silent)");
    sessionParts.handshakeSession().releaseForFlowExit();
    pushVasqHoldState ("none", {});
}

void WebWizardController::runWelcomePageActions()
{
    bumpCaptureSessionGeneration();
    capture.uploadGridHighWater = 0;
    handleFetchMeasurements();
    maybeOfferInterruptedUpload();
    clearSessionSampleRate ("home", true);
}

void WebWizardController::releaseStaleResume()
{
    log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: welcome page reached with a resume still armed \xe2\x80\x94 releasing"));
    raiseResumeGeneration();
    releaseResumeSessionLocally();
    navigation.offerCheckSettled = false;
    reofferInterruptedUpload();
}

void WebWizardController::maybeOfferInterruptedUpload()
{
    // A resume left armed by an earlier visit is let go first, and so is one whose
    // resumed submit still waits for the page's mic-cal parse (its time-out then finds
    // the attempt superseded); a fresh check follows.
    if (navigation.offerResumeArmed || navigation.offerRetryArmed || ! captureFlow.resumeMicCalParse.pendingSlots.isEmpty())
        releaseStaleResume();
    if (navigation.offerCheckSettled || navigation.offerProbeRunning)
        return;
    if (uploadManager == nullptr || uploadManager->hasActiveMeasurement() || ! authService.isSignedIn())
        return;
    const auto accountHash = UploadManager::userEmailHash (authService.getSignInRecord().userEmail);
    if (accountHash.isEmpty())
        return;

    UploadManager::PendingUploadManifest manifest;
    if (! uploadManager->readPendingUploadManifest (manifest))
    {
        navigation.offerCheckSettled = true;
        return;
    }
    const auto serverBase = uploadManager->getServiceBaseUrl();
    if (! UploadManager::sameMeasurementAndServer (manifest.baseUrl, manifest.userEmailHash, serverBase, accountHash))
    {
        log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: pending-upload manifest belongs to another account or backend \xe2\x80\x94 ignoring"));
        navigation.offerCheckSettled = true;
        return;
    }

    if (! UploadManager::isSafeId (manifest.measurementId))
    {
        log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: pending-upload manifest names a measurement id that cannot be sent \xe2\x80\x94 ignoring"));
        navigation.offerCheckSettled = true;
        return;
    }

    const auto rows = sortInterruptedUploadRows (manifest, sessionTemporaryRoot());
    InterruptedUploadProbe probe;
    probe.manifest = manifest;
    probe.manifest.files = rows.kept;
    probe.missing = rows.staleCount;
    probe.recoverable = rows.fileCount;
    probe.alreadyUploaded = rows.uploadedCount;
    probe.recoverableBytes = rows.totalBytes;
    if (probe.recoverable == 0 && probe.alreadyUploaded == 0)
    {
        log (WizardDebugLogger::warning, "WebWizard: pending-upload manifest for " + manifest.measurementId + " has no recoverable recordings ("
                                             + juce::String (probe.missing) + juce::String::fromUTF8 (" missing/changed) \xe2\x80\x94 discarding"));
        uploadManager->discardPendingManifest (manifest);
        navigation.offerCheckSettled = true;
        return;
    }

    if (authService.refreshTokenIfNeeded (logger, false))
        probe.accessToken = authService.getAccessToken();
    if (probe.accessToken.isEmpty())
        return;
    probe.controller = this;
    probe.serverBaseUrl = serverBase;
    probe.measurementId = manifest.measurementId;
    probe.logger = logger;

    navigation.offerProbeRunning = true;
    if (! launchDetachedThread ([probe = std::move (probe)]() mutable { runInterruptedUploadProbe (std::move (probe)); }))
    {
        navigation.offerProbeRunning = false;
        log (WizardDebugLogger::error, "WebWizard: could not launch interrupted-upload probe thread");
    }
}

void WebWizardController::enterSampleRateCheck()
{
    device.sampleRateInfoTicks = 0;
    device.lastReportedRate = -1.0;
    pushSampleRateInfo (true);
    navigation.lastRatePanelState.clear();

    bool stateShown = false;
    if (deviceManager.isSplitMode())
    {
        if (timing.clockGateWindowActive)
        {
            pushRatePanelDeviceStateFull ("clock", juce::String::fromUTF8 ("Checking clock sync\xe2\x80\xa6"), {}, false, false, 0.0);
            stateShown = true;
        }
        else if (device.releasedForRatePanel && timing.clockGateOutcome.has_value()
                 && timing.clockGateOutcome->verdict.epoch == deviceManager.currentEpoch()
                 && ! timing.clockGateOutcome->verdict.pass && timing.clockGateOutcome->verdict.reason != "reported_rate")
        {
            pushRatePanelDeviceStateFull ("failed", {}, clockGateUserMessage (true), true, false, 0.0);
            stateShown = true;
        }
    }

    if (! stateShown)
    {
        const auto gateIsDue = [this] {
            const auto verdict = deviceManager.storedClockVerdictFor (deviceManager.currentEpoch());
            return deviceManager.isSplitMode() && deviceManager.isPairOpen() && ! device.releasedForRatePanel
                   && ! (verdict.has_value() && verdict->pass);
        };
        if (gateIsDue())
        {
            juce::WeakReference<WebWizardController> weak (this);
            juce::MessageManager::callAsync ([weak, gateIsDue] {
                auto* controller = weak.get();
                if (controller != nullptr && controller->currentPage == Pages::sampleRateCheck
                    && ! controller->timing.clockGateWindowActive && gateIsDue())
                    controller->runClockGate (ClockGateContext::SampleRateCheck);
            });
        }
        else
        {
            pushRatePanelDeviceState (device.releasedForRatePanel ? "released" : "ready", {});
        }
    }
    startTimer (pollIntervalMs);
}

void WebWizardController::postLostDeviceReopen()
{
    if (navigation.reopenPosted)
        return;
    navigation.reopenPosted = true;
    juce::WeakReference<WebWizardController> weak (this);
    juce::MessageManager::callAsync ([weak] {
        auto* controller = weak.get();
        if (controller == nullptr)
            return;
        controller->navigation.reopenPosted = false;
        controller->attemptLostDeviceReopen (false, nullptr);
    });
}
} // namespace RezovErizo::Wizard
