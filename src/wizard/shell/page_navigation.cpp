#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/threads/detached_thread.h"
#include "wizard/shell/session_housekeeping.h"

#include <filesystem>

namespace RezovErizo::Wizard
{
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

// The page's own numbering.
constexpr int signInPage = 1;
constexpr int welcomePage = 2;
constexpr int selectDevicePage = 3;
constexpr int sampleRateCheckPage = 4;
constexpr int speakerConfigurationPage = 5;
constexpr int selectMicrophonePage = 6;
constexpr int microphoneSensitivityPage = 7;
constexpr int speakerGroupsPage = 8;
constexpr int measurementPage = 10;
constexpr int processingCalibrationPage = 12;
constexpr int preflightChecklistPage = 13;
constexpr int previousMeasurementsPage = 14;
constexpr int resumeForkPage = 16;
constexpr int calibrationsPage = 17;
constexpr int nearfieldPage = 18;
constexpr int selectInputDevicePage = 22;
constexpr int selectOutputDevicePage = 23;
constexpr int offlinePage = 29;
constexpr int deviceTimingPage = 30;

bool isRateReadPage (int page)
{
    switch (page)
    {
        case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 13:
        case 18: case 19: case 20: case 24: case 25: case 26: case 27: case 30:
            return true;
        default:
            return false;
    }
}

bool isFlowEntryPage (int page) { return page == preflightChecklistPage || page == resumeForkPage; }
bool isFlowExitPage (int page) { return page == welcomePage || page == offlinePage; }
bool isMeasurementEpochPage (int page) { return page == measurementPage || page == nearfieldPage || page == deviceTimingPage; }
bool isDeviceChoicePage (int page)
{
    return page == selectDevicePage || page == selectInputDevicePage || page == selectOutputDevicePage;
}

/** The folders whose files the wizard itself wrote for upload: the capture sessions and
    the expanded bundles. */
bool liesInOwnSessionFolders (const juce::String& localPath)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const auto file = fs::canonical (fs::path (localPath.toStdString()), error);
    if (error)
        return false;
    const auto root = fs::weakly_canonical (fs::path (sessionTemporaryRoot().getFullPathName().toStdString()), error);
    if (error)
        return false;
    for (const char* folder : { "Sessions", "BundleIngest" })
    {
        const auto own = root / folder;
        const auto relative = file.lexically_relative (own);
        if (! relative.empty() && *relative.begin() != ".." && relative != ".")
            return true;
    }
    return false;
}

/** The row's local file is there as recorded; sizes and times are compared only when recorded. */
bool isIntact (const UploadManager::PendingUploadManifest::FileRow& row)
{
    if (! liesInOwnSessionFolders (row.localPath))
        return false;
    const juce::File file (row.localPath);
    if (! file.existsAsFile())
        return false;
    if (row.sizeBytes > 0 && file.getSize() != row.sizeBytes)
        return false;
    return row.mtimeMs <= 0 || file.getLastModificationTime().toMilliseconds() == row.mtimeMs;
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
        ++navigation.clockCheckGeneration;
        navigation.clockCheckClimbCount = 0;
        navigation.pageEnteredMs = juce::Time::getMillisecondCounterHiRes();
    }
    currentPage = page;

    if (previous == processingCalibrationPage && page != processingCalibrationPage)
    {
        navigation.trackedJobId.clear();
        ++navigation.jobGeneration;
    }
    if (page != nearfieldPage)
        finishGeoTestSweep ("left the nearfield page", true, true);
    if (page == microphoneSensitivityPage || page == nearfieldPage)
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

    if (page != processingCalibrationPage)
        navigation.bundleIngestBusy.store (false);

    if (previous == sampleRateCheckPage && page != sampleRateCheckPage)
    {
        if (timing.clockGateWindowRunning && timing.clockGateContext == ClockGateContext::sampleRateCheck)
            stopClockGateWindow ("left Sample Rate Check");
        if (! flowExit && ! isDeviceChoicePage (page) && device.releasedForRatePanel)
        {
            log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: leaving the sample-rate page with the device still released \xe2\x80\x94 reacquiring now (no focus event or timer tick can do it after this)"));
            handleReacquireDeviceAfterRatePanel (false, 0.0, 0.0);
        }
    }

    switch (page)
    {
        case signInPage: pushAuthState(); break;
        case welcomePage: runWelcomePageActions(); break;
        case selectDevicePage:
            if (device.vasqFlowEntered && sessionParts.handshakeSession().asking)
                device.deferredActions.push_back ([this] { handleRefreshDevices(); });
            else
                handleRefreshDevices();
            break;
        case sampleRateCheckPage: enterSampleRateCheck(); break;
        case speakerConfigurationPage: syncSpeakerConfigWithDevice(); break;
        case selectMicrophonePage:
            if (resume.mode.isNotEmpty())
                syncSpeakerConfigWithDevice();
            pushMicChannels();
            break;
        case speakerGroupsPage:
            if (resume.mode.isNotEmpty())
                pushMicChannels();
            pushSpeakerGroups();
            break;
        case measurementPage:
        case nearfieldPage:
        case deviceTimingPage:
            if (! deviceManager.isMeasurementSessionActive())
                deviceManager.startMeasurementSession();
            break;
        case previousMeasurementsPage: handleFetchMeasurements(); break;
        case calibrationsPage: handleFetchCalibrations(); break;
        default: break;
    }

    if (! isMeasurementEpochPage (page) && deviceManager.isMeasurementSessionActive())
        deviceManager.endMeasurementSession();

    if (flowExit && device.vasqFlowEntered)
        leaveMeasurementFlow();

    if (page != sampleRateCheckPage)
        stopTimerIfIdle();

    takeDeviceRateSnapshot();

    if (navigation.reopenPending && ! isRateReadPage (page))
    {
        navigation.reopenPending = false;
        navigation.reopenUserInitiated = false;
        navigation.reopenDeviceRestartPending = false;
    }
    pushSessionRateState (true);

    if (page != previous)
    {
        // Page 13 reads the device rate only while a session rate is established.
        const bool established = sessionRateEstablished();
        const auto readsRate = [established] (int p) { return isRateReadPage (p) && (p != preflightChecklistPage || established); };
        if (readsRate (page) && page != sampleRateCheckPage && (previous == sampleRateCheckPage || ! readsRate (previous))
            && deviceManager.isDeviceLost() && ! wizardState.deviceSelection.hasTwoClocks())
            postLostDeviceReopen();
    }
    syncMetadataAutosaver();
}

