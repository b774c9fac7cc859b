#pragma once

#include "wizard/calibration_jobs/metadata_sources.h"
#include "wizard/calibration_jobs/job_submission.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the calibration job's monitoring, cancel, resubmit and download (JobMonitor) reach of
    the rest of the wizard: the page, the log, the sign-in wait, the interrupted upload's resume
    attempt, the loopback engine's stop, the measurement's metadata and the submit worker. The
    page controller implements it. Every member is called on the message thread only. */
class JobHost
{
public:
    virtual ~JobHost() = default;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** Raises the event without an argument. */
    virtual void pushToPage (const juce::String& event) = 0;
    virtual void log (int level, const juce::String& message) = 0;
    /** A sign-in is awaited: the page was told the session expired. */
    virtual void awaitSignIn() = 0;

    /** The user left the processing page: a resume attempt of the interrupted upload ends
        (its answers still on their way are stale) and the offer's resume and retry are
        disarmed. True when one was in progress (either armed, or the microphone calibration
        parse of a resume waits for files). */
    virtual bool endResumeAttempt() = 0;
    /** The resumed upload got no job: it is released here and offered again while the
        offer matches the signed-in account. */
    virtual void releaseResumedUpload() = 0;

    /** The loopback engine's stop is recovered (the final attempt) before a resubmit. */
    virtual void recoverLoopbackStop() = 0;
    /** The session's measurement metadata as an upload sends it. */
    virtual juce::var uploadMetadata() = 0;
    /** What the metadata is built from, for a calibration of a stored measurement. */
    virtual MetadataSources metadataSources() = 0;
    virtual bool usesThxCrossovers() = 0;

    /** Submits the measurement once more on a worker; its answer comes back to
        JobMonitor::resubmitAnswered, and a saved one is followed like a submit's. */
    virtual void resubmit (const juce::var& meta, const juce::var& roster, const JobSubmission::Options& options,
                           juce::int64 generation, const juce::String& measurementId) = 0;
};
} // namespace RezovErizo::Wizard
