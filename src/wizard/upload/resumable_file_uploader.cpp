/*
 * Sends one file, gzip-compressed, in resumable form. Upload::prepare compresses and hashes it
 * once; then each attempt asks the server how many bytes it holds and sends the rest with a PUT.
 * attemptOnce and transfer answer with a Step, and run turns it into another attempt or the final
 * result. A non-null `diagnostic` changes the policy: such an upload never waits for a sign-in or
 * reopens a measurement, and reports the deciding answer to its caller instead. The numbered
 * attempts are shared by all kinds of trouble, whatever the cause.
 */
#include "wizard/upload/resumable_file_uploader.h"
#include "common/text/strict_json.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/http_exchange.h"
#include "common/network/offline_capture_mode.h"
#include "platform/crypto.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/upload/gzip_file.h"
#include "wizard/upload/upload_paths.h"

#include <cmath>
#include <optional>
#include <random>
#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
using Result = UploadManager::UploadResult;

bool isSuccess (int status)
{
    return status >= 200 && status < 300;
}

// Group size 0 leaves out the spaces between bytes, so a 32-byte digest becomes 64 characters.
juce::String lowerHex (const juce::MemoryBlock& digest)
{
    return juce::String::toHexString (digest.getData(), static_cast<int> (digest.getSize()), 0).toLowerCase();
}

/** The state of one file's upload: what every attempt reuses. */
class Upload
{
public:
    // Manager, task and outcome are held by reference or pointer, so they must outlive the object.
    // A path without a slash is taken whole as the file name.
    Upload (UploadManager& uploads, const UploadManager::UploadTask& uploadTask, UploadManager::DiagUploadOutcome* outcome)
        : manager (uploads), task (uploadTask), logger (uploads.getLogger()), timing (uploads.getTiming()),
          fileName (uploadTask.localPath.fromLastOccurrenceOf ("/", false, false)), diagnostic (outcome)
    {
    }

    Result run();

private:
    void info (const juce::String& text) const
    {
        if (logger != nullptr)
            logger->log (WizardDebugLogger::info, WizardDebugLogger::ui, text);
    }
    void error (const juce::String& text) const
    {
        if (logger != nullptr)
            logger->log (WizardDebugLogger::error, WizardDebugLogger::gen, text);
    }
    static juce::String capped (const juce::String& body)
    {
        return NetworkHelper::truncateForLog (body, NetworkHelper::logBodyChars);
    }

    /** Moves to the next attempt; false when the last one was made. */
    bool nextAttempt()
    {
        // Counting starts at 1, so maxAttempts is the number of attempts made, not of repeats
        // after the first.
        if (attempt >= ResumableFileUploader::maxAttempts)
            return false;
        ++attempt;
        return true;
    }
    /** The pause before another attempt, which only the last attempt skips. */
    void pauseBeforeRetry (int ms)
    {
        if (attempt < ResumableFileUploader::maxAttempts)
            manager.waitOnUploadThread (ms);
    }
    /** The pause after a transient failure: backed off per attempt, or the service's Retry-After. */
    void backOffBeforeRetry (const juce::StringPairArray& headers)
    {
        if (attempt >= ResumableFileUploader::maxAttempts)
            return;
        // One generator per thread, seeded on first use, needs no lock and gives threads different
        // waits.
        thread_local std::mt19937 spread { std::random_device {}() };
        const auto ms = ResumableFileUploader::retryWaitFor (timing.retryWaitMs, attempt, headers.getValue ("Retry-After", {}),
                                                             std::uniform_real_distribution<double> (0.0, 1.0) (spread));
        info ("Next attempt in " + juce::String (ms) + " ms");
        manager.waitOnUploadThread (ms);
    }
    juce::String attemptText() const
    {
        return juce::String (attempt) + "/" + juce::String (ResumableFileUploader::maxAttempts);
    }

    Result prepare();
    /** The reopen of a saved measurement, once per file; nullopt: try again. */
    std::optional<Result> reopen();
    /** Waits for the token of a session that is still signed in; nullopt: go on. */
    std::optional<Result> noToken (bool& sameAttempt);

