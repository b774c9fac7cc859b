#include "wizard/tools/calibration_run.h"
#include "common/text/strict_json.h"

#include "wizard/shell/wizard_pages.h"
#include "wizard/upload/pending_upload_manifest.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>


namespace RezovErizo::Wizard
{
namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// How often a windowless run looks again at what it waits for, and asks the service for a
// job's status when it follows the job without its socket.
constexpr int lookAgainMs = 50;
constexpr int resyncIntervalMs = 1000;
// How long a job socket's peer has to end the connection once a close began.
constexpr int closeGraceMs = 1000;

bool waitFor (const std::function<bool()>& done, int timeoutMs, int intervalMs = lookAgainMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (intervalMs));
    }
    return true;
}

/** The last "onJobUpdate" whose status is one of `statuses`; void when none was sent. */
juce::var lastJobUpdate (const HeadlessCaptureSession& session, const juce::StringArray& statuses)
{
    const auto updates = session.events ("onJobUpdate");
    for (auto update = updates.rbegin(); update != updates.rend(); ++update)
        if (statuses.contains ((*update)["status"].toString()))
            return *update;
    return {};
}

/** Adds the server names of the upload manager's completed files that `names` lacks: the
    list a session forgets when it ends is read while it runs. */
void noteCompletedUploads (const UploadManager& uploads, juce::StringArray& names)
{
    for (const auto& file : uploads.getAllUploadProgress())
        if (file.state == UploadManager::UploadProgress::completeState)
            names.addIfNotAlreadyThere (file.serverBasename);
}

/** The processing page's words for a job the service did not queue: its reason, else
    whether the service confirmed that the measurement was saved. */
juce::String queueFailedText (const juce::var& update)
{
    if (const auto error = update["error"].toString(); error.isNotEmpty())
        return error;
    if ((bool) update.getProperty ("measurementSaved", false))
        return "Could not queue calibration job. Your measurement has been saved.";
    return "Could not queue calibration job. The service did not confirm that your measurement was saved: "
           "press Retry to send it again, or Back.";
}

juce::String statusText (const juce::var& message)
{
    const auto status = message["status"].toString();
    if (status == "processing" && message.hasProperty ("progress"))
        return status + " " + juce::String (juce::roundToInt ((double) message["progress"] * 100.0)) + "%";
    if (status == "queued" && message.hasProperty ("position"))
        return status + " at " + message["position"].toString();
    return status;
}

/** The words for a status resync that ended without the job's end (its reason code, as
    the page reads it), when the page was sent no error text of its own. */
juce::String resyncReasonText (const juce::String& reason)
{
    static const std::pair<const char*, const char*> texts[] = {
        { "no_manager", "the wizard has no upload service" },
        { "no_job", "the wizard follows no job" },
        { "shutting_down", "the wizard is shutting down" },
        { "launch_failed", "the wizard could not start asking the service" },
        { "cancelled", "the job's monitoring ended" },
        { "token_unavailable", "no sign-in token could be had (the service may be unreachable)" },
        { "auth", "the sign-in has expired" },
        { "stale", "the job is no longer the one followed" },
        { "offline", "the service could not be reached" },
        { "gone", "the job is no longer on the service" },
        { "server_error", "the service failed to answer the job's status (a server error)" },
        { "http_error", "the service refused to tell the job's status" },
        { "parse_error", "the service's answer about the job could not be read" },
        { "failed", "the job failed" },
        { "expired", "the job expired" },
    };
    for (const auto& [code, text] : texts)
        if (reason == code)
            return text;
    return reason.isEmpty() ? juce::String ("the service gave no answer about the job") : "the job's status is unknown";
}

/** Follows the job through the page's own status resync, the path it takes when its socket
    fails, until the deadline. Empty once the job is completed, else why it is not, in
    words the person reads (the page's error text when the resync sent one). */
