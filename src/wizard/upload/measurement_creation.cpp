// The upload manager's creation of a server measurement: the checks, the reset of the
// previous session and the commit run under createMutex, the request and the join of the
// old upload thread without it, so a session that ends meanwhile (a higher
// createGeneration) supersedes the create and its minted row is deleted again.

#include "wizard/upload/upload_manager.h"
#include "common/text/strict_json.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/offline_capture_mode.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/upload/upload_paths.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr int infoLevel = WizardDebugLogger::info;
constexpr int threadStopWaitMs = 3000;

bool isSuccess (int status)
{
    return status >= 200 && status < 300;
}
} // namespace

std::uint64_t UploadManager::getCreateGeneration() const
{
    const std::lock_guard<std::mutex> lock (createMutex);
    return createGeneration;
}

juce::String UploadManager::createMeasurement (std::optional<std::uint64_t> sessionGeneration)
{
    const juce::String supersededText = "Measurement create superseded: the session it was launched for has ended";
    // createMutex held by the caller.
    const auto superseded = [&] { return sessionGeneration.has_value() && *sessionGeneration != createGeneration; };

    std::unique_lock<std::mutex> lock (createMutex);
    if (superseded())
    {
        log (infoLevel, "Create superseded before it started (its session ended)");
        return supersededText;
    }
    if (sessionActive && ! submitted)
        return "A measurement is already active. Submit or cancel it first.";

    if (isThreadRunning())
    {
        requestThreadStop();
        lock.unlock();
        // Joined, never killed: every wait of the thread ends on the stop above.
        if (! waitForThreadToExit (threadStopWaitMs))
        {
            lock.lock();
            if (superseded())
            {
                log (infoLevel, "Create superseded while its join timed out (its session ended)");
                return supersededText;
            }
            lock.unlock();
            if (! waitForThreadToExit (threadStopWaitMs))
                return juce::String::fromUTF8 ("The previous upload is still stopping \xe2\x80\x94 please try again");
        }
    }
    else
    {
        lock.unlock();
    }

    lock.lock();
    if (superseded())
    {
        log (infoLevel, "Create superseded before its prologue (its session ended)");
        return supersededText;
    }
    resetForNewThread();
    submitted = false;
    {
        const std::lock_guard<std::mutex> queueLock (queueMutex);
        uploadQueue.clear();
    }
    purgeQueuedDiagCaptures();
    {
        const std::lock_guard<std::mutex> diagLock (diagMutex);
        diagSessionKey = {};
    }
    {
        const juce::ScopedWriteLock progressWrite (progressLock);
        progress.clear();
        cancelledPositions.clear();
    }
    lock.unlock();

    log (infoLevel, "Creating new measurement...");
    const auto response = authorisedRequest (measurementsPath(), "POST", juce::var());
    const auto status = response.statusCode;
    if (! isSuccess (status))
    {
        // No answer at all: what a person can do, not the connection's own words.
        if (status == 0 && ! offlineCaptureMode)
            return unreachableServiceMessage (", so the measurement was not created");
        return userMessageForFailedAnswer (status, response.body, response.error);
    }
    const auto answer = parseStrictJsonOrVoid (response.body);
    const auto id = answer.isObject() ? answer.getProperty ("measurement_id", {}).toString() : juce::String();
    // The id goes into every later address: one that would change their meaning is none.
    if (! answer.isObject() || ! answer.hasProperty ("measurement_id") || ! isSafeId (id))
        return juce::String::fromUTF8 ("Invalid response \xe2\x80\x94 missing measurement_id");

    lock.lock();
    if (superseded())
    {
        lock.unlock();
        if (offlineCaptureMode)
        {
            log (infoLevel, "Create superseded: minted row " + id + " left in place (network suppressed)");
        }
        else
        {
            const auto undone = authorisedRequest (measurementsPath() + id, "DELETE", juce::var());
            log (infoLevel, "Create superseded: DELETE of minted row " + id + " returned HTTP " + juce::String (undone.statusCode)
                                + (undone.error.isNotEmpty() ? " (" + undone.error + ")" : juce::String()));
        }
        return supersededText;
    }
    ++createGeneration;
    {
        const std::lock_guard<std::mutex> sessionLock (sessionMutex);
        measurementId = id;
    }
    {
        const std::lock_guard<std::mutex> sessionLock (sessionMutex);
        jobId = {};
    }
    setDiagLaneEnabled (static_cast<bool> (answer.getProperty ("diag_capture", false)));
    keepOnClose = false;
    sessionActive = true;
    JobInfo job;
    job.measurementId = id;
    updateJobStatus (job);
    lock.unlock();

    manifestOnMessageThread ([id] (UploadManager& self) {
        if (self.getMeasurementId() == id)
            self.beginPendingManifest (id);
    });
    log (infoLevel, "Measurement created: " + id);
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::normal);
    return {};
}
} // namespace RezovErizo::Wizard
