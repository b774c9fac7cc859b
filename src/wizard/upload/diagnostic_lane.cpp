// The upload manager's diagnostic capture lane: routing captures into the ready or the
// held queue, the upload thread's step that sends one when no measurement file waits, and
// the drops, discards, purges and the stop. Files are deleted and lines logged only after
// diagMutex is released.

#include "wizard/upload/upload_manager.h"

#include "common/diagnostics/wizard_debug_logger.h"

#include <optional>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int infoLevel = WizardDebugLogger::info;
// Counts sends, not retries: runDiagLaneStep tests attempts++ < 2, so failures one and two requeue
// the capture and the third drops it.
constexpr std::int32_t maxDiagAttempts = 3;
// Counted apart from the attempts, so waiting for a usable session does not use up a capture's
// three sends. The first 59 deferrals requeue it and the 60th drops it.
constexpr std::int32_t maxDiagDeferrals = 60;
const char* const dash = "\xe2\x80\x94";

std::int64_t nowMs()
{
    return juce::Time::currentTimeMillis();
}

// Skips empty and relative paths, because juce::File needs an absolute one and would otherwise
// resolve the path against the working directory.
void deleteCaptureFile (const juce::String& path)
{
    if (path.isNotEmpty() && juce::File::isAbsolutePath (path))
        juce::File (path).deleteFile(); // a file that is gone already is no failure
}

bool usableFile (const juce::String& path)
{
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile();
}

// The dash is stored as raw UTF-8 bytes, so it has to go through fromUTF8; a plain char literal is
// read by juce::String as ASCII.
juce::String withDash (const juce::String& before, const juce::String& after)
{
    return before + " " + juce::String::fromUTF8 (dash) + " " + after;
}
} // namespace

// The lane's state as one decision sees it. Routing and flushing judge by these copies, so a flag
// that changes halfway cannot make one decision contradict itself, and routing can still name its
// reason after unlocking.
struct UploadManager::DiagLaneSnapshot
{
    bool stopped = false;
    bool enabled = false;
    juce::String currentMeasurementId;
    bool sessionReady = false;
    juce::String laneMeasurementId;
    std::uint64_t laneGeneration = 0;
};

// Both callers hold diagMutex, under which diagSessionKey and diagEpoch are changed. It does not
// lock the mutex itself, since a std::mutex cannot be taken twice by one thread.
UploadManager::DiagLaneSnapshot UploadManager::snapshotDiagLane() const
{
    DiagLaneSnapshot snapshot;
    snapshot.stopped = diagLaneStopped;
    snapshot.enabled = diagLaneEnabled;
    snapshot.currentMeasurementId = getMeasurementId();
    snapshot.sessionReady = sessionActive && snapshot.currentMeasurementId.isNotEmpty();
    snapshot.laneMeasurementId = diagSessionKey;
    snapshot.laneGeneration = diagEpoch;
    return snapshot;
}

// ---- Routing ----

