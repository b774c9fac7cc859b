/*
 * Supplies the wizard's web page to the embedded browser and registers the native functions that
 * the page's script can call. buildOptions joins the pieces: pageResource answers the resource
 * requests, developmentOrigin may name one further origin that can read those answers, and
 * nativeTable lists the callable names with their targets. A call from the page arrives in the
 * lambda registered under its name, which hands the arguments and the completion to a method of
 * the controller or of one of its collaborators. The table is constant and shared, while the
 * controller is bound in when the options are built, so a set of options belongs to one
 * controller.
 */
#include "wizard/calibration_jobs/job_monitor.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/capture_flow/geo_test_sweep_start.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/geometry_rows/geo_row_start.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/shell/page_zoom.h"
#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/resume/measurement_library.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/device_selection/device_user_actions.h"
#include "wizard/clock/loopback_engine_setup.h"
#include "wizard/upload/session_upload.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/device_selection/lost_device_reopen.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/capture_flow/capture_deletion.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/capture_flow/measurement_flow_hold.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/clock/start_offset_measurement.h"
#include "wizard/clock/timing_references.h"
#include "wizard/resume/imported_positions_rebuild.h"
#include "wizard/resume/resume_recovery_checks.h"
#include "wizard/resume/resume_adoption.h"
#include "wizard/resume/resume_calibrations.h"
#include "wizard/resume/resume_recording_download.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/capture_flow/mic_calibration_files.h"
#include "wizard/capture_flow/sensitivity_test.h"
#include "wizard/capture_flow/speaker_groups_page.h"
#include "wizard/capture_flow/speaker_settings.h"

#include "WizardWebData.h"

#include <cstdlib>
#include <string>

