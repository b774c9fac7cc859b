#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace RezovErizo::Wizard
{
class CurlTransfer;
class WizardDebugLogger;

/** The one HTTP client of every program: each operation performs one blocking
    exchange with the maker's service over libcurl (curl_transfer.h) and returns a
    plain Response; transport failures are reported in it, never thrown.

    Around the exchanges it adds the retry policy for transient failures
    (executeWithRetry), cooperative cancellation (CancelToken, which aborts the
    connection in flight), the offline capture refusal, and log lines with secrets
    and query strings left out. It follows redirects itself: at most five, never
    from https to http, never to plain http on a host that is not loopback, and
    without the Authorization header once a redirect leaves the origin of the
    request. Every request carries the "X-Velko-Client" header of this program
    (client_identity.h) unless the caller sets one or asks for none (ClientHeader::omit).

    Bounds: the time-out of a text request bounds its whole exchange (connect,
    headers and body, redirects included); a text body larger than maxTextBodyBytes
    fails the exchange. A download (getBinaryWithAuth) keeps at most its caller's
    bound (maxDownloadBytes unless told less); its time-out bounds the wait for the
    answer's headers, and after them the body must
    keep arriving at CurlTransfer::minimumBodyBytesPerSecond over every time-out
    period. A single-attempt download (downloadOnce) is bounded by its caller's limit. Header names and values are never altered: one that holds a line break
    or another control character refuses the request before anything is sent.

    Threads: every request operation blocks its thread (retry pauses included) and
    belongs on a worker thread. The operations share no state; a CancelToken may be
    cancelled from any thread. */
class NetworkHelper
{
public:
    /** What kept a request from getting a whole answer. */
    enum class Failure
    {
        none,      // an answer arrived whole (or a status-0 result that says no more)
        notSent,      // offline capture mode, a refused address or a refused header line
        cancelled,    // the cancel token
        notConnected, // no connection could be made: nothing of the request was sent
        noAnswer,     // connected, but the connection closed before the answer's headers
        timedOut,     // connected, but no answer headers within the time-out
        cutShort,  // the answer's headers arrived, its body broke off or missed the time-out
        tooLarge,  // the body is larger than maxTextBodyBytes (a download: its limit)
        notText,   // a text answer whose body is not UTF-8
        tlsFailure // the server's certificate was refused
    };

    /** The result of one request. statusCode 0 means no usable answer (no
        connection, cancelled, suppressed, refused, or an incomplete or oversized
        body); error then says why, failure says what, and error is empty whenever a
        whole HTTP answer arrived. */
    struct Response
    {
        int statusCode = 0;
        juce::String body;
        juce::MemoryBlock data;         // getBinaryWithAuth and downloadOnce only
        juce::String error;
        juce::StringPairArray headers;  // case-insensitive; get, getOnce, getWithAuth and the binary requests
        Failure failure = Failure::none;
        bool reachedServer = false;     // a connection was made: the service may have received the request
        bool bodySent = false;          // some byte of the request's body was sent
        bool tooSlow = false;           // a body cut short because it came slower than the
                                        // low-speed rule allows (downloads and HEAD requests)
        bool stalled = false;           // a body cut short because it stopped arriving (the
                                        // low-speed rule ended it; no byte came at the end)
        bool fromOtherOrigin = false;   // the answer came from another origin than the
                                        // request's, after a redirect
    };

    /** Shared by a request's owner and the running request; the owner cancels it once
        and for good, and it must outlive every request given it. */
    struct CancelToken
    {
        std::atomic<bool> cancelled { false };
        std::mutex mutex;                             // guards activeStream and activeTransfer
        juce::WebInputStream* activeStream = nullptr; // not owned; a makeWebInputStream stream
        CurlTransfer* activeTransfer = nullptr;       // not owned; the exchange in flight

        /** Sets the flag, then aborts the stream or exchange in flight, if any. */
        void cancel();
        /** Registers the stream of the request in flight; cancels it at once when the
            token is already cancelled. */
        void attachStream (juce::WebInputStream* stream);
        void detachStream();
        /** The same for an exchange of this module. */
        void attachTransfer (CurlTransfer* transfer);
        void detachTransfer();
        bool isCancelled() const noexcept { return cancelled.load(); }
    };

    static constexpr const char* offlineError = "Offline capture mode: request not sent";
    static constexpr const char* cancelledError = "Request cancelled";
    static constexpr const char* connectError = "Failed to connect to server";
    static constexpr const char* closedWithoutAnswerError = "The server closed the connection without answering";
    static constexpr const char* noAnswerWithinPrefix = "No answer within "; // + the time-out, as "N s"
    static constexpr const char* insecureAddressError =
        "Address refused: plain http is allowed only for loopback hosts";
    static constexpr const char* refusedPrefix = "Request refused: ";
    static constexpr const char* tlsFailurePrefix = "TLS failure: ";

    static constexpr int maxAttempts = 3;
    static constexpr int firstRetryDelayMs = 2000;
    static constexpr int retrySliceMs = 100;
    static constexpr int maxRedirects = 5;
    static constexpr int logBodyChars = 512;
    static constexpr int defaultTimeoutMs = 60000; // what a time-out of 0 stands for
    static constexpr int streamTimeoutMs = 60000;  // makeWebInputStream
    static constexpr std::size_t maxTextBodyBytes = 4194304; // 4 MiB
    /** What getBinaryWithAuth keeps at most unless its caller says less: a measurement's
        recordings or a calibration archive fit well within it. */
    static constexpr std::size_t maxDownloadBytes = 268435456; // 256 MiB

    /** One POST without bearer token and without retry (the sign-in requests). The
        time-out is always applied; neither the body nor the answer is logged. */
    static Response postJSON (const juce::String& url, const juce::String& jsonBody, int timeoutMs,
                              WizardDebugLogger* logger, CancelToken* cancelToken);

    /** Whether a request adds this program's "X-Velko-Client" header; the upload
        manager's requests go without it. */
    enum class ClientHeader
    {
        send,
        omit,
    };

    static Response postJSONWithAuth (const juce::String& url, const juce::String& jsonBody,
                                      const juce::String& accessToken, int timeoutMs,
                                      WizardDebugLogger* logger, CancelToken* cancelToken,
                                      ClientHeader clientHeader = ClientHeader::send);

    static Response patchJSONWithAuth (const juce::String& url, const juce::String& jsonBody,
                                       const juce::String& accessToken, int timeoutMs,
                                       WizardDebugLogger* logger, CancelToken* cancelToken,
                                       ClientHeader clientHeader = ClientHeader::send);

    /** A GET with the given headers, in order, through executeWithRetry. */
    static Response get (const juce::String& url, const juce::StringPairArray& headers, int timeoutMs,
                         WizardDebugLogger* logger, CancelToken* cancelToken,
                         ClientHeader clientHeader = ClientHeader::send);

    /** Like get, in a single attempt. */
    static Response getOnce (const juce::String& url, const juce::StringPairArray& headers, int timeoutMs,
                             WizardDebugLogger* logger, CancelToken* cancelToken);

    static Response getWithAuth (const juce::String& url, const juce::String& accessToken, int timeoutMs,
                                 WizardDebugLogger* logger, CancelToken* cancelToken,
                                 ClientHeader clientHeader = ClientHeader::send);

    /** A download into Response::data. A body shorter than announced gives status 0
        and "Incomplete download (R/T bytes)", so it is tried again. A body announced
        as, or grown to, more than maxBodyBytes stops the transfer at once with
        Failure::tooLarge and "Download too large: more than N bytes (HTTP S)". progress (may be
        empty) is called on the requesting thread with (bytes so far, total), total
        -1 when the length is not announced. extraHeaders are header lines as the
        caller wrote them. */
    static Response getBinaryWithAuth (const juce::String& url, const juce::String& accessToken, int timeoutMs,
                                       WizardDebugLogger* logger,
                                       std::function<void (long long, long long)> progress,
                                       const juce::String& extraHeaders,
                                       std::size_t maxBodyBytes = maxDownloadBytes);

    /** A download in a single attempt, for callers that run their own attempts: a GET
        with the given header lines ("Name: value"; the client header is added unless
        one is given) whose body goes into Response::data, cancellable through the
        token. The time-out bounds the wait for the answer's headers; the body must then
        keep arriving as for getBinaryWithAuth. A body announced as, or grown to, more
        than maxBodyBytes fails with Failure::tooLarge before more of it is read or
        stored; one cut short gives status 0 and Failure::cutShort. progress (may be
        empty) is called on the requesting thread with (bytes so far, total) as the body
        arrives, total -1 when the length is not announced. */
    static Response downloadOnce (const juce::String& url, const juce::StringArray& headerLines, int timeoutMs,
                                  std::size_t maxBodyBytes, std::function<void (long long, long long)> progress,
                                  WizardDebugLogger* logger, CancelToken* cancelToken);

    /** A HEAD request in a single attempt: the answer's status and headers. */
    static Response headOnce (const juce::String& url, const juce::StringArray& headerLines, int timeoutMs,
                              WizardDebugLogger* logger, CancelToken* cancelToken);

    static Response deleteWithAuth (const juce::String& url, const juce::String& accessToken, int timeoutMs,
                                    WizardDebugLogger* logger, ClientHeader clientHeader = ClientHeader::send);

    /** Like deleteWithAuth, in a single attempt that the token cancels (a delete its
        caller sends exactly once). */
    static Response deleteOnce (const juce::String& url, const juce::String& accessToken, int timeoutMs,
                                WizardDebugLogger* logger, CancelToken* cancelToken);

    /** Runs attempt at most three times while it gets a transient result, pausing
        2000 ms and then 4000 ms in 100 ms slices (a cancel ends the pause and
        returns the last result).

        For an idempotent method (GET, HEAD, PUT, DELETE, OPTIONS) transient are 502,
        503 and 504, no connection, no answer (also within the time-out) and an answer
        cut short. A POST or PATCH is sent again only when the result proves the
        service did not act on it: no connection could be made (nothing was sent), or
        a 429 or 503 with Retry-After arrived before any byte of the body was sent.
        One that reached the service and got no answer, or a 502/503/504, may have
        been applied, and sending it again could repeat what it did. Refusals,
        cancels, oversized bodies and certificate failures are returned at once. */
    static Response executeWithRetry (const juce::String& method, std::function<Response()> attempt,
                                      WizardDebugLogger* logger, CancelToken* cancelToken);

    /** GET, HEAD, PUT, DELETE and OPTIONS. */
    static bool isIdempotent (const juce::String& method);

    /** The answer of every request while offline capture mode is on. */
    static Response suppressForOfflineCapture (const juce::String& url, WizardDebugLogger* logger);

    /** Hides the secrets of a text bound for a log. In JSON (as the strict reader
        reads it, escapes decoded) every string or number value of a credential member
        ("access_token", "refresh_token", "id_token", "code", "device_code",
        "Authorization", "token", "Set-Cookie", "Cookie", "x-api-key", any name holding
        "secret", "password" or "api_key", ... in any case) and every string or number
        inside one becomes "<redacted>", as do the values of "recipe_key" and the ct, iv,
        key and mac values inside a "recipe_keys" (or "recipe_key") object or array; text
        past the first point that is not JSON is withheld, all of it when that is inside
        the first member of text that opens an object or array. In text that is not JSON
        at all (its escapes decoded first), the value after such a name and "=" or ":"
        (a "Bearer " word skipped) becomes <redacted>; after a header name
        ("Authorization", "Cookie", "Set-Cookie", "x-api-key") and ":" the rest of its
        line does. */
    static juce::String redactForLog (const juce::String& text);

    /** redactForLog, then cut to maxChars characters followed by "... [truncated]". */
    static juce::String truncateForLog (const juce::String& text, int maxChars);

    /** Sleeps one slice of a pause between attempts, through the replaceable pause
        function (callers that run their own attempts pause through it too). */
    static void pauseFor (int milliseconds);

    /** Replaces how the retry pause sleeps one slice (tests count slices instead of
        waiting); an empty function restores juce::Thread::sleep. */
    static void setRetryPauseFunction (std::function<void (int milliseconds)> pause);
};

/** A stream over url that sends its POST data or parameters as the body, with
    extraHeaders, the client header, a 60000 ms time-out and no redirects followed
    (the caller connects it and cannot apply the redirect rules hop by hop). */
std::unique_ptr<juce::WebInputStream> makeWebInputStream (const juce::URL& url, const juce::String& extraHeaders);

/** True when reply is the service's own error envelope for expectedStatus: an
    object whose integer "status_code" equals it and whose "error" is a non-empty
    text or any other non-void value. */
bool parseStatusReply (const juce::var& reply, int expectedStatus);
} // namespace RezovErizo::Wizard