juce::String followByResync (HeadlessCaptureSession& session, std::chrono::steady_clock::time_point deadline,
                             const juce::String& waited, CalibrationRun& run)
{
    const auto left = [&] {
        return (int) std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
    };
    juce::String lastWhy;
    juce::String outcome;
    const bool ended = waitFor ([&] {
        // Each ask gets what is left of the one wait.
        const auto errorsBefore = session.events ("onJobUpdate").size();
        const auto answer = session.answerOf ("resyncJobStatus", {}, juce::jmax (1, left()));
        const auto reason = answer["reason"].toString();
        if (reason == "completed")
        {
            run.jobStatuses.add ("completed");
            outcome = {};
            return true;
        }
        if (reason == "live")
        {
            const auto update = lastJobUpdate (session, { "processing", "queued" });
            if (update.isObject() && (run.jobStatuses.isEmpty() || run.jobStatuses.strings.getLast() != statusText (update)))
                run.jobStatuses.add (statusText (update));
            return false;
        }
        // The error this ask sent the page, if any: its words are the page's.
        juce::String pageWords;
        const auto updates = session.events ("onJobUpdate");
        for (auto i = errorsBefore; i < updates.size(); ++i)
            if (updates[i]["status"].toString() == "error")
                pageWords = updates[i]["error"].toString();
        lastWhy = pageWords.isNotEmpty() ? pageWords : resyncReasonText (reason);
        if (answer.isObject() && (bool) answer["retry"])
            return false;
        outcome = "the job's status could not be followed: " + lastWhy;
        return true;
    }, juce::jmax (1, left()), resyncIntervalMs);
    if (! ended)
        return "the job's status did not settle within " + waited + (lastWhy.isEmpty() ? juce::String() : ": " + lastWhy);
    return outcome;
}
} // namespace