bool UploadManager::routeDiagCapture (const juce::String& localPath, const juce::String& serverName,
                                      const juce::String& pairName, const juce::String& capturedMeasurementId,
                                      std::uint64_t generation)
{
    // A name of blanks alone counts as unusable, and the trimmed name is the one that is stored.
    const bool usable = usableFile (localPath) && serverName.trim().isNotEmpty();
    DiagCapture capture;
    capture.localPath = localPath;
    capture.serverBasename = serverName.trim();
    capture.measurementId = capturedMeasurementId;
    capture.pairName = pairName;
    capture.generation = generation;

    enum class Decision
    {
        upload,
        hold,
        drop
    };
    // Hold is what remains when no branch below applies: a capture without a measurement id, of
    // the current generation, while the lane is not yet bound to the session.
    auto decision = Decision::hold;
    DiagLaneSnapshot lane;
    {
        const std::lock_guard<std::mutex> lock (diagMutex);
        lane = snapshotDiagLane();
        // An active session is not enough. createMeasurement empties diagSessionKey and
        // flushHeldDiagCaptures sets it, so captures without an id that arrive in between are held
        // and leave together with the earlier ones.
        const bool laneIsSession = lane.sessionReady && lane.currentMeasurementId == lane.laneMeasurementId;
        if (lane.stopped || ! usable)
            decision = Decision::drop;
        else if (capturedMeasurementId.isNotEmpty())
            decision = lane.enabled && capturedMeasurementId == lane.currentMeasurementId ? Decision::upload : Decision::drop;
        else if (generation != lane.laneGeneration)
            decision = Decision::drop;
        else if (laneIsSession)
            decision = lane.enabled ? Decision::upload : Decision::drop;

        if (decision == Decision::upload)
        {
            // A capture taken before the row existed gets its id here, because the upload task is
            // addressed by it.
            if (capture.measurementId.isEmpty())
                capture.measurementId = lane.currentMeasurementId;
            diagQueue.push_back (capture);
        }
        else if (decision == Decision::hold)
        {
            heldDiagCaptures.push_back (capture);
        }
    }
    if (decision == Decision::upload)
    {
        notify();
        return true;
    }
    if (decision == Decision::hold)
    {
        log (infoLevel, withDash ("Diag: holding " + serverName, "captured before this session's row existed (O1)"));
        return true;
    }
    // The tests follow the order of the decision above, so the logged reason is the one that
    // decided. With the lane on, the one case left for the measurement text is a capture bound to
    // another id.
    juce::String reason;
    if (lane.stopped)
        reason = "the lane is stopped";
    else if (! usable)
        reason = "its local file is gone";
    else if (capturedMeasurementId.isEmpty() && generation != lane.laneGeneration)
        reason = "the parked generation it belongs to has been discarded";
    else if (lane.enabled)
        reason = "captured under measurement '" + capturedMeasurementId + "', session now '" + lane.currentMeasurementId + "'";
    else
        reason = "the lane is off for this session";
    log (infoLevel, withDash ("Diag: dropping " + serverName, reason));
    // discardDiagCapture reads just the path and the pair name. The pair name matters: a partner
    // that was queued earlier is taken out and deleted too, so no half pair goes up.
    DiagCapture dropped;
    dropped.localPath = localPath;
    dropped.pairName = pairName;
    discardDiagCapture (dropped);
    return false;
}

// Binds the file to the session of this moment, or to no measurement when none is active, which
// lets the routing hold it. The extension is added when missing: "take1" with a .wav file becomes
// "take1.wav", while "take1.WAV" stays as it is. The pair name is the upload name as passed in.
bool UploadManager::routeDiagCapture (const juce::File& file, const juce::String& uploadName)
{
    const auto extension = file.getFileExtension();
    const auto serverName = uploadName.endsWithIgnoreCase (extension) ? uploadName : uploadName + extension;
    const auto bound = sessionActive ? getMeasurementId() : juce::String();
    return routeDiagCapture (file.getFullPathName(), serverName, uploadName, bound, diagEpoch);
}

// Routes an audio file and its sidecar under one pair name. True means the manager dealt with the
// pair, even if it dropped it and deleted the files; false means there was no manager and both
// files are untouched, so they are still the caller's.
bool DiagRecordSink::routeRecord (const juce::File& audio, const juce::File& sidecar, const juce::String& label,
                                  const juce::String& measurementId, std::uint64_t laneEpoch) const
{
    if (target == nullptr)
        return false;
    // Held for the whole routing, so the manager cannot be detached by disableDiagRecordSink while
    // it is in use here.
    const std::lock_guard<std::mutex> lock (target->lock);
    auto* manager = target->manager;
    if (manager == nullptr)
        return false;
    const auto route = [&] (const juce::File& file) {
        return manager->routeDiagCapture (file.getFullPathName(), "diag/raw/" + label + file.getFileExtension(), label,
                                          measurementId, laneEpoch);
    };
    // The audio goes first and decides. If it is refused, its own file is already deleted and the
    // sidecar is removed here; if the sidecar is refused afterwards, the discard finds the queued
    // audio by the shared label.
    if (route (audio))
        route (sidecar);
    else
        sidecar.deleteFile();
    return true;
}

