#pragma once

#include "wizard/calibration_jobs/upload_metadata.h"
#include "wizard/upload/session_upload_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class AuthenticationService;
class JobMonitor;
class JobSubmission;
class MeasurementBundles;
class MeasurementUploads;
class ResumeFlow;
class SessionFiles;
class UploadManager;
class WizardDebugLogger;
struct SubmitRequest;
struct WizardState;

/** The session's upload: the page's start of it, the streaming path that waits for (or
    retries) the session's uploads, the batch path that creates the measurement first and
    queues every capture, a finished position's files onto the upload grid and into the
    queue, the submission that turns the session into a calibration job, the resumed
    measurement's finalize, and the measurement's upload metadata. It owns what the metadata
    reads that no other part holds (inputs()) and the builder, which keeps the last logged
    rate pair.

    The streaming upload's create and grid are MeasurementUploads', the submit's options and
    the job's generations JobSubmission's; the submitted job's socket and its late cancel go
    to JobMonitor.

    Threads: every member runs on the message thread; no lock. The measurement create, the
    submit, the previous measurement's delete and the finalize run on detached workers with
    copies; the create's and the submit's answers come back through the message thread with
    a weak reference to this object, and not once it is gone. The host, the wizard state, the
    sign-in service, the upload manager, the logger and the collaborators outlive this
    object. */
class SessionUpload
{
public:
    using Host = SessionUploadHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
    /** A submit's answer on the message thread: the request and the error text, empty on success. */
    using SubmitAnswer = std::function<void (const SubmitRequest&, const juce::String&)>;

    SessionUpload (Host& host, WizardState& state, AuthenticationService& auth, UploadManager* uploads,
                   WizardDebugLogger* logger, MeasurementUploads& streaming, JobSubmission& job, JobMonitor& monitor,
                   MeasurementBundles& bundles, ResumeFlow& resume, SessionFiles& files);
    ~SessionUpload();

    // The page's calls; each completes with no value.
    void nativeStartUpload (const juce::Array<juce::var>&, Completion);
    void nativeFinish (const juce::Array<juce::var>&, Completion);
    void nativeSetPreflightCheck (const juce::Array<juce::var>&, Completion);
    void nativeSetDevOverrides (const juce::Array<juce::var>&, Completion);

    void handleStartUpload (const juce::String& name, const juce::String& calName, bool deferCalibration,
                            const juce::var& micGainDb, const juce::String& micName);
    /** A recorded position, a nearfield capture, or a resumed measurement's captures exist. */
    bool hasRecordingsToUpload() const;

    /** Names a finished position's files on the upload grid and queues them; nothing until
        the measurement exists (or offline capture is armed), nothing for an imported one. */
    void queuePositionForStreamingUpload (RecordedPosition& position);

    /** A bundle's submit once every one of its uploads is in. */
    void pushUploadProgress();
    /** Submits the session (or the ingested bundle) and follows its job. */
    void submitAndConnectWebSocket();
    /** Submits on a detached worker (the measurement once more with deferCalibration false
        for a resubmit) and hands the error text to `answer` on the message thread. */
    void launchSubmit (const SubmitRequest& request, SubmitAnswer answer);
    /** The job answer of a submit or resubmit once the measurement was saved: the socket
        of a current job, the cancel of one answered after the user's Cancel, or the saved
        measurement's status. */
    void handleSubmittedJob (const SubmitRequest& request, const juce::String& what);
    /** Asks the service once per resume flow to finalize a resumed measurement saved under a new id. */
    void finalizeResumeIfNeeded();

    // The upload metadata.
    /** What the metadata reads that no other part holds: the capture records, the
        microphone calibration slots, the drift fits, the Left reference's values, the
        adopted measurement and its rate, the carried-over timing reference, the OS
        input-level record and the selected microphone input. */
    MetadataSources& inputs() noexcept { return metadataInputs; }
    const MetadataSources& inputs() const noexcept { return metadataInputs; }
    /** The inputs with the wizard state's, the submission's, the positions' and the host's
        facts laid over them. */
    MetadataSources metadataSources() const;
    juce::var buildUploadMetadata() const;

private:
    friend struct Testing::ControllerProbe;

    void queueUnqueuedPositions (bool requeueEvery);
    void startStreamingSubmit();
    void startBatchUpload();
    void handleBatchCreateAnswer (int captureGeneration, const juce::String& error, const juce::String& measurementId);
    void handleSubmitAnswer (const SubmitRequest& request, const juce::String& error);
    /** The access token after a refresh when due; empty when none can be had. Blocks. */
    juce::String accessTokenIfUsable();
    void log (int level, const juce::String& message) { host.log (level, message); }

    Host& host;
    WizardState& wizardState;
    AuthenticationService& authService;
    UploadManager* const uploadManager;
    WizardDebugLogger* const logger;
    MeasurementUploads& measurementUploads;
    JobSubmission& job;
    JobMonitor& jobMonitor;
    MeasurementBundles& bundles;
    ResumeFlow& resumeFlow;
    SessionFiles& sessionFiles;

    MetadataSources metadataInputs;
    mutable UploadMetadataBuilder metadataBuilder { logger }; // keeps the last logged rate pair

    JUCE_DECLARE_WEAK_REFERENCEABLE (SessionUpload)
    JUCE_DECLARE_NON_COPYABLE (SessionUpload)
};
} // namespace RezovErizo::Wizard