juce::String followJobSocket (const juce::String& wsUrl, const juce::String& jobId, const juce::String& token,
                              std::chrono::steady_clock::time_point deadline,
                              const std::function<void (const juce::var&)>& onStatus,
                              const std::function<void (const juce::var&)>& onOtherJob, bool* timedOut,
                              const juce::String& waitWords)
{
    using Clock = std::chrono::steady_clock;
    if (timedOut != nullptr)
        *timedOut = false;
    if (! wsUrl.startsWith ("ws://"))
        return "only plain ws:// job sockets are followed here: " + wsUrl;
    const auto rest = wsUrl.fromFirstOccurrenceOf ("ws://", false, false);
    const auto authority = rest.upToFirstOccurrenceOf ("/", false, false);
    const auto target = "/" + rest.fromFirstOccurrenceOf ("/", false, false);
    const auto host = authority.upToLastOccurrenceOf (":", false, false);
    const auto port = authority.fromLastOccurrenceOf (":", false, false);
    if (host.isEmpty() || port.isEmpty() || ! port.containsOnly ("0123456789"))
        return "the job socket's address names no host and port: " + wsUrl;

    // One deadline for the whole follow: the connect, the handshake, every read (a ping
    // or a status that does not end the job included) and the close handshake end with
    // it. Each wait runs the loop only until its bound and then closes the connection,
    // which ends the operation waiting on it (the stream's own expiry does not cover the
    // close handshake's wait for the peer to end the connection).
    const auto waited = waitWords.isNotEmpty()
                            ? waitWords
                            : juce::String (juce::jmax (1, (int) std::chrono::duration_cast<std::chrono::milliseconds> (
                                                               deadline - Clock::now()).count())
                                                / 1000.0,
                                            1)
                                  + " s";
    asio::io_context io;
    websocket::stream<beast::tcp_stream> socket (io);
    beast::error_code failure;
    bool opened = false;     // the handshake is done: a socket no longer open is closing
    bool closeHeld = false;  // the service began a close (or broke the protocol) and then kept the connection
    auto stepUntil = [&] (Clock::time_point until, auto start) {
        bool done = false;
        bool boundPassed = false;
        failure = {};
        std::optional<Clock::time_point> closingSince;
        start ([&] (beast::error_code code, auto&&...) {
            failure = code;
            done = true;
        });
        io.restart();
        while (! done)
        {
            const auto now = Clock::now();
            auto limit = until;
            if (opened && ! socket.is_open())
            {
                // A close frame came, or a frame that breaks the protocol: the peer has a
                // moment to end the connection, however long the follow may still wait.
                if (! closingSince)
                    closingSince = now;
                limit = std::min (limit, *closingSince + std::chrono::milliseconds (closeGraceMs));
            }
            if (now >= limit)
            {
                boundPassed = limit == until;
                closeHeld = ! boundPassed;
                beast::get_lowest_layer (socket).close();
                // The waiting operation ends at once with the closed connection.
                const auto drained = Clock::now() + std::chrono::milliseconds (closeGraceMs);
                while (! done && Clock::now() < drained)
                    io.run_one_for (std::chrono::milliseconds (lookAgainMs));
                break;
            }
            io.run_one_until (std::min (limit, now + std::chrono::milliseconds (lookAgainMs)));
        }
        if (boundPassed)
            failure = beast::error::timeout;
        return done && ! failure && ! boundPassed && ! closeHeld;
    };
    auto step = [&] (auto start) { return stepUntil (deadline, start); };
    // What ended the follow: the bound (what did not happen within it), or the failure.
    const auto why = [&] (const juce::String& notDone) {
        if (failure == beast::error::timeout)
        {
            if (timedOut != nullptr)
                *timedOut = true;
            return notDone + " within " + waited;
        }
        const auto code = socket.reason().code;
        const auto closedWith = code != websocket::close_code::none ? " (close code " + juce::String ((int) code) + ")" : juce::String();
        if (closeHeld)
            return code != websocket::close_code::none
                       ? "the service closed the job socket" + closedWith + " but kept its connection open"
                       : juce::String ("the job socket sent a frame that breaks the WebSocket protocol");
        if (failure == websocket::error::closed)
            return "the service closed the job socket" + closedWith;
        return juce::String ("the job socket failed: ") + failure.message();
    };

    asio::ip::tcp::resolver resolver (io);
    beast::error_code resolved;
    const auto endpoints = resolver.resolve (host.toStdString(), port.toStdString(), resolved);
    if (resolved)
        return juce::String ("the job socket failed: ") + resolved.message();
    if (! step ([&] (auto handler) { beast::get_lowest_layer (socket).async_connect (endpoints, handler); }))
        return why ("the job socket could not be connected");
    const auto hostField = authority.toStdString();
    const auto targetPath = target.toStdString();
    if (! step ([&] (auto handler) { socket.async_handshake (hostField, targetPath, handler); }))
        return why ("the job socket answered nothing");
    opened = true;

    auto* auth = new juce::DynamicObject();
    auth->setProperty ("type", "auth");
    auth->setProperty ("token", token);
    socket.text (true);
    const auto authText = juce::JSON::toString (juce::var (auth), true).toStdString();
    if (! step ([&] (auto handler) { socket.async_write (asio::buffer (authText), handler); }))
        return why ("the job socket did not take the sign-in message");

    juce::String lastStatus;
    for (;;)
    {
        beast::flat_buffer buffer;
        if (! step ([&] (auto handler) { socket.async_read (buffer, handler); }))
        {
            return why ("the job did not end")
                   + (failure != beast::error::timeout ? juce::String()
                      : lastStatus.isEmpty()           ? juce::String (": its socket said nothing")
                                                       : ": its last status was " + lastStatus);
        }
        const auto text = beast::buffers_to_string (buffer.data());
        juce::var message;
        if (parseStrictJson (text.data(), text.size(), message).failed())
            continue;
        if (! message.isObject() || message["type"].toString() == "ping")
            continue;
        // A message about another job says nothing of this one.
        if (const auto named = message["job_id"].toString(); named.isNotEmpty() && named != jobId)
        {
            if (onOtherJob)
                onOtherJob (message);
            continue;
        }
        onStatus (message);
        const auto status = message["status"].toString().trim().toLowerCase();
        lastStatus = status;
        if (status == "completed" || status == "complete" || status == "failed" || status == "error")
        {
            // A peer that does not answer the close costs at most a second more.
            stepUntil (std::min (deadline, Clock::now() + std::chrono::milliseconds (closeGraceMs)),
                       [&] (auto handler) { socket.async_close (websocket::close_code::normal, handler); });
            if (status == "completed" || status == "complete")
                return {};
            const auto error = message["error_message"].toString();
            return "the job failed" + (error.isEmpty() ? juce::String() : ": " + error);
        }
    }
}

