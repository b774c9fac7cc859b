#include "wizard/shell/job_monitor.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/capture_flow/geo_test_sweep_start.h"
#include "wizard/shell/geo_row_rollback.h"
#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/shell/measurement_library.h"
#include "wizard/shell/speaker_removal.h"
#include "wizard/shell/device_user_actions.h"
#include "wizard/shell/loopback_engine_setup.h"
#include "wizard/shell/session_upload.h"
#include "wizard/shell/rate_panel.h"
#include "wizard/shell/lost_device_reopen.h"
#include "wizard/shell/session_rate_info.h"
#include "wizard/shell/capture_deletion.h"
#include "wizard/shell/listening_capture.h"
#include "wizard/shell/measurement_flow_hold.h"
#include "wizard/shell/device_selection.h"
#include "wizard/shell/start_offset_measurement.h"
#include "wizard/shell/timing_references.h"
#include "wizard/shell/imported_positions_rebuild.h"
#include "wizard/shell/resume_recovery_checks.h"
#include "wizard/shell/resume_adoption.h"
#include "wizard/shell/resume_calibrations.h"
#include "wizard/shell/resume_recording_download.h"
#include "wizard/shell/microphone_input.h"
#include "wizard/shell/mic_calibration_files.h"
#include "wizard/shell/sensitivity_test.h"
#include "wizard/shell/speaker_groups_page.h"
#include "wizard/shell/speaker_settings.h"

#include "WizardWebData.h"

#include <cstdlib>
#include <string>

