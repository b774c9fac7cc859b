#pragma once

#include "wizard/calibration_jobs/interrupted_upload_host.h"
#include "wizard/upload/upload_manager.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <vector>

namespace RezovErizo::Wizard
{
class AuthenticationService;
class InterruptedUpload;
class JobSubmission;
class MeasurementUploads;
class WizardDebugLogger;
struct InterruptedUploadOffer;
struct StreamingUploadState;

/** What the interrupted-upload probe thread gets. */
struct InterruptedUploadProbe
{
    juce::WeakReference<InterruptedUpload> owner;
    juce::String serverBaseUrl;
    juce::String measurementId;
    juce::String accessToken;
    WizardDebugLogger* logger = nullptr;
    UploadManager::PendingUploadManifest manifest; // only the intact rows
    int missing = 0;
    int recoverable = 0;
    int alreadyUploaded = 0;
    juce::int64 recoverableBytes = 0;
};

/** The service's word on the probed measurement. */
struct InterruptedUploadVerdict
{
    bool decided = false, notResumable = false, offerable = false;
    juce::var meta;
};

/** What a resume's adopting worker hands back. */
struct ResumeAdoptResult
{
    juce::String measurementId;
    std::vector<UploadManager::PendingUploadManifest::FileRow> rows;
    int generation = 0;
    bool managerGone = false;
    juce::String error;
    juce::StringArray serverNames;
    bool manifestOk = false;
    juce::var meta;
};

/** The interrupted upload a left-over pending-upload manifest names: the service's verdict
    on it and the offer (interrupted_upload_offer.cpp), the page's discard, resume and retry
    (interrupted_upload_resume.cpp, the natives in shell/interrupted_upload_hooks.cpp) and the
    resumed submit once the resumed recordings are in (resumed_submit.cpp). The offer's and
    the resume's flags are MeasurementUploads' (InterruptedUploadOffer); the resumed submit's
    mic-cal parse is the capture flow's, reached through the host.

    Threads: every member runs on the message thread; no lock. The probe, the resume's
    adopting worker, the resumed submit and the discard's DELETE run on detached threads of
    their own with copies of their inputs and come back only through a weak reference to this
    object; a resume's answer carries the resume generation it started with and is dropped
    once a discard, a welcome-page release or a newer attempt moved it on. The host, the
    sign-in service, the upload manager, the logger and the two collaborators outlive this
    object. */
class InterruptedUpload
{
public:
    using Host = InterruptedUploadHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    InterruptedUpload (Host& host, AuthenticationService& auth, UploadManager* uploads, WizardDebugLogger* logger,
                       MeasurementUploads& uploadState, JobSubmission& job);
    ~InterruptedUpload();

    /** Asks the service about the interrupted measurement; runs on the probe's thread. */
    static void runInterruptedUploadProbe (InterruptedUploadProbe probe);

    /** The offered upload is the signed-in account's, on this service. */
    bool interruptedUploadMatchesAccount() const;
    /** Raises the resume generation; every raise goes through here, so that a resumed
        submit's mic-cal parse sees it too. */
    void raiseResumeGeneration();
    /** Offers the stored offer again, when it is still this account's. */
    void reofferInterruptedUpload();
    void clearInterruptedUploadOffer();
    /** Releases the armed resume's local upload session, leaving the server measurement, and
        resets the capture-session and resume bookkeeping that belonged to it. */
    void releaseResumeSessionLocally();

    /** The resumed upload's recordings are all in: asks the page to parse the stored mic-cal
        texts, or submits at once when there are none. */
    void beginResumeMicCalParse();
    /** Sends the resumed measurement's upload now that its calibration blocks are parsed. */
    void submitResumedUploadNow();

    // The page's choices on the offer; each answers undefined at once, the outcomes come as page events.
    void nativeDiscardInterruptedUpload (const juce::Array<juce::var>&, Completion);
    void nativeResumeInterruptedUpload (const juce::Array<juce::var>&, Completion);
    void nativeRetryInterruptedUpload (const juce::Array<juce::var>&, Completion);

private:
    void applyInterruptedUploadProbe (const InterruptedUploadProbe& probe, const InterruptedUploadVerdict& verdict);
    void releaseArmedResume();
    void handleDiscardInterruptedUpload();
    void handleResumeInterruptedUpload();
    void handleRetryInterruptedUpload();
    void applyResumeAdoptResult (const ResumeAdoptResult& result);
    void handleResumeMicCalParseTimeout (int parseGeneration);
    void failResumedSubmit (const juce::String& message);
    void handleResumedSubmitAnswer (const juce::String& error);

    Host& host;
    AuthenticationService& auth;
    UploadManager* uploadManager;
    WizardDebugLogger* logger;
    MeasurementUploads& uploads;
    const InterruptedUploadOffer& uploadOffer;    // uploads', changed through its operations
    const StreamingUploadState& streamingUpload; // the same
    JobSubmission& job;

    JUCE_DECLARE_WEAK_REFERENCEABLE (InterruptedUpload)
    JUCE_DECLARE_NON_COPYABLE (InterruptedUpload)
};
} // namespace RezovErizo::Wizard
