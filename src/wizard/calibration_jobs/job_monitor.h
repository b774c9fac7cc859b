#pragma once

#include "wizard/calibration_jobs/job_host.h"
#include "wizard/upload/upload_manager.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class AuthenticationService;
class JobSubmission;
class MeasurementBundles;
class WizardDebugLogger;

/** The calibration job after its submit: the page's job updates and socket parameters, the
    upload manager's status reports, the status resync the page asks for when its socket
    failed, the processing page's Cancel and Retry (the cancel on the service, the measurement
    kept for a resubmit, the resubmit), the cancel of a job that turned up after the user's
    Cancel, the download of a completed job's calibration and a new calibration of a stored
    measurement. The job followed and its monitoring generations are the JobSubmission's; a
    late answer is weighed against the generation it started with.

    Threads: every member belongs to the message thread; no lock. A worker (the resync, a
    service request, the download) runs on a thread of its own with copies, the sign-in
    service, the logger or the upload manager and a weak reference to this object, and posts
    its answer back; one for a gone object is dropped. The host, the job submission, the
    bundles, the sign-in service, the logger and the upload manager outlive this object; the
    sign-in service and the upload manager also wait for the workers they were handed to. */
class JobMonitor
{
public:
    using Host = JobHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    /** uploads and logger may be null; wizardVersion goes with a reopen for a resume. */
    JobMonitor (Host& host, JobSubmission& job, MeasurementBundles& bundles, AuthenticationService& authService,
                UploadManager* uploads, WizardDebugLogger* logger, const juce::String& wizardVersion);
    ~JobMonitor();

    // The page's natives.
    void nativeResyncJobStatus (const juce::Array<juce::var>&, Completion);
    void nativeCancelCalibrationJob (const juce::Array<juce::var>&, Completion);
    void nativeCancelProcessing (const juce::Array<juce::var>&, Completion);
    void nativeRetryCalibration (const juce::Array<juce::var>&, Completion);
    void nativeSetCalibrationName (const juce::Array<juce::var>&, Completion);
    void nativeJobCompleted (const juce::Array<juce::var>&, Completion);
    void nativeCreateCalibration (const juce::Array<juce::var>&, Completion);

    /** "onJobUpdate" {"status": "error", "error"}; with authRequired the flag too, and a
        sign-in is awaited; without, a failed bundle ingest may start again. */
    void pushJobUpdate (const juce::String& error, bool authRequired);
    /** "connectJobWebSocket" with the service's socket address of the job. */
    void pushJobWebSocketParams (const juce::String& jobId, const juce::String& token);
    /** The upload manager's report of the job's status, to the page. */
    void jobStatusChanged (const UploadManager::JobInfo& info);
    /** A submit's job answered after the user cancelled that submit: it is cancelled on the
        service, and the measurement reopened for a resume while the upload session still
        holds it. */
    void cancelJobAnsweredAfterCancel (UploadManager& uploads, const juce::String& jobId, const juce::String& measurementId,
                                       const juce::String& what);
    /** A resubmit's answer (an error text, empty on success): records the roster and shows a
        current error. True when the saved measurement's job answer is to be followed. */
    bool resubmitAnswered (const juce::var& roster, juce::int64 generation, const juce::String& error);

private:
    friend struct Testing::ControllerProbe;

    // Monitoring and the status resync (job_monitor.cpp).
    /** Calls onResult once with {ok, retry, reason}; never when the message loop is gone first. */
    void handleResyncJobStatus (std::function<void (const juce::var&)> onResult);
    void answerResyncWithoutToken (const std::function<void (const juce::var&)>& onResult);
    juce::var applyJobStatusAnswer (const juce::String& jobId, const juce::String& token, const NetworkHelper::Response& response);
    void cancelJobOnServerKeepingMeasurement (const juce::String& jobId, const juce::String& measurementId, bool reopenForResume);
    /** The access token after a refresh when due; empty when none can be had. Blocks. */
    juce::String accessTokenIfUsable();

    // Cancel and resubmit (calibration_job_cancel.cpp).
    /** Ends the monitoring of the job the page follows, marking the submit it followed as cancelled. */
    void endMonitoringForUserCancel();
    void cancelCalibrationJobOnServer (const juce::String& jobId);
    void handleCancelProcessing();
    void handleRetryCalibration();

    // The calibration download (calibration_download_hooks.cpp).
    void handleJobCompleted (const juce::String& jobId);
    void handleCalibrationDownloaded (const juce::String& path, const juce::String& failure = {});
    /** The user's calibrations folder: Documents/RezovErizo/Calibrations. */
    static juce::File calibrationsFolder();

    // A calibration from a stored measurement (calibration_from_measurement.cpp).
    void handleCreateCalibration (const juce::String& measurementId);
    void handleCreateCalibrationAnswer (juce::int64 generation, const NetworkHelper::Response& response,
                                        const juce::String& token);

    Host& host;
    JobSubmission& job;
    MeasurementBundles& bundles;
    AuthenticationService& authService;
    UploadManager* uploadManager;
    WizardDebugLogger* logger;
    const juce::String wizardVersion;

    JUCE_DECLARE_WEAK_REFERENCEABLE (JobMonitor)
    JUCE_DECLARE_NON_COPYABLE (JobMonitor)
};
} // namespace RezovErizo::Wizard