    enum class Step
    {
        next,    // the next attempt (or Failed after the last)
        again,   // the same attempt once more
        finished // `result` holds the outcome
    };
    Step attemptOnce();
    Step transfer (const juce::String& token, juce::int64 offset);
    /** The answer that decided a diagnostic upload; nothing for the main lane. */
    void noteAnswer (int status, const juce::String& errorCode)
    {
        if (diagnostic != nullptr)
        {
            diagnostic->statusCode = status;
            diagnostic->errorCode = errorCode;
        }
    }
    /** A diagnostic upload without a token or refused with 401: the lane puts it off. */
    Step noSession (int status)
    {
        // Only for diagnostic uploads: `diagnostic` is used below without a null test. Status 0
        // means that no request was made.
        noteAnswer (status, {});
        diagnostic->noUsableSession = true;
        result = Result::Failed;
        return Step::finished;
    }
    /** A diagnostic upload that the service wants reopened: refused, the lane decides. */
    Step reopenRefused()
    {
        noteAnswer (409, "reopen_required");
        result = Result::Rejected;
        return Step::finished;
    }
    /** A busy answer's body is kept for the main lane's message only. */
    void keepBusyBody (const juce::String& body)
    {
        if (diagnostic == nullptr)
            manager.setLastErrorBody (body);
    }

    UploadManager& manager;
    const UploadManager::UploadTask& task;
    WizardDebugLogger* const logger;
    const UploadManagerTiming& timing;
    const juce::String fileName;
    UploadManager::DiagUploadOutcome* const diagnostic; // null for the main lane

    juce::String prefetchedToken; // a diagnostic upload's token, fetched before compressing
    // Kept unchanged for all attempts, since the server's offset and the hash both refer to these
    // exact bytes.
    juce::MemoryBlock compressed;
    juce::String fileKey;
    juce::String sha256Hex;
    juce::String address;
    int attempt = 1;
    bool reopenTried = false;
    Result result = Result::Failed;
};

// Success means ready to send, not sent. Anything else ends the upload before the first attempt,
// so the address, key and hash can be relied on in the later methods.
Result Upload::prepare()
{
    // Clears what an earlier file left behind. A diagnostic upload leaves the text alone, as it
    // belongs to the main lane.
    if (diagnostic == nullptr)
        manager.setLastErrorBody ({});
    if (offlineCaptureMode)
    {
        info (juce::String::fromUTF8 ("Offline capture mode \xe2\x80\x94 upload not attempted: ") + fileName);
        return Result::Rejected;
    }
    // juce::File expects an absolute path, so the text is tested before a File is made from it.
    const bool usablePath = task.localPath.isNotEmpty() && juce::File::isAbsolutePath (task.localPath);
    const juce::File file = usablePath ? juce::File (task.localPath) : juce::File();
    if (! usablePath || ! file.existsAsFile())
    {
        error ("Upload file missing: " + fileName);
        return Result::Rejected;
    }
    if (diagnostic != nullptr)
    {
        // Best effort: a capture never waits for a sign-in.
        prefetchedToken = manager.getValidAuthToken (false);
        // Tested before the compression, so a capture without a session costs no gzip work.
        if (prefetchedToken.isEmpty())
        {
            diagnostic->noUsableSession = true;
            return Result::Failed;
        }
    }
    if (! gzipFileToMemory (file, compressed))
    {
        error ("Failed to compress file: " + fileName);
        return Result::Rejected;
    }
    info ("Compressed " + fileName + ": " + juce::String (std::max<juce::int64> (0, file.getSize())) + " -> "
          + juce::String (static_cast<juce::int64> (compressed.getSize())) + " bytes");
    fileKey = UploadManager::fileKeyFor (task.serverBasename);
    // The hash covers the complete compressed data, also when a later PUT sends only its tail.
    sha256Hex = lowerHex (Platform::sha256 (compressed.getData(), compressed.getSize()));
    if (task.measurementId.isEmpty())
    {
        error (juce::String::fromUTF8 ("Upload has no measurementId \xe2\x80\x94 refusing to upload"));
        return Result::Rejected;
    }
    // Ids and keys go into the address as they are: anything that would change its
    // meaning is refused before a request is made.
    if (! UploadManager::isSafeId (task.measurementId) || ! UploadManager::isSafeFileKey (fileKey))
    {
        error ("Upload refused, unsafe measurement id or file name: " + fileKey.quoted());
        return Result::Rejected;
    }
    address = ResumableFileUploader::fileAddress (manager.getServiceBaseUrl(), task.measurementId, fileKey);
    return Result::Success;
}