CalibrationRun uploadAndCalibrate (HeadlessCaptureSession& session, const juce::String& measurementName, int timeoutMs)
{
    CalibrationRun run;
    auto* uploads = session.uploads();
    if (uploads == nullptr)
    {
        run.error = "the session has no upload manager";
        return run;
    }

    // One wait for the service, from the submit to the saved calibration: each step gets
    // what the ones before it left of it.
    using Clock = std::chrono::steady_clock;
    const auto waitMs = juce::jmax (1, timeoutMs);
    const auto deadline = Clock::now() + std::chrono::milliseconds (waitMs);
    const auto left = [&] {
        return juce::jmax (1, (int) std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count());
    };
    const auto waited = "the " + juce::String (waitMs / 1000.0, 1) + " s wait for the service";

    // The page shows its processing page, then starts the upload of the measurement.
    session.call ("pageChanged", { Pages::processingCalibration });
    session.call ("startUpload", { measurementName, measurementName, false, juce::var(), juce::String() });
    const juce::StringArray endsWithoutJob { "error", "saved_without_calibration", "queue_failed" };
    if (! waitFor ([&] {
            noteCompletedUploads (*uploads, run.uploaded);
            return ! session.events ("connectJobWebSocket").empty() || lastJobUpdate (session, endsWithoutJob).isObject();
        }, left()))
    {
        run.measurementId = uploads->getMeasurementId();
        run.error = "the upload was not submitted within " + waited;
        return run;
    }
    run.measurementId = uploads->getMeasurementId();
    noteCompletedUploads (*uploads, run.uploaded);
    const auto sockets = session.events ("connectJobWebSocket");
    if (sockets.empty())
    {
        const auto ended = lastJobUpdate (session, endsWithoutJob);
        const auto status = ended["status"].toString();
        if (status == "error")
            run.error = "the upload failed: " + ended["error"].toString();
        else if (status == "queue_failed")
            run.error = "no calibration job was queued: " + queueFailedText (ended);
        else
            run.error = "the measurement was saved without a calibration job";
        return run;
    }
    const auto& socket = sockets.back();
    run.jobId = socket["jobId"].toString();

    // The job: its socket, and the status resync when the socket fails.
    bool socketTimedOut = false;
    const auto socketError = followJobSocket (
        socket["wsUrl"].toString(), run.jobId, socket["token"].toString(), deadline,
        [&] (const juce::var& message) { run.jobStatuses.add (statusText (message)); },
        [&] (const juce::var& message) {
            run.ignoredMessages.add ("job " + message["job_id"].toString() + " " + statusText (message));
        },
        &socketTimedOut, waited);
    if (socketTimedOut)
    {
        // The wait is over: a job that did not end in it, or a socket that never spoke,
        // is not waited for again through the resync.
        run.error = socketError;
        return run;
    }
    if (socketError.isNotEmpty())
    {
        // The page's own way on when its socket fails: the status resync, within what is
        // left of the wait.
        if (const auto resyncError = followByResync (session, deadline, waited, run); resyncError.isNotEmpty())
        {
            run.error = socketError + "; " + resyncError;
            return run;
        }
    }

    // The download, its attempts included, gets what is left; one still under way then
    // ends with the session.
    session.call ("jobCompleted", { run.jobId });
    if (! waitFor ([&] { return lastJobUpdate (session, { "complete", "error" }).isObject(); }, left()))
    {
        run.error = "the calibration's download did not end within " + waited;
        return run;
    }
    const auto ended = lastJobUpdate (session, { "complete", "error" });
    if (ended["status"].toString() != "complete")
        run.error = ended["error"].toString();
    else
        run.calibrationPath = ended["calibrationPath"].toString();
    return run;
}