namespace RezovErizo::Wizard
{
// The choice is made by the preprocessor, not at run time: a build without the macro contains no
// path that returns an origin, and no setting or environment variable can add one. buildOptions
// passes the result to JUCE next to pageResource.
std::optional<juce::String> WebWizardController::developmentOrigin()
{
#ifdef REZOVERIZO_WIZARD_DEVELOPMENT_ORIGIN
    // The macro has to expand to something a juce::String can be built from, such as a quoted
    // literal. JUCE compares it with the origin of a request, so it needs the form of an origin,
    // with scheme, host and port, and no path.
    return juce::String (REZOVERIZO_WIZARD_DEVELOPMENT_ORIGIN);
#else
    return std::nullopt; // release builds let no other origin read the page's answers
#endif
}

// The requested path is left unnamed because it plays no part in the answer. The result is
// optional since JUCE's provider type asks for that, where an empty one means not found; this
// function returns a resource in both builds, so a mistyped path shows the page again instead of
// an error. It is handed to JUCE as a plain function, without a controller, and so can use no
// controller state.
std::optional<juce::WebBrowserComponent::Resource> WebWizardController::pageResource (const juce::String&)
{
    // The page holds everything inline and begins with its byte-order mark, so one
    // answer fits every request (JUCE's Linux view gives WebKit no type for its own
    // scheme; the mark makes it read the document as UTF-8).
    const auto* page = reinterpret_cast<const std::byte*> (WizardWebData::wizard_html);
#ifdef REZOVERIZO_WINDOW_DRIVER
    // A build made for the window test: its driver learns where the test listens.
    std::string text (reinterpret_cast<const char*> (page), (size_t) WizardWebData::wizard_htmlSize);
    // The marker is 19 characters long, and the search below takes its first occurrence, so a
    // second one in the page would stay as it is. A page without the marker is served unchanged.
    const std::string placeholder = "@WINDOW_DRIVER_URL@";
    // The environment is read anew for each request, so a value set after the program started
    // still counts. The result is a null pointer when the variable is unset, and building a string
    // from null is undefined in C++; the null test in the replacement turns that case into an
    // empty text.
    const char* address = std::getenv ("REZOVERIZO_WINDOW_DRIVER_URL");
    // Replacing changes the length of the page unless the address also has 19 characters. With the
    // marker at offset 1000 and an address of 24 characters, the characters 1000 to 1018 go, 24
    // come in, and the page grows by 5 bytes. For that reason the code below measures text.size()
    // and not wizard_htmlSize, which would cut off the last 5 bytes here.
    if (const auto at = text.find (placeholder); at != std::string::npos)
        text.replace (at, placeholder.size(), address != nullptr ? address : "");
    // Taken after the replacement on purpose: a string that grows may move its storage, and a
    // pointer fetched earlier would then point at freed memory.
    const auto* bytes = reinterpret_cast<const std::byte*> (text.data());
    // The vector copies the bytes, so the resource owns its data and may outlive the local text,
    // which is destroyed on return.
    return juce::WebBrowserComponent::Resource { std::vector<std::byte> (bytes, bytes + text.size()), "text/html" };
#else
    // The end comes from the size constant, not from a search for a terminating zero, so the whole
    // embedded array is sent whatever bytes it holds. The array is constant data in the program,
    // and the copy is needed because a JUCE resource owns a vector; each request therefore costs
    // one copy of the page.
    return juce::WebBrowserComponent::Resource { std::vector<std::byte> (page, page + WizardWebData::wizard_htmlSize),
                                                 "text/html" };
#endif
}

// JUCE takes the resource provider and the native functions from the options given to the
// browser's constructor. Everything the page may call must thus be in the table before the browser
// is made; changing the options afterwards does not reach a browser that already exists.
juce::WebBrowserComponent::Options WebWizardController::buildOptions()
{
    // Without the first option JUCE unloads the page when the component is hidden, and the script
    // would lose its state. Native integration puts JUCE's script objects into the page, which the
    // registered functions are called through. The provider and the permitted origin go in
    // together, as the origin applies to what this provider returns.
    auto options = juce::WebBrowserComponent::Options {}
                       .withKeepPageLoadedWhenBrowserIsHidden()
                       .withNativeIntegrationEnabled()
                       .withResourceProvider (&WebWizardController::pageResource, developmentOrigin());
    // One pass gives each row its own registration, so the position of a row has no effect on
    // which call it receives. The name is the link to the page: renaming a row without changing
    // the script leaves the script calling a function that is no longer registered.
    for (const auto& entry : nativeTable())
    {
        // A plain pointer that the lambda keeps for as long as the browser keeps the options. It
        // does not extend the controller's life, so the browser has to be gone, or at least make
        // no more calls, before the controller is destroyed.
        auto* controller = this;
        // The two targets are copied out so that the lambda holds the pointers themselves and not
        // a reference to the loop variable. Both are small values, a pointer to a member function
        // and a pointer to a free function, and the controller they run on is supplied at the time
        // of the call.
        const auto handler = entry.handler;
        const auto call = entry.call;
        // The with-methods of JUCE's options return a changed copy and leave the object they are
        // called on alone. The result must be assigned back; without that the loop would run
        // through the table and register nothing. The arguments arrive by reference, so a handler
        // that finishes its work later should copy what it needs from them before it returns.
        options = options.withNativeFunction (entry.name, [controller, handler, call] (const juce::Array<juce::var>& args,
                                                                                        juce::WebBrowserComponent::NativeFunctionCompletion completion) {
            // The free function is tried first, then the method. For "selectDevice" the handler is
            // null and call is set, so the first branch runs; for "login" call is null and the
            // last branch calls nativeLogin on the controller. A row with neither gets an empty
            // answer at once, so that the script awaiting the result is not left hanging. The
            // three branches exclude each other, and the completion is moved into one target or
            // called here. A target that received it owns it, may answer after it has returned,
            // and has to answer in its failure cases too.
            if (call != nullptr)
                call (*controller, args, std::move (completion));
            else if (handler == nullptr)
                completion (juce::var());
            else
                (controller->*handler) (args, std::move (completion));
        });
    }
    // Returned by value: the caller gets a complete set with its own copies of the lambdas.
    // Building a second set is possible, and its functions would call the same controller.
    return options;
}

// To offer the page a new function, add a row with the name the script uses. A row of two values
// names a method of the controller itself. A row of three has a null handler, and its third value
// is a function made from a template: for viaPart the first argument is a member of Parts, for
// viaCollaborator a member of the controller, and the second is the method to run. These are
// compile-time values, so a row refers to no object; the object is reached through the controller
// passed with the call.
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
        { "refreshSampleRateInfo", nullptr, &viaPart<&Parts::sessionRate, &SessionRateInfo::nativeRefreshSampleRateInfo> },
        { "relatchChannelCounts", nullptr, &viaCollaborator<&WebWizardController::deviceSelection, &DeviceSelection::nativeRelatchChannelCounts> },
        { "selectDevice", nullptr, &viaCollaborator<&WebWizardController::deviceSelection, &DeviceSelection::nativeSelectDevice> },
        { "openControlPanel", nullptr, &viaPart<&Parts::userActions, &DeviceUserActions::nativeOpenControlPanel> },
        { "openWindowsSoundPanel", nullptr,
          &viaPart<&Parts::userActions, &DeviceUserActions::nativeOpenWindowsSoundPanel> },
        { "releaseDeviceForRatePanel", nullptr,
          &viaPart<&Parts::ratePanel, &RatePanel::nativeReleaseDeviceForRatePanel> },
        { "reacquireDeviceAfterRatePanel", nullptr,
          &viaPart<&Parts::ratePanel, &RatePanel::nativeReacquireDeviceAfterRatePanel> },
        { "userRateCheck", nullptr, &viaPart<&Parts::ratePanel, &RatePanel::nativeUserRateCheck> },
        { "retryLostDevice", nullptr, &viaPart<&Parts::lostDeviceReopen, &LostDeviceReopen::nativeRetryLostDevice> },
        { "deadStreamCloseShown", nullptr,
          &viaPart<&Parts::lostDeviceReopen, &LostDeviceReopen::nativeDeadStreamCloseShown> },
        { "retryNoMicSignal", nullptr, &viaPart<&Parts::userActions, &DeviceUserActions::nativeRetryNoMicSignal> },
        { "enableExclusiveAudio", nullptr,
          &viaPart<&Parts::userActions, &DeviceUserActions::nativeEnableExclusiveAudio> },
        // capture flow
        { "toggleSpeaker", nullptr, &viaPart<&Parts::speakerSettings, &SpeakerSettings::nativeToggleSpeaker> },
        { "setSpeakerEnabled", nullptr, &viaPart<&Parts::speakerSettings, &SpeakerSettings::nativeSetSpeakerEnabled> },
        { "setSpeakerName", nullptr, &viaPart<&Parts::speakerSettings, &SpeakerSettings::nativeSetSpeakerName> },
        { "setSpeakerType", nullptr, &viaPart<&Parts::speakerSettings, &SpeakerSettings::nativeSetSpeakerType> },
        { "identifySpeaker", nullptr, &viaPart<&Parts::speakerSettings, &SpeakerSettings::nativeIdentifySpeaker> },
        { "stopIdentify", nullptr, &viaPart<&Parts::speakerSettings, &SpeakerSettings::nativeStopIdentify> },
        { "setLeftRightPin", nullptr, &viaPart<&Parts::speakerSettings, &SpeakerSettings::nativeSetLeftRightPin> },
        { "playIdentifyTone", nullptr, &viaPart<&Parts::speakerSettings, &SpeakerSettings::nativePlayIdentifyTone> },
        { "geoTestSweep", nullptr, &viaPart<&Parts::geoTestSweep, &GeoTestSweepStart::handleStart> },
        { "geoTestSweepStop", nullptr, &viaPart<&Parts::geoTestSweep, &GeoTestSweepStart::handleStop> },
        { "setHeadroom", nullptr, &viaPart<&Parts::microphoneInput, &MicrophoneInput::nativeSetHeadroom> },
        { "selectMicChannel", nullptr, &viaPart<&Parts::microphoneInput, &MicrophoneInput::nativeSelectMicChannel> },
        { "startLevelMonitor", nullptr, &viaPart<&Parts::microphoneInput, &MicrophoneInput::nativeStartLevelMonitor> },
        { "stopLevelMonitor", nullptr, &viaPart<&Parts::microphoneInput, &MicrophoneInput::nativeStopLevelMonitor> },
        { "getMicrophonePermissionStatus", nullptr, &viaPart<&Parts::microphoneInput, &MicrophoneInput::nativeGetMicrophonePermissionStatus> },
        { "requestMicrophonePermission", nullptr, &viaPart<&Parts::microphoneInput, &MicrophoneInput::nativeRequestMicrophonePermission> },
        { "openMicrophonePrivacySettings", nullptr, &viaPart<&Parts::microphoneInput, &MicrophoneInput::nativeOpenMicrophonePrivacySettings> },
        { "testSensitivity", nullptr, &viaPart<&Parts::sensitivityTest, &SensitivityTest::nativeTestSensitivity> },
        { "getInputLevelInfo", nullptr, &viaPart<&Parts::microphoneInput, &MicrophoneInput::nativeGetInputLevelInfo> },
        { "stopTestTone", nullptr, &viaPart<&Parts::sensitivityTest, &SensitivityTest::nativeStopTestTone> },
        // clock gate and timing reference
        { "setUseLoopback", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeSetUseLoopback> },
        { "selectLoopbackOutputChannel", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeSelectLoopbackOutputChannel> },
        { "selectLoopbackInputChannel", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeSelectLoopbackInputChannel> },
        { "setLoopbackLevelDbfs", nullptr, &viaPart<&Parts::loopbackEngine, &LoopbackEngineSetup::nativeSetLoopbackLevelDbfs> },
        { "startLoopbackTest", nullptr, &viaPart<&Parts::loopbackEngine, &LoopbackEngineSetup::nativeStartLoopbackTest> },
        { "stopLoopbackTest", nullptr, &viaPart<&Parts::loopbackEngine, &LoopbackEngineSetup::nativeStopLoopbackTest> },
        { "getOutputChannelList", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeGetOutputChannelList> },
        { "getLoopbackInputChannelList", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeGetLoopbackInputChannelList> },
        { "autoSelectLeftChannel", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeAutoSelectLeftChannel> },
        { "crossSessionResumeLeftFirstChannel", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeCrossSessionResumeLeftFirstChannel> },
        { "measureStartOffset", nullptr,
          &viaPart<&Parts::startOffsetMeasurement, &StartOffsetMeasurement::nativeMeasureStartOffset> },
        { "startOffsetState", nullptr,
          &viaPart<&Parts::startOffsetMeasurement, &StartOffsetMeasurement::nativeStartOffsetState> },
        { "isLoopbackChannelFree", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeIsLoopbackChannelFree> },
        { "setLeftTimingReferenceChannel", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeSetLeftTimingReferenceChannel> },
        { "computeLeftTimingReferenceFiducial", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeComputeLeftTimingReferenceFiducial> },
        { "hasSessionCaptures", nullptr,
          &viaPart<&Parts::timingReferences, &TimingReferences::nativeHasSessionCaptures> },
        // capture flow
        { "createGroup", nullptr, &viaPart<&Parts::speakerGroups, &SpeakerGroupsPage::nativeCreateGroup> },
        { "deleteGroup", nullptr, &viaPart<&Parts::speakerGroups, &SpeakerGroupsPage::nativeDeleteGroup> },
        { "useDefaultGroups", nullptr, &viaPart<&Parts::speakerGroups, &SpeakerGroupsPage::nativeUseDefaultGroups> },
        { "clearAllGroups", nullptr, &viaPart<&Parts::speakerGroups, &SpeakerGroupsPage::nativeClearAllGroups> },
        { "resetSpeakerGroupsForNewMeasureFlow", nullptr,
          &viaPart<&Parts::speakerGroups, &SpeakerGroupsPage::nativeResetSpeakerGroupsForNewMeasureFlow> },
        // calibration jobs and measurement library
        { "setPreflightCheck", nullptr, &viaPart<&Parts::sessionUpload, &SessionUpload::nativeSetPreflightCheck> },
        { "finish", nullptr, &viaPart<&Parts::sessionUpload, &SessionUpload::nativeFinish> },
        { "startUpload", nullptr, &viaPart<&Parts::sessionUpload, &SessionUpload::nativeStartUpload> },
        { "setDevOverrides", nullptr, &viaPart<&Parts::sessionUpload, &SessionUpload::nativeSetDevOverrides> },
        { "retryCalibration", nullptr, &viaPart<&Parts::jobMonitor, &JobMonitor::nativeRetryCalibration> },
        { "cancelProcessing", nullptr, &viaPart<&Parts::jobMonitor, &JobMonitor::nativeCancelProcessing> },
        // capture flow
        { "setMicCalFile", nullptr, &viaPart<&Parts::micCalFiles, &MicCalibrationFiles::nativeSetMicCalFile> },
        { "clearMicCalFile", nullptr, &viaPart<&Parts::micCalFiles, &MicCalibrationFiles::nativeClearMicCalFile> },
        { "setMicCalRemoval", nullptr, &viaPart<&Parts::micCalFiles, &MicCalibrationFiles::nativeSetMicCalRemoval> },
        { "setResumeMicCalParsed", nullptr, &viaPart<&Parts::micCalFiles, &MicCalibrationFiles::nativeSetResumeMicCalParsed> },
        { "setPreSweepDelay", nullptr, &viaCollaborator<&WebWizardController::listeningCapture, &ListeningCapture::nativeSetPreSweepDelay> },
        { "setPositionType", nullptr, &viaCollaborator<&WebWizardController::listeningCapture, &ListeningCapture::nativeSetPositionType> },
        { "recordPosition", nullptr, &viaCollaborator<&WebWizardController::listeningCapture, &ListeningCapture::nativeRecordPosition> },
        { "recordGeoPosition", nullptr, &viaPart<&Parts::geoRowStart, &GeoRowStart::nativeRecordGeoPosition> },
        { "cancelVasqHold", nullptr, &viaPart<&Parts::flowHold, &MeasurementFlowHold::nativeCancelVasqHold> },
        { "retryVasqHold", nullptr, &viaPart<&Parts::flowHold, &MeasurementFlowHold::nativeRetryVasqHold> },
        { "enterMeasurementFlow", nullptr, &viaPart<&Parts::flowHold, &MeasurementFlowHold::nativeEnterMeasurementFlow> },
        { "recordReparkShadow", nullptr, &viaPart<&Parts::geoRemeasureShadow, &GeoRowRemeasureShadow::handleRecordReparkShadow> },
        { "abortSweep", nullptr, &viaPart<&Parts::geoRowRollback, &GeoRowRollback::nativeAbortSweep> },
        { "startFreshMeasurementSession", nullptr, &viaPart<&Parts::flowHold, &MeasurementFlowHold::nativeStartFreshMeasurementSession> },
        { "startLocalization", &WebWizardController::nativeStartLocalization },
        { "stopLocalization", &WebWizardController::nativeStopLocalization },
        { "playMeasurementCueBeep", nullptr, &viaPart<&Parts::captureDeletion, &CaptureDeletion::nativePlayMeasurementCueBeep> },
        { "playbackPosition", nullptr, &viaPart<&Parts::captureDeletion, &CaptureDeletion::nativePlaybackPosition> },
        { "stopPlayback", nullptr, &viaPart<&Parts::captureDeletion, &CaptureDeletion::nativeStopPlayback> },
        { "deletePosition", nullptr, &viaPart<&Parts::captureDeletion, &CaptureDeletion::nativeDeletePosition> },
        { "deleteGeoCapture", nullptr, &viaPart<&Parts::captureDeletion, &CaptureDeletion::nativeDeleteGeoCapture> },
        { "clearAllMeasurements", nullptr, &viaPart<&Parts::captureDeletion, &CaptureDeletion::nativeClearAllMeasurements> },
        // resume, fork and speaker removal
        { "removeSpeakerFromMeasurements", nullptr,
          &viaPart<&Parts::speakerRemoval, &SpeakerRemoval::removeSpeakerFromMeasurements> },
        { "reconcileReenabledSpeakers", nullptr,
          &viaPart<&Parts::speakerRemoval, &SpeakerRemoval::reconcileReenabledSpeakers> },
        { "resyncSpeakersFromServer", nullptr,
          &viaPart<&Parts::speakerRemoval, &SpeakerRemoval::resyncSpeakersFromServer> },
        // capture flow
        { "updateGroup", nullptr, &viaPart<&Parts::speakerGroups, &SpeakerGroupsPage::nativeUpdateGroup> },
        { "reorderGroups", nullptr, &viaPart<&Parts::speakerGroups, &SpeakerGroupsPage::nativeReorderGroups> },
        { "setChannelOrder", nullptr, &viaPart<&Parts::speakerGroups, &SpeakerGroupsPage::nativeSetChannelOrder> },
        { "setUseThxCrossovers", nullptr, &viaPart<&Parts::speakerGroups, &SpeakerGroupsPage::nativeSetUseThxCrossovers> },
        // calibration jobs and measurement library
        { "fetchMeasurements", nullptr, &viaPart<&Parts::library, &MeasurementLibrary::nativeFetchMeasurements> },
        { "selectMeasurement", nullptr, &viaPart<&Parts::library, &MeasurementLibrary::nativeSelectMeasurement> },
        { "createCalibration", nullptr, &viaPart<&Parts::jobMonitor, &JobMonitor::nativeCreateCalibration> },
        { "cancelCalibrationJob", nullptr, &viaPart<&Parts::jobMonitor, &JobMonitor::nativeCancelCalibrationJob> },
        // resume, fork and speaker removal
        { "startResumeOrFork", nullptr, &viaPart<&Parts::resumeAdoption, &ResumeAdoption::nativeStartResumeOrFork> },
        { "fetchResumeCalibrations", nullptr,
          &viaPart<&Parts::resumeCalibrations, &ResumeCalibrations::nativeFetchResumeCalibrations> },
        { "applyResumeCalibration", nullptr,
          &viaPart<&Parts::resumeCalibrations, &ResumeCalibrations::nativeApplyResumeCalibration> },
        { "downloadResumePositionFile", nullptr,
          &viaPart<&Parts::resumeDownload, &ResumeRecordingDownload::nativeDownloadResumePositionFile> },
        { "cancelResumeOrFork", nullptr, &viaPart<&Parts::resumeAdoption, &ResumeAdoption::nativeCancelResumeOrFork> },
        { "releaseResumeForkNavOnly", nullptr, &viaPart<&Parts::resumeAdoption, &ResumeAdoption::nativeReleaseResumeForkNavOnly> },
        { "rebuildResumeImportedPositions", nullptr,
          &viaPart<&Parts::importedPositions, &ImportedPositionsRebuild::nativeRebuildResumeImportedPositions> },
        { "retryArrivalsHydrate", &WebWizardController::nativeRetryArrivalsHydrate },
        { "cancelArrivalsHydrate", &WebWizardController::nativeCancelArrivalsHydrate },
        { "arrivalsLayoutUnavailable", &WebWizardController::nativeArrivalsLayoutUnavailable },
        { "probeRecoveryMeasurementWavSampleRate", nullptr,
          &viaPart<&Parts::recoveryChecks, &ResumeRecoveryChecks::nativeProbeRecoveryMeasurementWavSampleRate> },
        { "checkRecoveryWavSpeakerAlignment", nullptr,
          &viaPart<&Parts::recoveryChecks, &ResumeRecoveryChecks::nativeCheckRecoveryWavSpeakerAlignment> },
        { "trimRecoveryIncompletePositionWavs", nullptr,
          &viaPart<&Parts::recoveryChecks, &ResumeRecoveryChecks::nativeTrimRecoveryIncompletePositionWavs> },
        { "applyForkCloneResult", nullptr, &viaPart<&Parts::resumeAdoption, &ResumeAdoption::nativeApplyForkCloneResult> },
        // calibration jobs and measurement library
        { "resumeInterruptedUpload", nullptr, &viaPart<&Parts::interruptedUpload, &InterruptedUpload::nativeResumeInterruptedUpload> },
        { "discardInterruptedUpload", nullptr, &viaPart<&Parts::interruptedUpload, &InterruptedUpload::nativeDiscardInterruptedUpload> },
        { "retryInterruptedUpload", nullptr, &viaPart<&Parts::interruptedUpload, &InterruptedUpload::nativeRetryInterruptedUpload> },
        { "checkQuota", nullptr, &viaPart<&Parts::library, &MeasurementLibrary::nativeCheckQuota> },
        { "fetchCalibrations", nullptr, &viaPart<&Parts::library, &MeasurementLibrary::nativeFetchCalibrations> },
        { "deleteCalibration", nullptr, &viaPart<&Parts::library, &MeasurementLibrary::nativeDeleteCalibration> },
        { "deleteMeasurement", nullptr, &viaPart<&Parts::library, &MeasurementLibrary::nativeDeleteMeasurement> },
        { "setCalibrationName", nullptr, &viaPart<&Parts::jobMonitor, &JobMonitor::nativeSetCalibrationName> },
        { "jobCompleted", nullptr, &viaPart<&Parts::jobMonitor, &JobMonitor::nativeJobCompleted> },
        { "resyncJobStatus", nullptr, &viaPart<&Parts::jobMonitor, &JobMonitor::nativeResyncJobStatus> },
        // utilities
        { "openUrl", &WebWizardController::nativeOpenUrl },
        { "reopenAuthBrowser", &WebWizardController::nativeReopenAuthBrowser },
        { "getAppVersion", &WebWizardController::nativeGetAppVersion },
        { "getInstallerVersionPlatform", &WebWizardController::nativeGetInstallerVersionPlatform },
        { "getCrashConsent", &WebWizardController::nativeGetCrashConsent },
        { "setCrashConsent", &WebWizardController::nativeSetCrashConsent },
        { "getZoom", nullptr, &viaPart<&Parts::pageZoom, &PageZoom::nativeGetZoom> },
        { "setZoom", nullptr, &viaPart<&Parts::pageZoom, &PageZoom::nativeSetZoom> },
        { "probeBackend", &WebWizardController::nativeProbeBackend },
        // offline capture, measurement bundles and recipe copies
        { "offlineSessionArm", &WebWizardController::nativeOfflineSessionArm },
        { "saveMeasurementBundle", nullptr, &viaPart<&Parts::bundles, &MeasurementBundles::saveMeasurementBundle> },
        { "chooseMeasurementBundle", &WebWizardController::nativeChooseMeasurementBundle },
        { "ingestMeasurementBundle", nullptr, &viaPart<&Parts::bundles, &MeasurementBundles::ingestMeasurementBundle> },
        { "saveRecipeCopyAs", nullptr, &viaPart<&Parts::bundles, &MeasurementBundles::saveRecipeCopyAs> },
    };
    // The table is built on the first call, which C++ guards against two threads arriving
    // together, and lasts until the program ends. The reference therefore stays valid, and
    // buildOptions can walk the rows without copying them. The rows hold names and pointers but no
    // controller state, so more than one controller can use the same table.
    return table;
}
} // namespace RezovErizo::Wizard