Result Upload::run()
{
    if (const auto prepared = prepare(); prepared != Result::Success)
        return prepared;
    for (;;)
    {
        switch (attemptOnce())
        {
            case Step::finished:
                return result;
            // The attempt number stays as it is. Only a token wait that really paused leads here.
            case Step::again:
                break;
            case Step::next:
                // Running out of attempts gives Failed, whatever the last one met.
                if (! nextAttempt())
                    return Result::Failed;
                break;
        }
    }
}

std::optional<Result> Upload::reopen()
{
    // A second demand to reopen the same measurement ends the upload, which keeps reopening and
    // refusal from alternating.
    if (reopenTried)
        return Result::Rejected;
    reopenTried = true;
    const auto healed = manager.selfHealReopenForResume (task.measurementId);
    // After a successful reopen the callers go on to the next attempt, so the reopen uses one up.
    if (healed == Result::Success)
        return std::nullopt;
    return healed;
}

// Main lane only. While the session is signed in, it asks for a refresh and polls for the token up
// to a time limit; when signed out, before or during that wait, it parks the upload until a login.
// A returned result ends the upload, nullopt lets it go on.
std::optional<Result> Upload::noToken (bool& sameAttempt)
{
    auto* auth = manager.getAuthService();
    if (auth != nullptr && auth->isSignedIn())
    {
        auth->startAsyncRefresh (false, true);
        info (juce::String::fromUTF8 ("No auth token but the session is still live \xe2\x80\x94 waiting for the network (no login prompt)"));
        const auto start = juce::Time::getMillisecondCounterHiRes();
        bool waited = false;
        bool timedOut = false;
        for (;;)
        {
            // A token that is present but no longer fresh does not end the wait, since sending it
            // would only bring another 401.
            if (manager.threadMustStop() || ! auth->isSignedIn()
                || (auth->getAccessToken().isNotEmpty() && auth->isAccessTokenFresh()))
                break;
            // Tested before each pause, so a limit of 0 fails at once without pausing.
            if (juce::Time::getMillisecondCounterHiRes() - start >= timing.tokenRestoreWaitMs)
            {
                timedOut = true;
                break;
            }
            manager.waitOnUploadThread (timing.tokenRestorePollMs);
            waited = true;
        }
        if (manager.threadMustStop())
            return Result::Failed;
        if (timedOut)
        {
            error ("Waited " + juce::String (timing.tokenRestoreWaitMs / 1000)
                   + juce::String::fromUTF8 ("s for an access token without one arriving \xe2\x80\x94 failing this upload (retryable)"));
            return Result::Failed;
        }
        // A sign-out during the wait skips this block and falls through to the login request
        // below.
        if (auth->isSignedIn())
        {
            info (juce::String::fromUTF8 ("Access token restored \xe2\x80\x94 resuming upload"));
            // Time spent waiting for the network is not charged as an attempt. If the token was
            // there without any pause, an attempt is charged, which bounds a loop in which the
            // token keeps being missing and then present.
            sameAttempt = waited;
            return std::nullopt;
        }
    }
    error (juce::String::fromUTF8 ("No auth token \xe2\x80\x94 pausing uploads, requesting login"));
    auto parked = Result::Failed;
    // True means the upload ends with the outcome in `parked`; false means it was released and may
    // try again.
    if (manager.parkForAuthAndAwaitRelease (true, parked))
        return parked;
    return std::nullopt;
}