ResumeRun resumeInterruptedUpload (HeadlessCaptureSession& session, int timeoutMs)
{
    ResumeRun run;
    auto* uploads = session.uploads();
    if (uploads == nullptr)
    {
        run.error = "the session has no upload manager";
        return run;
    }
    session.openWithoutDevice();
    session.call ("pageChanged", { Pages::welcome });
    if (! session.waitForEvent ("onInterruptedUploadFound", timeoutMs))
    {
        run.error = "no interrupted upload was offered";
        return run;
    }
    run.offer = session.events ("onInterruptedUploadFound").front();

    session.call ("resumeInterruptedUpload");
    const juce::StringArray ends { "saved_without_calibration", "error" };
    if (! waitFor ([&] {
            noteCompletedUploads (*uploads, run.sent);
            return lastJobUpdate (session, ends).isObject();
        }, timeoutMs))
    {
        run.error = "the resumed upload did not end in time";
        return run;
    }
    const auto ended = lastJobUpdate (session, ends);
    run.outcome = ended["status"].toString();
    if (run.outcome == "error")
        run.error = ended["error"].toString();
    noteCompletedUploads (*uploads, run.sent);
    run.manifestGone = waitFor ([] { return ! pendingUploadManifestFile().exists(); }, timeoutMs);
    return run;
}
int printUploadAndCalibrate (HeadlessCaptureSession& session, const juce::String& measurementName, int timeoutMs)
{
    const auto run = uploadAndCalibrate (session, measurementName, timeoutMs);
    if (run.measurementId.isNotEmpty())
        std::printf ("room_measure: uploaded %d files to measurement %s: %s\n", run.uploaded.size(), run.measurementId.toRawUTF8(),
                     run.uploaded.joinIntoString (", ").toRawUTF8());
    for (const auto& ignored : run.ignoredMessages)
        std::printf ("room_measure: ignored a job socket message about another job (%s)\n", ignored.toRawUTF8());
    if (run.jobId.isNotEmpty())
        std::printf ("room_measure: calibration job %s: %s\n", run.jobId.toRawUTF8(), run.jobStatuses.joinIntoString (", ").toRawUTF8());
    if (run.error.isNotEmpty())
    {
        std::fprintf (stderr, "room_measure: %s\n", run.error.toRawUTF8());
        return 1;
    }
    std::printf ("room_measure: calibration saved: %s\n", run.calibrationPath.toRawUTF8());
    return 0;
}

int printResumeInterruptedUpload (int timeoutMs)
{
    // Without a readable record the welcome page offers nothing: say so now instead of
    // waiting out the time-out for an offer that cannot come.
    UploadManager::PendingUploadManifest pending;
    if (! readPendingManifestFile (pendingUploadManifestFile(), pending))
    {
        std::fprintf (stderr, "room_measure: there is no interrupted upload to resume (no readable %s)\n",
                      pendingUploadManifestFile().getFullPathName().toRawUTF8());
        return 1;
    }
    HeadlessCaptureSession session (HeadlessCaptureSession::Service::uploads);
    if (! session.signedIn())
    {
        std::fprintf (stderr, "room_measure: this home is not signed in\n");
        return 1;
    }
    const auto run = resumeInterruptedUpload (session, timeoutMs);
    if (run.offer.isObject())
        std::printf ("room_measure: offered interrupted upload: %s\n", juce::JSON::toString (run.offer, true).toRawUTF8());
    if (run.outcome.isNotEmpty())
        std::printf ("room_measure: resumed, sent %d files: %s\n", run.sent.size(), run.sent.joinIntoString (", ").toRawUTF8());
    if (run.error.isNotEmpty())
    {
        std::fprintf (stderr, "room_measure: %s\n", run.error.toRawUTF8());
        return 1;
    }
    std::printf ("room_measure: %s; %s\n", run.outcome.toRawUTF8(),
                 run.manifestGone ? "pending-upload.json removed" : "pending-upload.json is still there");
    return run.manifestGone ? 0 : 1;
}
} // namespace RezovErizo::Wizard