namespace RezovErizo::Wizard
{
std::optional<juce::String> WebWizardController::developmentOrigin()
{
#ifdef REZOVERIZO_WIZARD_DEVELOPMENT_ORIGIN
    return juce::String (REZOVERIZO_WIZARD_DEVELOPMENT_ORIGIN);
#else
    return std::nullopt; // release builds let no other origin read the page's answers
#endif
}

std::optional<juce::WebBrowserComponent::Resource> WebWizardController::pageResource (const juce::String&)
{
    // The page holds everything inline and begins with its byte-order mark, so one
    // answer fits every request (JUCE's Linux view gives WebKit no type for its own
    // scheme; the mark makes it read the document as UTF-8).
    const auto* page = reinterpret_cast<const std::byte*> (WizardWebData::wizard_html);
#ifdef REZOVERIZO_WINDOW_DRIVER
    // A build made for the window test: its driver learns where the test listens.
    std::string text (reinterpret_cast<const char*> (page), (size_t) WizardWebData::wizard_htmlSize);
    const std::string placeholder = "@WINDOW_DRIVER_URL@";
    const char* address = std::getenv ("REZOVERIZO_WINDOW_DRIVER_URL");
    if (const auto at = text.find (placeholder); at != std::string::npos)
        text.replace (at, placeholder.size(), address != nullptr ? address : "");
    const auto* bytes = reinterpret_cast<const std::byte*> (text.data());
    return juce::WebBrowserComponent::Resource { std::vector<std::byte> (bytes, bytes + text.size()), "text/html" };
#else
    return juce::WebBrowserComponent::Resource { std::vector<std::byte> (page, page + WizardWebData::wizard_htmlSize),
                                                 "text/html" };
#endif
}

juce::WebBrowserComponent::Options WebWizardController::buildOptions()
{
    auto options = juce::WebBrowserComponent::Options {}
                       .withKeepPageLoadedWhenBrowserIsHidden()
                       .withNativeIntegrationEnabled()
                       .withResourceProvider (&WebWizardController::pageResource, developmentOrigin());
    for (const auto& entry : nativeTable())
    {
        auto* controller = this;
        const auto handler = entry.handler;
        const auto call = entry.call;
        options = options.withNativeFunction (entry.name, [controller, handler, call] (const juce::Array<juce::var>& args,
                                                                                        juce::WebBrowserComponent::NativeFunctionCompletion completion) {
            if (call != nullptr)
                call (*controller, args, std::move (completion));
            else if (handler == nullptr)
                completion (juce::var());
            else
                (controller->*handler) (args, std::move (completion));
        });
    }
    return options;
}

const std::vector<WebWizardController::NativeEntry>& WebWizardController::nativeTable()
{
    // Later subsystems put their handlers in place of the nulls.
    static const std::vector<NativeEntry> table {
        // navigation
        { "pageChanged", &WebWizardController::nativePageChanged },
        // sign-in
        { "login", &WebWizardController::nativeLogin },
        { "checkAuth", &WebWizardController::nativeCheckAuth },
        { "logout", &WebWizardController::nativeLogout },
        { "retryAuth", &WebWizardController::nativeRetryAuth },
        { "cancelAuth", &WebWizardController::nativeCancelAuth },
        { "userActivity", &WebWizardController::nativeUserActivity },
        { "webDebugLog", &WebWizardController::nativeWebDebugLog },
        // device selection and recovery
        { "refreshDevices", nullptr, &viaCollaborator<&WebWizardController::deviceSelection, &DeviceSelection::nativeRefreshDevices> },
        { "refreshSplitDevices", nullptr, &viaCollaborator<&WebWizardController::deviceSelection, &DeviceSelection::nativeRefreshSplitDevices> },
        { "selectSplitDevices", nullptr, &viaCollaborator<&WebWizardController::deviceSelection, &DeviceSelection::nativeSelectSplitDevices> },
        { "releaseSplitDeviceHolds", nullptr, &viaCollaborator<&WebWizardController::deviceSelection, &DeviceSelection::nativeReleaseSplitDeviceHolds> },
        { "refreshSampleRateInfo", nullptr, &viaCollaborator<&WebWizardController::sessionRate, &SessionRateInfo::nativeRefreshSampleRateInfo> },
        { "relatchChannelCounts", nullptr, &viaCollaborator<&WebWizardController::deviceSelection, &DeviceSelection::nativeRelatchChannelCounts> },
        { "selectDevice", nullptr, &viaCollaborator<&WebWizardController::deviceSelection, &DeviceSelection::nativeSelectDevice> },
        { "openControlPanel", nullptr, &viaCollaborator<&WebWizardController::userActions, &DeviceUserActions::nativeOpenControlPanel> },
        { "openWindowsSoundPanel", nullptr,
          &viaCollaborator<&WebWizardController::userActions, &DeviceUserActions::nativeOpenWindowsSoundPanel> },
        { "releaseDeviceForRatePanel", nullptr,
          &viaCollaborator<&WebWizardController::ratePanel, &RatePanel::nativeReleaseDeviceForRatePanel> },
        { "reacquireDeviceAfterRatePanel", nullptr,
          &viaCollaborator<&WebWizardController::ratePanel, &RatePanel::nativeReacquireDeviceAfterRatePanel> },
        { "userRateCheck", nullptr, &viaCollaborator<&WebWizardController::ratePanel, &RatePanel::nativeUserRateCheck> },
        { "retryLostDevice", nullptr, &viaCollaborator<&WebWizardController::lostDeviceReopen, &LostDeviceReopen::nativeRetryLostDevice> },
        { "deadStreamCloseShown", nullptr,
          &viaCollaborator<&WebWizardController::lostDeviceReopen, &LostDeviceReopen::nativeDeadStreamCloseShown> },
        { "retryNoMicSignal", nullptr, &viaCollaborator<&WebWizardController::userActions, &DeviceUserActions::nativeRetryNoMicSignal> },
        { "enableExclusiveAudio", nullptr,
          &viaCollaborator<&WebWizardController::userActions, &DeviceUserActions::nativeEnableExclusiveAudio> },
        // capture flow
        { "toggleSpeaker", nullptr, &viaCollaborator<&WebWizardController::speakerSettings, &SpeakerSettings::nativeToggleSpeaker> },
        { "setSpeakerEnabled", nullptr, &viaCollaborator<&WebWizardController::speakerSettings, &SpeakerSettings::nativeSetSpeakerEnabled> },
        { "setSpeakerName", nullptr, &viaCollaborator<&WebWizardController::speakerSettings, &SpeakerSettings::nativeSetSpeakerName> },
        { "setSpeakerType", nullptr, &viaCollaborator<&WebWizardController::speakerSettings, &SpeakerSettings::nativeSetSpeakerType> },
        { "identifySpeaker", nullptr, &viaCollaborator<&WebWizardController::speakerSettings, &SpeakerSettings::nativeIdentifySpeaker> },
        { "stopIdentify", nullptr, &viaCollaborator<&WebWizardController::speakerSettings, &SpeakerSettings::nativeStopIdentify> },
        { "setLeftRightPin", nullptr, &viaCollaborator<&WebWizardController::speakerSettings, &SpeakerSettings::nativeSetLeftRightPin> },
        { "playIdentifyTone", nullptr, &viaCollaborator<&WebWizardController::speakerSettings, &SpeakerSettings::nativePlayIdentifyTone> },
        { "geoTestSweep", nullptr, &viaCollaborator<&WebWizardController::geoTestSweep, &GeoTestSweepStart::handleStart> },
        { "geoTestSweepStop", nullptr, &viaCollaborator<&WebWizardController::geoTestSweep, &GeoTestSweepStart::handleStop> },
        { "setHeadroom", nullptr, &viaCollaborator<&WebWizardController::microphoneInput, &MicrophoneInput::nativeSetHeadroom> },
        { "selectMicChannel", nullptr, &viaCollaborator<&WebWizardController::microphoneInput, &MicrophoneInput::nativeSelectMicChannel> },
        { "startLevelMonitor", nullptr, &viaCollaborator<&WebWizardController::microphoneInput, &MicrophoneInput::nativeStartLevelMonitor> },
        { "stopLevelMonitor", nullptr, &viaCollaborator<&WebWizardController::microphoneInput, &MicrophoneInput::nativeStopLevelMonitor> },
        { "getMicrophonePermissionStatus", nullptr, &viaCollaborator<&WebWizardController::microphoneInput, &MicrophoneInput::nativeGetMicrophonePermissionStatus> },
        { "requestMicrophonePermission", nullptr, &viaCollaborator<&WebWizardController::microphoneInput, &MicrophoneInput::nativeRequestMicrophonePermission> },
        { "openMicrophonePrivacySettings", nullptr, &viaCollaborator<&WebWizardController::microphoneInput, &MicrophoneInput::nativeOpenMicrophonePrivacySettings> },
        { "testSensitivity", nullptr, &viaCollaborator<&WebWizardController::sensitivityTest, &SensitivityTest::nativeTestSensitivity> },
        { "getInputLevelInfo", nullptr, &viaCollaborator<&WebWizardController::microphoneInput, &MicrophoneInput::nativeGetInputLevelInfo> },
        { "stopTestTone", nullptr, &viaCollaborator<&WebWizardController::sensitivityTest, &SensitivityTest::nativeStopTestTone> },
        // clock gate and timing reference
        { "setUseLoopback", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeSetUseLoopback> },
        { "selectLoopbackOutputChannel", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeSelectLoopbackOutputChannel> },
        { "selectLoopbackInputChannel", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeSelectLoopbackInputChannel> },
        { "setLoopbackLevelDbfs", nullptr, &viaCollaborator<&WebWizardController::loopbackEngine, &LoopbackEngineSetup::nativeSetLoopbackLevelDbfs> },
        { "startLoopbackTest", nullptr, &viaCollaborator<&WebWizardController::loopbackEngine, &LoopbackEngineSetup::nativeStartLoopbackTest> },
        { "stopLoopbackTest", nullptr, &viaCollaborator<&WebWizardController::loopbackEngine, &LoopbackEngineSetup::nativeStopLoopbackTest> },
        { "getOutputChannelList", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeGetOutputChannelList> },
        { "getLoopbackInputChannelList", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeGetLoopbackInputChannelList> },
        { "autoSelectLeftChannel", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeAutoSelectLeftChannel> },
        { "crossSessionResumeLeftFirstChannel", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeCrossSessionResumeLeftFirstChannel> },
        { "measureStartOffset", nullptr,
          &viaCollaborator<&WebWizardController::startOffsetMeasurement, &StartOffsetMeasurement::nativeMeasureStartOffset> },
        { "startOffsetState", nullptr,
          &viaCollaborator<&WebWizardController::startOffsetMeasurement, &StartOffsetMeasurement::nativeStartOffsetState> },
        { "isLoopbackChannelFree", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeIsLoopbackChannelFree> },
        { "setLeftTimingReferenceChannel", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeSetLeftTimingReferenceChannel> },
        { "computeLeftTimingReferenceFiducial", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeComputeLeftTimingReferenceFiducial> },
        { "hasSessionCaptures", nullptr,
          &viaCollaborator<&WebWizardController::timingReferences, &TimingReferences::nativeHasSessionCaptures> },
        // capture flow
        { "createGroup", nullptr, &viaCollaborator<&WebWizardController::speakerGroups, &SpeakerGroupsPage::nativeCreateGroup> },
        { "deleteGroup", nullptr, &viaCollaborator<&WebWizardController::speakerGroups, &SpeakerGroupsPage::nativeDeleteGroup> },
        { "useDefaultGroups", nullptr, &viaCollaborator<&WebWizardController::speakerGroups, &SpeakerGroupsPage::nativeUseDefaultGroups> },
        { "clearAllGroups", nullptr, &viaCollaborator<&WebWizardController::speakerGroups, &SpeakerGroupsPage::nativeClearAllGroups> },
        { "resetSpeakerGroupsForNewMeasureFlow", nullptr,
          &viaCollaborator<&WebWizardController::speakerGroups, &SpeakerGroupsPage::nativeResetSpeakerGroupsForNewMeasureFlow> },
        // calibration jobs and measurement library
        { "setPreflightCheck", nullptr, &viaCollaborator<&WebWizardController::sessionUpload, &SessionUpload::nativeSetPreflightCheck> },
        { "finish", nullptr, &viaCollaborator<&WebWizardController::sessionUpload, &SessionUpload::nativeFinish> },
        { "startUpload", nullptr, &viaCollaborator<&WebWizardController::sessionUpload, &SessionUpload::nativeStartUpload> },
        { "setDevOverrides", nullptr, &viaCollaborator<&WebWizardController::sessionUpload, &SessionUpload::nativeSetDevOverrides> },
        { "retryCalibration", nullptr, &viaCollaborator<&WebWizardController::jobMonitor, &JobMonitor::nativeRetryCalibration> },
        { "cancelProcessing", nullptr, &viaCollaborator<&WebWizardController::jobMonitor, &JobMonitor::nativeCancelProcessing> },
        // capture flow
        { "setMicCalFile", nullptr, &viaCollaborator<&WebWizardController::micCalFiles, &MicCalibrationFiles::nativeSetMicCalFile> },
        { "clearMicCalFile", nullptr, &viaCollaborator<&WebWizardController::micCalFiles, &MicCalibrationFiles::nativeClearMicCalFile> },
        { "setMicCalRemoval", nullptr, &viaCollaborator<&WebWizardController::micCalFiles, &MicCalibrationFiles::nativeSetMicCalRemoval> },
        { "setResumeMicCalParsed", nullptr, &viaCollaborator<&WebWizardController::micCalFiles, &MicCalibrationFiles::nativeSetResumeMicCalParsed> },
        { "setPreSweepDelay", nullptr, &viaCollaborator<&WebWizardController::listeningCapture, &ListeningCapture::nativeSetPreSweepDelay> },
        { "setPositionType", nullptr, &viaCollaborator<&WebWizardController::listeningCapture, &ListeningCapture::nativeSetPositionType> },
        { "recordPosition", nullptr, &viaCollaborator<&WebWizardController::listeningCapture, &ListeningCapture::nativeRecordPosition> },
        { "recordGeoPosition", &WebWizardController::nativeRecordGeoPosition },
        { "cancelVasqHold", nullptr, &viaCollaborator<&WebWizardController::flowHold, &MeasurementFlowHold::nativeCancelVasqHold> },
        { "retryVasqHold", nullptr, &viaCollaborator<&WebWizardController::flowHold, &MeasurementFlowHold::nativeRetryVasqHold> },
        { "enterMeasurementFlow", nullptr, &viaCollaborator<&WebWizardController::flowHold, &MeasurementFlowHold::nativeEnterMeasurementFlow> },
        { "recordReparkShadow", nullptr, &viaCollaborator<&WebWizardController::geoRemeasureShadow, &GeoRowRemeasureShadow::handleRecordReparkShadow> },
        { "abortSweep", nullptr, &viaCollaborator<&WebWizardController::geoRowRollback, &GeoRowRollback::nativeAbortSweep> },
        { "startFreshMeasurementSession", nullptr, &viaCollaborator<&WebWizardController::flowHold, &MeasurementFlowHold::nativeStartFreshMeasurementSession> },
        { "startLocalization", &WebWizardController::nativeStartLocalization },
        { "stopLocalization", &WebWizardController::nativeStopLocalization },
        { "playMeasurementCueBeep", nullptr, &viaCollaborator<&WebWizardController::captureDeletion, &CaptureDeletion::nativePlayMeasurementCueBeep> },
        { "playbackPosition", nullptr, &viaCollaborator<&WebWizardController::captureDeletion, &CaptureDeletion::nativePlaybackPosition> },
        { "stopPlayback", nullptr, &viaCollaborator<&WebWizardController::captureDeletion, &CaptureDeletion::nativeStopPlayback> },
        { "deletePosition", nullptr, &viaCollaborator<&WebWizardController::captureDeletion, &CaptureDeletion::nativeDeletePosition> },
        { "deleteGeoCapture", nullptr, &viaCollaborator<&WebWizardController::captureDeletion, &CaptureDeletion::nativeDeleteGeoCapture> },
        { "clearAllMeasurements", nullptr, &viaCollaborator<&WebWizardController::captureDeletion, &CaptureDeletion::nativeClearAllMeasurements> },
        // resume, fork and speaker removal
        { "removeSpeakerFromMeasurements", nullptr,
          &viaCollaborator<&WebWizardController::speakerRemoval, &SpeakerRemoval::removeSpeakerFromMeasurements> },
        { "reconcileReenabledSpeakers", nullptr,
          &viaCollaborator<&WebWizardController::speakerRemoval, &SpeakerRemoval::reconcileReenabledSpeakers> },
        { "resyncSpeakersFromServer", nullptr,
          &viaCollaborator<&WebWizardController::speakerRemoval, &SpeakerRemoval::resyncSpeakersFromServer> },
        // capture flow
        { "updateGroup", nullptr, &viaCollaborator<&WebWizardController::speakerGroups, &SpeakerGroupsPage::nativeUpdateGroup> },
        { "reorderGroups", nullptr, &viaCollaborator<&WebWizardController::speakerGroups, &SpeakerGroupsPage::nativeReorderGroups> },
        { "setChannelOrder", nullptr, &viaCollaborator<&WebWizardController::speakerGroups, &SpeakerGroupsPage::nativeSetChannelOrder> },
        { "setUseThxCrossovers", nullptr, &viaCollaborator<&WebWizardController::speakerGroups, &SpeakerGroupsPage::nativeSetUseThxCrossovers> },
        // calibration jobs and measurement library
        { "fetchMeasurements", nullptr, &viaCollaborator<&WebWizardController::library, &MeasurementLibrary::nativeFetchMeasurements> },
        { "selectMeasurement", nullptr, &viaCollaborator<&WebWizardController::library, &MeasurementLibrary::nativeSelectMeasurement> },
        { "createCalibration", nullptr, &viaCollaborator<&WebWizardController::jobMonitor, &JobMonitor::nativeCreateCalibration> },
        { "cancelCalibrationJob", nullptr, &viaCollaborator<&WebWizardController::jobMonitor, &JobMonitor::nativeCancelCalibrationJob> },
        // resume, fork and speaker removal
        { "startResumeOrFork", nullptr, &viaCollaborator<&WebWizardController::resumeAdoption, &ResumeAdoption::nativeStartResumeOrFork> },
        { "fetchResumeCalibrations", nullptr,
          &viaCollaborator<&WebWizardController::resumeCalibrations, &ResumeCalibrations::nativeFetchResumeCalibrations> },
        { "applyResumeCalibration", nullptr,
          &viaCollaborator<&WebWizardController::resumeCalibrations, &ResumeCalibrations::nativeApplyResumeCalibration> },
        { "downloadResumePositionFile", nullptr,
          &viaCollaborator<&WebWizardController::resumeDownload, &ResumeRecordingDownload::nativeDownloadResumePositionFile> },
        { "cancelResumeOrFork", nullptr, &viaCollaborator<&WebWizardController::resumeAdoption, &ResumeAdoption::nativeCancelResumeOrFork> },
        { "releaseResumeForkNavOnly", nullptr, &viaCollaborator<&WebWizardController::resumeAdoption, &ResumeAdoption::nativeReleaseResumeForkNavOnly> },
        { "rebuildResumeImportedPositions", nullptr,
          &viaCollaborator<&WebWizardController::importedPositions, &ImportedPositionsRebuild::nativeRebuildResumeImportedPositions> },
        { "retryArrivalsHydrate", &WebWizardController::nativeRetryArrivalsHydrate },
        { "cancelArrivalsHydrate", &WebWizardController::nativeCancelArrivalsHydrate },
        { "arrivalsLayoutUnavailable", &WebWizardController::nativeArrivalsLayoutUnavailable },
        { "probeRecoveryMeasurementWavSampleRate", nullptr,
          &viaCollaborator<&WebWizardController::recoveryChecks, &ResumeRecoveryChecks::nativeProbeRecoveryMeasurementWavSampleRate> },
        { "checkRecoveryWavSpeakerAlignment", nullptr,
          &viaCollaborator<&WebWizardController::recoveryChecks, &ResumeRecoveryChecks::nativeCheckRecoveryWavSpeakerAlignment> },
        { "trimRecoveryIncompletePositionWavs", nullptr,
          &viaCollaborator<&WebWizardController::recoveryChecks, &ResumeRecoveryChecks::nativeTrimRecoveryIncompletePositionWavs> },
        { "applyForkCloneResult", nullptr, &viaCollaborator<&WebWizardController::resumeAdoption, &ResumeAdoption::nativeApplyForkCloneResult> },
        // calibration jobs and measurement library
        { "resumeInterruptedUpload", nullptr, &viaCollaborator<&WebWizardController::interruptedUpload, &InterruptedUpload::nativeResumeInterruptedUpload> },
        { "discardInterruptedUpload", nullptr, &viaCollaborator<&WebWizardController::interruptedUpload, &InterruptedUpload::nativeDiscardInterruptedUpload> },
        { "retryInterruptedUpload", nullptr, &viaCollaborator<&WebWizardController::interruptedUpload, &InterruptedUpload::nativeRetryInterruptedUpload> },
        { "checkQuota", nullptr, &viaCollaborator<&WebWizardController::library, &MeasurementLibrary::nativeCheckQuota> },
        { "fetchCalibrations", nullptr, &viaCollaborator<&WebWizardController::library, &MeasurementLibrary::nativeFetchCalibrations> },
        { "deleteCalibration", nullptr, &viaCollaborator<&WebWizardController::library, &MeasurementLibrary::nativeDeleteCalibration> },
        { "deleteMeasurement", nullptr, &viaCollaborator<&WebWizardController::library, &MeasurementLibrary::nativeDeleteMeasurement> },
        { "setCalibrationName", nullptr, &viaCollaborator<&WebWizardController::jobMonitor, &JobMonitor::nativeSetCalibrationName> },
        { "jobCompleted", nullptr, &viaCollaborator<&WebWizardController::jobMonitor, &JobMonitor::nativeJobCompleted> },
        { "resyncJobStatus", nullptr, &viaCollaborator<&WebWizardController::jobMonitor, &JobMonitor::nativeResyncJobStatus> },
        // utilities
        { "openUrl", &WebWizardController::nativeOpenUrl },
        { "reopenAuthBrowser", &WebWizardController::nativeReopenAuthBrowser },
        { "getAppVersion", &WebWizardController::nativeGetAppVersion },
        { "getInstallerVersionPlatform", &WebWizardController::nativeGetInstallerVersionPlatform },
        { "getCrashConsent", &WebWizardController::nativeGetCrashConsent },
        { "setCrashConsent", &WebWizardController::nativeSetCrashConsent },
        { "getZoom", &WebWizardController::nativeGetZoom },
        { "setZoom", &WebWizardController::nativeSetZoom },
        { "probeBackend", &WebWizardController::nativeProbeBackend },
        // offline capture, measurement bundles and recipe copies
        { "offlineSessionArm", &WebWizardController::nativeOfflineSessionArm },
        { "saveMeasurementBundle", &WebWizardController::nativeSaveMeasurementBundle },
        { "chooseMeasurementBundle", &WebWizardController::nativeChooseMeasurementBundle },
        { "ingestMeasurementBundle", &WebWizardController::nativeIngestMeasurementBundle },
        { "saveRecipeCopyAs", &WebWizardController::nativeSaveRecipeCopyAs },
    };
    return table;
}
} // namespace RezovErizo::Wizard