// One round: get a token, query the offset, judge the answer, then hand the remainder to transfer.
// The offset is asked anew each time, so bytes that arrived during a broken attempt are not sent
// twice.
Upload::Step Upload::attemptOnce()
{
    if (manager.threadMustStop())
    {
        result = Result::Failed;
        return Step::finished;
    }
    // The token fetched by prepare serves the first attempt only; the exchange empties it, and
    // later attempts ask the manager again.
    const auto token = prefetchedToken.isNotEmpty() ? std::exchange (prefetchedToken, {}) : manager.getValidAuthToken (false);
    if (token.isEmpty() && diagnostic != nullptr)
        return noSession (0);
    if (token.isEmpty())
    {
        bool sameAttempt = false;
        if (const auto ended = noToken (sameAttempt))
        {
            result = *ended;
            return Step::finished;
        }
        return sameAttempt ? Step::again : Step::next;
    }
    info ("Uploading " + fileName + " as " + fileKey + " (attempt " + attemptText() + ")");

    // Offsets count compressed bytes, so the limit is the compressed size, not that of the file on
    // disk.
    const auto total = static_cast<juce::int64> (compressed.getSize());
    const auto answer = NetworkHelper::getWithAuth (address + "/offset", token, ResumableFileUploader::offsetTimeoutMs, logger,
                                                    &manager.getCancelToken(), NetworkHelper::ClientHeader::omit);
    const auto status = answer.statusCode;
    if (status == 401 && diagnostic != nullptr)
        return noSession (401);
    if (status == 401)
    {
        info (juce::String::fromUTF8 ("Server returned 401 on offset query \xe2\x80\x94 pausing uploads"));
        // When the park ends the upload it has filled `result` itself. A release goes to the next
        // attempt, which fetches a token again.
        if (manager.parkForAuthAndAwaitRelease (false, result))
            return Step::finished;
        return Step::next;
    }
    if (! isSuccess (status))
    {
        // A stop can be what ended the request, so it is handled before the answer is logged or
        // noted as a server error.
        if (manager.threadMustStop())
        {
            result = Result::Failed;
            return Step::finished;
        }
        error ("Failed to query offset: HTTP " + juce::String (status));
        noteAnswer (status, UploadManager::serverErrorCode (answer.body));
        // Must precede the general 4xx test, which would turn a busy server into a permanent
        // refusal. No retry happens here; the caller gets ServerBusy.
        if (status == 429)
        {
            keepBusyBody (answer.body);
            result = Result::ServerBusy;
            return Step::finished;
        }
        // Also ahead of the 4xx test: the measurement can be reopened and the upload continued,
        // whereas other client errors are final.
        if (UploadManager::isReopenRequired (status, answer.body))
        {
            if (diagnostic != nullptr)
                return reopenRefused();
            if (const auto ended = reopen())
            {
                result = *ended;
                return Step::finished;
            }
            return Step::next;
        }
        // A 404 ends the upload as Rejected; a 503, or no usable status at all, goes on to the
        // back-off below.
        if (status >= 400 && status < 500)
        {
            result = Result::Rejected;
            return Step::finished;
        }
        if (attempt < ResumableFileUploader::maxAttempts)
            info ("Retrying in 3s...");
        backOffBeforeRetry (answer.headers);
        return Step::next;
    }

    // A body that is no valid JSON gives void here and is read as offset 0, so the file is sent
    // from its start.
    const auto state = parseStrictJsonOrVoid (answer.body);
    if (state.isObject() && static_cast<bool> (state.getProperty ("complete", false)))
    {
        info ("File already uploaded: " + fileKey);
        result = Result::Success;
        return Step::finished;
    }
    // Narrowed only when it is a finite number within 0..total; anything else is an
    // offset the service should not have sent.
    const auto offsetValue = state.isObject() ? state.getProperty ("offset", 0) : juce::var (0);
    // An offset of another type, such as the text "12", becomes NaN and fails the finite test
    // below. A missing offset has already defaulted to 0.
    const double offset = offsetValue.isInt() || offsetValue.isInt64() || offsetValue.isDouble()
                              ? static_cast<double> (offsetValue)
                              : std::nan ("");
    if (! std::isfinite (offset) || offset < 0.0 || offset > static_cast<double> (total))
    {
        error ("Invalid offset from server: " + offsetValue.toString() + " (total: " + juce::String (total) + ")");
        backOffBeforeRetry (answer.headers);
        return Step::next;
    }
    const auto held = static_cast<juce::int64> (offset);
    // Clears what an earlier attempt noted, so that a diagnostic outcome does not report an error
    // that has since been overcome.
    noteAnswer (0, {});
    // A diagnostic upload does not delete anything on the server; it flags the stale partial and
    // gives up this capture.
    if (held == total && diagnostic != nullptr)
    {
        info ("Diag: server holds a stale partial for " + fileKey
              + juce::String::fromUTF8 (" \xe2\x80\x94 dropping this capture"));
        diagnostic->stalePartial = true;
        result = Result::Rejected;
        return Step::finished;
    }
    // With 1000 of 1000 bytes held but the file not complete, no byte is left to send and a PUT
    // could not help. Removing the server's copy lets the next attempt start from 0.
    if (held == total)
    {
        info (juce::String::fromUTF8 ("Server has all bytes but file incomplete \xe2\x80\x94 clearing stale partial"));
        manager.removeServerFileForMeasurement (task.measurementId, fileKey);
        pauseBeforeRetry (timing.stalePartialWaitMs);
        return Step::next;
    }
    if (held > 0)
        info ("Resuming from offset " + juce::String (held) + "/" + juce::String (total));
    return transfer (token, held);
}

