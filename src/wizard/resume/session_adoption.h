#pragma once

#include "wizard/resume/session_adoption_host.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class ResumeFlow;
class SessionTiming;
class MeasurementUploads;
class UploadManager;
class JobSubmission;
struct WizardState;
struct ListeningCaptureState;
struct SpeakerRemovalState;
struct DeviceState;
struct SessionFilesState;
struct MetadataSources;
struct StoredSweepProfile;

/** A measurement stored on the service becoming the live session (from the reopen answer of a
    resume or the clone record the page relays for a fork, once ResumeAdoption let it through),
    and the reset every ending of a resume or fork runs, which returns the wizard to a fresh
    measurement without touching the server's.

    The adoption fills the resume flow's record from the stored measurement (its device, rate,
    timing reference, microphone facts and recordings), the stored positions into the listening
    capture state (marked imported), the speaker map and layout, the upload manager's adopted
    session with the stored files and the upload grid past them, the job's measurement, and
    starts the stored sidecars' downloads; it tells the page in a fixed order that ends with
    "onResumeReady".

    Threads: every member belongs to the message thread; no lock. The upload manager's adopt
    blocks for its one request. The host and every referenced part outlive this object; the
    upload manager may be null. */
class SessionAdoption
{
public:
    using Host = SessionAdoptionHost;

    SessionAdoption (Host& host, ResumeFlow& resumeFlow, WizardState& wizardState, ListeningCaptureState& capture,
                     SessionTiming& timing, MeasurementUploads& uploads, UploadManager* uploadManager,
                     SpeakerRemovalState& removal, JobSubmission& job, DeviceState& device, SessionFilesState& files,
                     MetadataSources& metadataInputs);

    /** Makes the stored measurement (the reopen answer or the clone record) the live session. */
    void adoptMeasurementSession (const juce::var& record, const juce::String& mode, const juce::String& originalMeasurementId,
                                  const StoredSweepProfile& sweep);
    /** The flow reset: the wizard returns to a fresh measurement; the server is not touched. */
    void resetResumeOrForkFlow();

private:
    Host& host;
    ResumeFlow& resumeFlow;
    WizardState& wizardState;
    ListeningCaptureState& capture;
    SessionTiming& sessionTiming;
    MeasurementUploads& measurementUploads;
    UploadManager* uploadManager;
    SpeakerRemovalState& removal;
    JobSubmission& job;
    DeviceState& device;
    SessionFilesState& files;
    MetadataSources& metadataInputs;

    JUCE_DECLARE_NON_COPYABLE (SessionAdoption)
};
} // namespace RezovErizo::Wizard