// Waits for a routing in progress; once it returns, routeRecord finds no manager and answers
// false. It has to run before the manager goes away.
void UploadManager::disableDiagRecordSink()
{
    const std::lock_guard<std::mutex> lock (diagSinkTarget->lock);
    diagSinkTarget->manager = nullptr;
}

// Binds the lane to the session's new measurement and settles the held captures: each is queued
// under that id, held on, or dropped. An empty id, or one that is no longer current, changes
// nothing and leaves the held queue as it was.
void UploadManager::flushHeldDiagCaptures (const juce::String& id)
{
    enum class Verdict
    {
        upload,
        hold,
        drop
    };
    std::vector<DiagCapture> dropped;
    bool queued = false;
    {
        const std::lock_guard<std::mutex> lock (diagMutex);
        const auto current = getMeasurementId();
        if (id.isEmpty() || id != current)
            return;
        // Set before the snapshot below, which compares it with the current id. From here on
        // routing sends captures straight to the ready queue instead of holding them.
        diagSessionKey = id;
        std::vector<DiagCapture> moved (heldDiagCaptures.begin(), heldDiagCaptures.end());
        heldDiagCaptures.clear();

        const auto lane = snapshotDiagLane();
        std::vector<Verdict> verdicts;
        for (const auto& capture : moved)
        {
            // Stays at hold when the session is not active; such captures go back into the held
            // queue in their old order.
            auto verdict = Verdict::hold;
            if (lane.stopped || ! usableFile (capture.localPath) || capture.generation != lane.laneGeneration)
                verdict = Verdict::drop;
            else if (lane.sessionReady && lane.currentMeasurementId == lane.laneMeasurementId)
                verdict = lane.enabled ? Verdict::upload : Verdict::drop;
            verdicts.push_back (verdict);
        }
        // A pair goes as a whole: dropped when any member is, held when any member waits.
        const auto common = verdicts;
        // Reads the untouched copy and writes to verdicts, so the outcome does not depend on the
        // order of the captures. Example: audio "upload" and sidecar "drop", because its file is
        // gone, make both "drop"; "upload" with "hold" makes both "hold".
        for (size_t i = 0; i < moved.size(); ++i)
        {
            // Without this, all captures that have no pair name would be treated as one group and
            // share a fate.
            if (moved[i].pairName.isEmpty())
                continue;
            for (size_t j = 0; j < moved.size(); ++j)
                if (moved[j].pairName == moved[i].pairName)
                {
                    if (common[j] == Verdict::drop)
                        verdicts[i] = Verdict::drop;
                    else if (common[j] == Verdict::hold && verdicts[i] != Verdict::drop)
                        verdicts[i] = Verdict::hold;
                }
        }
        for (size_t i = 0; i < moved.size(); ++i)
        {
            if (verdicts[i] == Verdict::upload)
            {
                moved[i].measurementId = current;
                diagQueue.push_back (moved[i]);
                queued = true;
            }
            else if (verdicts[i] == Verdict::hold)
            {
                heldDiagCaptures.push_back (moved[i]);
            }
            else
            {
                dropped.push_back (moved[i]);
            }
        }
    }
    // discardDiagCapture locks diagMutex itself, so calling it inside the block above would
    // deadlock.
    for (const auto& capture : dropped)
    {
        log (infoLevel, withDash ("Diag: dropping held " + capture.serverBasename, "the pair did not survive the session's create"));
        discardDiagCapture (capture);
    }
    if (queued)
        notify();
}

// ---- The lane's step (upload thread) ----