// Sends the bytes from `offset` to the end in one PUT. The caller guarantees 0 <= offset < total,
// so the pointer arithmetic stays inside the buffer and the body is not empty.
Upload::Step Upload::transfer (const juce::String& token, juce::int64 offset)
{
    const auto total = static_cast<juce::int64> (compressed.getSize());
    HttpExchange::Request request;
    request.method = "PUT";
    request.url = address;
    request.body = juce::MemoryBlock (static_cast<const char*> (compressed.getData()) + offset,
                                      static_cast<size_t> (total - offset));
    // Length and hash describe the whole compressed file, not this body. With total 1000 and
    // offset 400, the body has 600 bytes, the offset header says 400 and the length header 1000.
    request.headerLines = { "Content-Type: application/gzip", "Authorization: Bearer " + token,
                            "X-Upload-Offset: " + juce::String (offset), "X-Upload-Length: " + juce::String (total),
                            "X-Content-SHA256: " + sha256Hex };
    request.timeoutMs = timing.transferTimeoutMs;
    request.maxBodyBytes = NetworkHelper::maxTextBodyBytes;
    HttpExchange exchange (&manager.getCancelToken(), logger);
    const auto answer = exchange.perform (request);

    const auto retryLine = [this, &answer] {
        if (attempt < ResumableFileUploader::maxAttempts)
            info ("Retrying in 3s... (attempt " + attemptText() + ")");
        backOffBeforeRetry (answer.headers);
    };
    // Without a complete exchange the status cannot be judged. Some bytes may still have arrived,
    // which the next offset query finds out.
    if (answer.outcome != HttpExchange::Outcome::complete)
    {
        if (manager.threadMustStop())
        {
            result = Result::Failed;
            return Step::finished;
        }
        error ("Failed to create upload stream");
        noteAnswer (0, {});
        retryLine();
        return Step::next;
    }
    const auto status = answer.status;
    const auto body = answer.body.toString();
    // A 409 has three meanings here, tested from the specific to the general: measurement to be
    // reopened, calibration lock held, and otherwise an offset that no longer matches. Moving the
    // general test up would hide the other two.
    if (status == 409 && UploadManager::isReopenRequired (409, body))
    {
        if (diagnostic != nullptr)
            return reopenRefused();
        if (const auto ended = reopen())
        {
            result = *ended;
            return Step::finished;
        }
        return Step::next;
    }
    if (status == 409 && responseIsCalibLockHeld (409, body))
    {
        info (juce::String::fromUTF8 ("PUT got 409 calib_lock_held \xe2\x80\x94 calibration in progress; surfacing as permanent failure (no auto-retry)."));
        keepBusyBody (body);
        noteAnswer (409, "calib_lock_held");
        result = Result::ServerBusy;
        return Step::finished;
    }
    // Goes on without a pause, because the remedy is the fresh offset query that opens the next
    // attempt. It still uses up an attempt.
    if (status == 409)
    {
        info ("Offset mismatch (409), re-querying...");
        return Step::next;
    }
    if (status == 401 && diagnostic != nullptr)
        return noSession (401);
    if (status == 401)
    {
        info (juce::String::fromUTF8 ("Server returned 401 on PUT \xe2\x80\x94 pausing uploads"));
        if (manager.parkForAuthAndAwaitRelease (false, result))
            return Step::finished;
        return Step::next;
    }
    if (! isSuccess (status))
    {
        error ("Upload failed HTTP " + juce::String (status) + ": " + capped (body));
        noteAnswer (status, UploadManager::serverErrorCode (body));
        // As in the offset query, 429 has to be caught before the 4xx range, or it would end as
        // Rejected.
        if (status == 429)
        {
            keepBusyBody (body);
            result = Result::ServerBusy;
            return Step::finished;
        }
        if (status >= 400 && status < 500)
        {
            error ("Permanent error " + juce::String (status) + ", not retrying");
            result = Result::Rejected;
            return Step::finished;
        }
        // What remains here is neither a success nor a 4xx, such as a 500 or 503, and is worth
        // another try.
        retryLine();
        return Step::next;
    }
    // A 2xx status alone is not the end: only "complete" set to true counts as uploaded. An
    // unreadable body is treated as a partial acceptance.
    const auto state = parseStrictJsonOrVoid (body);
    if (state.isObject() && static_cast<bool> (state.getProperty ("complete", false)))
    {
        info ("Upload complete: " + fileKey);
        result = Result::Success;
        return Step::finished;
    }
    // Continues without a pause at the offset the server then reports. This too counts as an
    // attempt, so a server that keeps taking only parts cannot hold the loop open.
    info ("Partial upload accepted, continuing...");
    return Step::next;
}
} // namespace