bool WebWizardController::sessionRateEstablished() const
{
    if (resume.mode.isNotEmpty() && resume.resumeSampleRateHz > 0)
        return true;
    const bool hasCaptures = capture.captureChannelIndex >= 0 || capture.geoCaptureActive || capture.recordedPositionCount > 0
                             || capture.recordedGeoCaptureCount > 0;
    return hasCaptures && device.sessionSampleRateHz > 0;
}

void WebWizardController::takeDeviceRateSnapshot()
{
    if (! sessionRateEstablished() || device.releasedForRatePanel)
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
    handleFetchMeasurements();
    if (navigation.offerResumeArmed || navigation.offerRetryArmed)
    {
        releaseStaleResume();
        if (navigation.storedOffer.isObject() && interruptedUploadMatchesAccount())
            pushToJS ("onInterruptedUploadFound", navigation.storedOffer);
    }
    if (! navigation.offerCheckSettled && ! navigation.offerProbeRunning && ! navigation.offerRetryArmed
        && ! navigation.offerResumeArmed)
        maybeOfferInterruptedUpload();
    clearSessionSampleRate ("home", true);
}

void WebWizardController::releaseStaleResume()
{
    log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: welcome page reached with a resume still armed \xe2\x80\x94 releasing"));
    ++navigation.offerResumeGeneration;
    if (uploadManager != nullptr)
        uploadManager->releaseLocalSession();
    ++navigation.captureCommitGeneration;
    navigation.captureCommitInFlight = false;
    navigation.serverMetadata = juce::var();
    navigation.speakerReconcileAdded = navigation.speakerReconcileRemoved = 0;
    navigation.positionUploadOrdinal = 0;
    navigation.positionUploadStarted = navigation.positionUploadCommitted = false;
    ++navigation.positionGeneration;
    navigation.offerResumeArmed = navigation.offerRetryArmed = navigation.offerCheckSettled = false;
}

void WebWizardController::maybeOfferInterruptedUpload()
{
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

    InterruptedUploadProbe probe;
    probe.manifest = manifest;
    probe.manifest.files.clear();
    for (const auto& row : manifest.files)
    {
        const bool intact = isIntact (row);
        if (intact)
            probe.manifest.files.push_back (row);
        if (! row.serverBasename.endsWithIgnoreCase (".wav"))
            continue;
        if (row.uploaded)
            ++probe.alreadyUploaded;
        else if (intact)
        {
            ++probe.recoverable;
            probe.recoverableBytes += row.sizeBytes;
        }
        else
            ++probe.missing;
    }
    if (probe.recoverable == 0 && probe.alreadyUploaded == 0)
    {
        log (WizardDebugLogger::warning, "WebWizard: pending-upload manifest for " + manifest.measurementId + " has no recoverable recordings ("
                                             + juce::String (probe.missing) + juce::String::fromUTF8 (" missing/changed) \xe2\x80\x94 discarding"));
        uploadManager->discardPendingManifest (manifest);
        navigation.offerCheckSettled = true;
        return;
    }

    authService.refreshTokenIfNeeded (logger, false);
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
    device.lastPushedSampleRate = -1.0;
    pushSampleRateInfo (true);
    navigation.lastRatePanelState.clear();

    bool stateShown = false;
    if (deviceManager.isSplitMode())
    {
        if (timing.clockGateWindowRunning)
        {
            pushRatePanelDeviceStateFull ("clock", juce::String::fromUTF8 ("Checking clock sync\xe2\x80\xa6"), {}, 0.0, false, false);
            stateShown = true;
        }
        else if (device.releasedForRatePanel && timing.storedClockVerdict.has_value()
                 && timing.storedClockVerdict->epochKey == deviceManager.currentEpoch() && ! timing.storedClockVerdict->passed
                 && timing.storedClockVerdict->kind != "reported_rate")
        {
            pushRatePanelDeviceStateFull ("failed", {}, clockGateUserMessage (true), 0.0, true, false);
            stateShown = true;
        }
    }

    if (! stateShown)
    {
        const auto gateIsDue = [this] {
            const auto verdict = storedClockVerdictFor (deviceManager.currentEpoch());
            return deviceManager.isSplitMode() && deviceManager.isPairOpen() && ! device.releasedForRatePanel
                   && ! (verdict.has_value() && verdict->passed);
        };
        if (gateIsDue())
        {
            juce::WeakReference<WebWizardController> weak (this);
            juce::MessageManager::callAsync ([weak, gateIsDue] {
                auto* controller = weak.get();
                if (controller != nullptr && controller->currentPage == sampleRateCheckPage
                    && ! controller->timing.clockGateWindowRunning && gateIsDue())
                    controller->runClockGate (ClockGateContext::sampleRateCheck);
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