bool UploadManager::runDiagLaneStep()
{
    // Zero means no hold. While a hold runs the whole lane rests, not just the capture that
    // failed, and false tells the caller that no capture was taken.
    if (const auto retryAt = diagRetryAtMs.load(); retryAt > 0)
    {
        if (nowMs() < retryAt)
            return false;
        diagRetryAtMs = 0;
    }
    std::optional<DiagCapture> next;
    {
        const std::lock_guard<std::mutex> lock (diagMutex);
        if (diagQueue.empty())
            return false;
        // Taken off the queue before the upload, so that diagMutex is not held during network
        // traffic. Meanwhile the capture is in neither queue, and each branch below has to delete
        // it or put it back.
        next = diagQueue.front();
        diagQueue.pop_front();
    }
    auto capture = *next;
    UploadTask task;
    task.localPath = capture.localPath;
    task.serverBasename = capture.serverBasename;
    task.measurementId = capture.measurementId;
    task.kind = -1;
    task.queuedAtMs = nowMs();
    DiagUploadOutcome outcome;
    const auto result = uploader->uploadFile (*this, task, &outcome);

    if (result == UploadResult::Success)
    {
        // Deletes this file alone. The partner stays in the queue and is sent in a step of its
        // own, so discardDiagCapture would be wrong here.
        deleteCaptureFile (capture.localPath);
        return true;
    }
    const auto status = outcome.statusCode;
    const auto statusText = [&outcome, status] {
        return "HTTP " + juce::String (status) + (outcome.errorCode.isNotEmpty() ? " " + outcome.errorCode : juce::String());
    };
    // Tested before the answer is judged: an upload cut short by a stop would otherwise look like
    // a failure and be requeued.
    if (threadMustStop())
    {
        dropDiagCapture (capture, "the session was released while this capture was uploading");
    }
    else if (outcome.noUsableSession || status == 429 || result == UploadResult::ServerBusy)
    {
        // The count is raised in this local copy, which is what gets requeued, so it survives to
        // the next step.
        if (capture.deferrals++ < maxDiagDeferrals - 1)
            requeueDiagCapture (capture);
        else
            dropDiagCapture (capture, "deferred " + juce::String (capture.deferrals) + " times without a usable session");
    }
    else if (status == 400 || status == 403 || status == 404 || status == 410
             || (status == 409 && outcome.errorCode == "reopen_required"))
    {
        // These answers end the lane, not just this capture. A 409 counts here only with
        // "reopen_required"; any other 409 falls through to the branches below.
        log (infoLevel, withDash ("Diag lane stopping", statusText() + " on " + capture.serverBasename));
        discardDiagCapture (capture);
        stopDiagLane();
    }
    else if (result == UploadResult::Rejected)
    {
        // A rejection is final for this capture and its partner, but the lane goes on with the
        // next one.
        dropDiagCapture (capture, outcome.stalePartial ? juce::String ("stale server partial") : statusText());
    }
    else if (capture.attempts++ < maxDiagAttempts - 1)
    {
        requeueDiagCapture (capture);
    }
    else
    {
        dropDiagCapture (capture, "no attempts left");
    }
    return true;
}

// Puts the capture back at the front, so the order of sending is kept, and starts the hold that
// runDiagLaneStep checks before it takes anything.
void UploadManager::requeueDiagCapture (const DiagCapture& capture)
{
    {
        const std::lock_guard<std::mutex> lock (diagMutex);
        diagQueue.push_front (capture);
    }
    diagRetryAtMs = nowMs() + timing.diagRetryHoldMs;
}

// ---- Leaving the lane ----

void UploadManager::dropDiagCapture (const DiagCapture& capture, const juce::String& reason)
{
    log (infoLevel, "Diag upload dropped (" + reason + "): " + capture.serverBasename);
    discardDiagCapture (capture);
}