// Blocks the calling thread until the outcome is known, including pauses and waits for a login.
// The compressed data is freed on return.
UploadManager::UploadResult ResumableFileUploader::uploadFile (UploadManager& manager, const UploadManager::UploadTask& task,
                                                              UploadManager::DiagUploadOutcome* diagnostic)
{
    return Upload (manager, task, diagnostic).run();
}

// The service's own wait wins over the computed one. Otherwise the base wait doubles per attempt
// and is spread by `jitter`, a value from 0 to 1 passed in by the caller, so equal arguments give
// equal results.
int ResumableFileUploader::retryWaitFor (int baseMs, int attempt, const juce::String& retryAfter, double jitter)
{
    const auto seconds = retryAfter.trim();
    // Only plain digits count, so the date form of Retry-After falls through to the back-off. Nine
    // digits at most keep the product with 1000 well inside 64 bits, and the cap then makes it fit
    // an int. "0" means no wait.
    if (seconds.isNotEmpty() && seconds.length() <= 9 && seconds.containsOnly ("0123456789"))
        return (int) std::min<juce::int64> (seconds.getLargeIntValue() * 1000, maxRetryAfterMs);

    // Attempt 1 gives no doubling and attempt 5 or later gives four, a factor of 16 at most.
    const auto doublings = juce::jlimit (0, 4, attempt - 1);
    const double backedOff = (double) std::max (0, baseMs) * (double) (1 << doublings);
    // The factor runs from 0.75 to 1.25. With a base of 3000 ms and attempt 3, the wait is 3000 *
    // 4 = 12000 ms, spread between 9000 and 15000 ms.
    return (int) std::lround (backedOff * (0.75 + 0.5 * juce::jlimit (0.0, 1.0, jitter)));
}

juce::String ResumableFileUploader::fileAddress (const juce::String& baseUrl, const juce::String& measurementId,
                                                 const juce::String& fileKey)
{
    // The parts are joined without escaping, so callers must have checked the id and the key
    // beforehand, as prepare does.
    return baseUrl + measurementsPath() + measurementId + "/files/" + fileKey;
}
} // namespace RezovErizo::Wizard
