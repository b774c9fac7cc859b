#pragma once

#include "wizard/tools/headless_capture_session.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>

namespace RezovErizo::Wizard
{
/** Where a measured session's road to its calibration came: what went up, the job and the
    calibration file the wizard saved, or why it stopped. */
struct CalibrationRun
{
    juce::String error;
    juce::String measurementId;
    juce::StringArray uploaded;    // server names of the files the upload manager completed
    juce::String jobId;
    juce::StringArray jobStatuses; // as the job socket (or the status resync) reported them
    juce::StringArray ignoredMessages; // job socket messages that named another job
    juce::String calibrationPath;
};

/** Takes a session with the service whose positions are measured to its calibration as
    the page does: "startUpload" on the processing page, the job followed over the socket
    that "connectJobWebSocket" names (its status resync when the socket cannot be used)
    until it completes, then "jobCompleted", which downloads the calibration. A job the
    service did not queue ("queue_failed") ends the run with the page's words. Call it from
    the thread that drives the session; timeoutMs is the one wait for the service: the
    submit, the job (over its socket and, when the socket fails or closes, through the
    resync) and the download with its attempts all end by the one deadline it sets, and a
    run cut short by it says which of them it ended. */
CalibrationRun uploadAndCalibrate (HeadlessCaptureSession& session, const juce::String& measurementName, int timeoutMs);

/** What the resume of an interrupted upload came to. */
struct ResumeRun
{
    juce::String error;
    juce::var offer;           // the payload of "onInterruptedUploadFound"
    juce::StringArray sent;    // server names of the files uploaded on resume
    juce::String outcome;      // the status of the last "onJobUpdate"
    bool manifestGone = false; // "pending-upload.json" was removed
};

/** Arrives at the welcome page as the page does, and once an interrupted upload is offered
    resumes it ("resumeInterruptedUpload") until the measurement is saved or the resume
    fails. The session needs no device. */
ResumeRun resumeInterruptedUpload (HeadlessCaptureSession& session, int timeoutMs);

/** The runs as room_measure prints them: one line per step on standard output, the error
    on standard error. Exit status 0 when the run came to its end (a downloaded calibration;
    a resumed upload saved with its manifest gone), else 1. */
int printUploadAndCalibrate (HeadlessCaptureSession& session, const juce::String& measurementName, int timeoutMs);
int printResumeInterruptedUpload (int timeoutMs);

/** Follows a job over its socket as the page does: connects to wsUrl (ws:// only), sends
    the auth message with token, and hands each status message about jobId to onStatus
    until one says "completed" (then empty) or "failed" (its error), or the socket fails or
    closes (why). A message that names another job goes to onOtherJob and changes nothing.
    Every wait ends by the deadline: connect, handshake, every read (pings, and statuses
    that do not end the job, included) and the close handshake; once the service closes the
    socket or breaks the protocol, the connection is given up after a second whether or not
    the service ends it. timedOut, when given, says whether it was the deadline that ended
    the follow; waitWords names the wait the deadline ends in the words that say so (by
    default the seconds left of it when the follow began). */
juce::String followJobSocket (const juce::String& wsUrl, const juce::String& jobId, const juce::String& token,
                              std::chrono::steady_clock::time_point deadline,
                              const std::function<void (const juce::var&)>& onStatus,
                              const std::function<void (const juce::var&)>& onOtherJob, bool* timedOut = nullptr,
                              const juce::String& waitWords = {});
} // namespace RezovErizo::Wizard