// Removes a capture and whatever shares its pair name from both queues, then deletes the files.
// The caller must not hold diagMutex. A capture without a pair name loses just its own file.
void UploadManager::discardDiagCapture (const DiagCapture& capture)
{
    deleteCaptureFile (capture.localPath);
    if (capture.pairName.isEmpty())
        return;
    std::vector<juce::String> partners;
    {
        const std::lock_guard<std::mutex> lock (diagMutex);
        for (auto* queue : { &diagQueue, &heldDiagCaptures })
            std::erase_if (*queue, [&] (const DiagCapture& other) {
                if (other.pairName != capture.pairName)
                    return false;
                partners.push_back (other.localPath);
                return true;
            });
    }
    for (const auto& path : partners)
        deleteCaptureFile (path);
}

void UploadManager::stopDiagLane()
{
    // The exchange lets one caller through, so the purges and the callback run once per stop. The
    // flag is set before the purges: a capture routed meanwhile either sees it and is dropped, or
    // is already queued and gets purged.
    if (diagLaneStopped.exchange (true))
        return;
    purgeQueuedDiagCaptures();
    purgeHeldDiagCaptures();
    log (infoLevel, "Diag lane stopped for this session");
    notifyDiagLaneStopped();
}

void UploadManager::setDiagLaneStoppedCallback (std::function<void()> callback)
{
    const std::lock_guard<std::mutex> lock (diagCallbackMutex);
    onDiagCapturesReleased = std::move (callback);
}

bool UploadManager::hasDiagLaneStoppedCallback() const
{
    const std::lock_guard<std::mutex> lock (diagCallbackMutex);
    return onDiagCapturesReleased != nullptr;
}

// The callback runs with diagCallbackMutex held, so replacing it waits until a running call has
// ended. The callback itself must not set or query the callback, as that would lock the mutex
// again.
void UploadManager::notifyDiagLaneStopped()
{
    const std::lock_guard<std::mutex> lock (diagCallbackMutex);
    if (onDiagCapturesReleased)
        onDiagCapturesReleased();
}

// Empties the ready queue alone and leaves the generation as it is. createMeasurement relies on
// this: captures held for the coming row survive its reset.
void UploadManager::purgeQueuedDiagCaptures()
{
    std::deque<DiagCapture> taken;
    {
        const std::lock_guard<std::mutex> lock (diagMutex);
        taken.swap (diagQueue);
    }
    for (const auto& capture : taken)
    {
        log (infoLevel, withDash ("Diag: purging queued " + capture.serverBasename, "the session it was captured for has been released"));
        deleteCaptureFile (capture.localPath);
    }
}

void UploadManager::purgeHeldDiagCaptures()
{
    std::deque<DiagCapture> taken;
    {
        const std::lock_guard<std::mutex> lock (diagMutex);
        taken.swap (heldDiagCaptures);
        // Raised in the same locked section as the swap. A capture still on its way with the old
        // generation, say 4 when the lane is now at 5, and with no measurement id is then dropped
        // by the routing instead of being held for the next session.
        ++diagEpoch;
    }
    for (const auto& capture : taken)
    {
        log (infoLevel, withDash ("Diag: purging held " + capture.serverBasename, "the session it was captured for has been released"));
        deleteCaptureFile (capture.localPath);
    }
}

// Enabling also lifts an earlier stop and a pending retry hold, so a new session starts fresh.
// Disabling leaves the queues and the stop flag alone; it changes how captures are routed from
// then on.
void UploadManager::setDiagLaneEnabled (bool enabled)
{
    diagLaneEnabled = enabled;
    if (enabled)
    {
        diagLaneStopped = false;
        diagRetryAtMs = 0;
    }
}

std::vector<UploadManager::DiagCapture> UploadManager::queuedDiagCaptures() const
{
    const std::lock_guard<std::mutex> lock (diagMutex);
    return { diagQueue.begin(), diagQueue.end() };
}

std::vector<UploadManager::DiagCapture> UploadManager::heldDiagCapturesNow() const
{
    const std::lock_guard<std::mutex> lock (diagMutex);
    return { heldDiagCaptures.begin(), heldDiagCaptures.end() };
}
} // namespace RezovErizo::Wizard
