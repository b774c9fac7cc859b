/*
 * Turns a URL, headers and a body into HTTP exchanges and reports a Response, which holds either a
 * status with its content or a failure kind with a text. Requests share one path:
 * refusalBeforeSending may stop them, a request struct is filled in, and sendText or sendBinary
 * runs it, directly for single attempts and through executeWithRetry for the others. A CancelToken
 * reaches the running transfer from another thread through a pointer guarded by a mutex. The later
 * part hides credentials in text bound for the log, and truncateForLog applies it before cutting.
 */
#include "common/network/network_helper.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/http_exchange.h"
#include "common/network/offline_capture_mode.h"
#include "common/network/service_address.h"
#include "common/text/hex_digit.h"
#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
// Members whose string values are credentials; their values never reach a log.
const char* const secretMembers[] = { "access_token", "refresh_token", "id_token", "device_code",
                                      "token", "accessToken", "refreshToken" };

//==============================================================================
struct PauseFunction
{
    // Guards pause, which one thread may replace while another is waiting between attempts.
    std::mutex mutex;
    std::function<void (int)> pause;
};

PauseFunction& pauseFunction()
{
    // A function-local static is built on first use, and only once even with several threads, so
    // it exists for whichever call comes first.
    static PauseFunction instance;
    return instance;
}

void pauseSlice (int milliseconds)
{
    std::function<void (int)> pause;
    {
        // The function is copied under the lock and called outside it. A long pause therefore does
        // not block setRetryPauseFunction, and a pause function that replaces itself does not
        // deadlock.
        std::lock_guard<std::mutex> guard (pauseFunction().mutex);
        pause = pauseFunction().pause;
    }

    if (pause)
        pause (milliseconds);
    else
        juce::Thread::sleep (milliseconds);
}

//==============================================================================
void logLine (WizardDebugLogger* logger, int level, const juce::String& text)
{
    // The text is already built when this runs, which is why sendText tests the logger itself
    // before it redacts a whole body.
    if (logger != nullptr)
        logger->log (level, WizardDebugLogger::ui, text);
}

bool isSuccess (int status) noexcept { return status >= 200 && status <= 299; }

//==============================================================================
// JSON-ish scanning over code points, used by the log redaction. Works on any text:
// nothing is assumed to be valid JSON.
using Text = std::u32string;

Text toText (const juce::String& s)
{
    // Holds one element per code point, so an index into the result never lands inside a
    // multi-byte character.
    Text result;
    for (auto p = s.getCharPointer(); ! p.isEmpty();)
        result.push_back (static_cast<char32_t> (p.getAndAdvance()));
    return result;
}

juce::String fromText (const Text& t)
{
    static_assert (sizeof (juce::juce_wchar) == sizeof (char32_t));
    // The JUCE constructor reads up to the zero that c_str() supplies. The cast relies on both
    // character types having the same width, which the assertion above enforces.
    return juce::String (juce::CharPointer_UTF32 (reinterpret_cast<const juce::juce_wchar*> (t.c_str())));
}

// Index of the closing quote of the string that opens at `open`, or npos when unterminated.
size_t stringEnd (const Text& s, size_t open)
{
    // A backslash makes the scan pass over the character after it. In "a\"b", opened at index 0,
    // the backslash stands at 2, the quote at 3 is skipped, and 5 is returned.
    for (size_t i = open + 1; i < s.size(); ++i)
    {
        if (s[i] == U'\\')
            ++i;
        else if (s[i] == U'"')
            return i;
    }
    return Text::npos;
}

size_t skipSpace (const Text& s, size_t i)
{
    while (i < s.size() && (s[i] == U' ' || s[i] == U'\t' || s[i] == U'\r' || s[i] == U'\n'))
        ++i;
    return i;
}

// For a quoted key closing at keyEnd: the index of the opening quote of its string
// value, or npos when the key is not followed by ":" and a string.
size_t stringValueStart (const Text& s, size_t keyEnd)
{
    // For "token" : "x" with keyEnd 6, the colon is found at 8 and the result is 10. A number,
    // null, object or array after the colon gives npos.
    auto colon = skipSpace (s, keyEnd + 1);
    if (colon >= s.size() || s[colon] != U':')
        return Text::npos;
    auto value = skipSpace (s, colon + 1);
    return value < s.size() && s[value] == U'"' ? value : Text::npos;
}

// Includes its quotes, because redactKeysIn replaces a value from its opening quote through its
// closing one.
const Text redactedValue = U"\"<redacted>\"";

// Copies s[from, to) to out, with the string values of the given keys replaced.
void redactKeysIn (const Text& s, size_t from, size_t to, const std::vector<Text>& keys, Text& out)
{
    // At the top of the loop i stands outside any string, so a quote found there opens one. What
    // lies before i has already been written to out, and each pass either moves i forward or
    // returns.
    size_t i = from;
    while (i < to)
    {
        if (s[i] != U'"')
        {
            out.push_back (s[i++]);
            continue;
        }

        const auto end = stringEnd (s, i);
        if (end == Text::npos || end >= to)
        {
            out.append (s, i, to - i);
            return;
        }

        const Text content = s.substr (i + 1, end - i - 1);
        // The match is exact and minds case. A string that equals a key name but is itself a
        // value, as in "type": "token", has no colon and string after it and is copied unchanged.
        if (std::find (keys.begin(), keys.end(), content) != keys.end())
        {
            const auto valueStart = stringValueStart (s, end);
            if (valueStart != Text::npos && valueStart < to)
            {
                const auto valueEnd = stringEnd (s, valueStart);
                if (valueEnd == Text::npos || valueEnd >= to)
                {
                    out.append (s, i, to - i);
                    return;
                }
                // The key, the colon and the blanks are kept as written, so {"token": "abc"}
                // becomes {"token": "<redacted>"}.
                out.append (s, i, valueStart - i);
                out += redactedValue;
                // Goes on after the value's closing quote, so that the value itself is never taken
                // for a key.
                i = valueEnd + 1;
                continue;
            }
        }

        out.append (s, i, end + 1 - i);
        i = end + 1;
    }
}

// The bearer token of the request and every credential member's value become "<redacted>".
juce::String scrubSecretsForLog (const juce::String& text, const juce::String& bearerToken)
{
    // The token is replaced as plain text first, wherever it stands, even outside a JSON member.
    // An empty token is skipped, since it names nothing to look for.
    auto scrubbed = bearerToken.isNotEmpty() ? text.replace (bearerToken, "<redacted>") : text;

    std::vector<Text> keys;
    for (auto* name : secretMembers)
        keys.push_back (toText (name));

    const auto s = toText (scrubbed);
    Text out;
    redactKeysIn (s, 0, s.size(), keys, out);
    return fromText (out);
}

//==============================================================================
juce::String incompleteText (const char* what, long long received, long long total)
{
    // Gives for instance "Incomplete download (1024/4096 bytes)", or "(1024 bytes, length not
    // announced)" when total is 0 or -1.
    return juce::String (what) + " (" + juce::String (received)
           + (total > 0 ? "/" + juce::String (total) + " bytes)" : juce::String (" bytes, length not announced)"));
}

using Outcome = HttpExchange::Outcome;

NetworkHelper::Response failedWith (NetworkHelper::Failure kind, const juce::String& error)
{
    NetworkHelper::Response response;
    response.failure = kind;
    response.error = error;
    return response;
}

// What the retry needs to know of an exchange: whether the service may have the request.
NetworkHelper::Response withDelivery (NetworkHelper::Response response, const HttpExchange::Result& result)
{
    // Overwrites only these three fields, so it can wrap a failure as well as a whole answer.
    // isTransient reads the first two to decide whether a POST or PATCH may go again.
    response.reachedServer = result.connected;
    response.bodySent = result.bodyBytesSent > 0;
    response.fromOtherOrigin = result.fromOtherOrigin;
    return response;
}

// "No answer within 5 s", "... within 2.5 s", "... within 300 ms".
juce::String noAnswerWithinText (int timeoutMs)
{
    const auto ms = timeoutMs > 0 ? timeoutMs : NetworkHelper::defaultTimeoutMs;
    if (ms < 1000)
        return NetworkHelper::noAnswerWithinPrefix + juce::String (ms) + " ms";
    // Rounds to the nearest tenth of a second: 2549 ms gives 25 tenths and "2.5 s", 1960 ms gives
    // 20 and "2 s". A zero tenth is not written.
    const auto tenths = (ms + 50) / 100;
    return NetworkHelper::noAnswerWithinPrefix + juce::String (tenths / 10)
           + (tenths % 10 != 0 ? "." + juce::String (tenths % 10) : juce::String()) + " s";
}

// The Response of an exchange that left no answer to hand over (refused, cancelled,
// unanswered, a refused certificate, an oversized body), with its log line. A body
// cut short is told by the callers, whose texts differ.
NetworkHelper::Response failureWithoutBody (const char* verb, const HttpExchange::Result& result, const juce::String& url,
                                            int timeoutMs, WizardDebugLogger* logger,
                                            const std::function<void (WizardDebugLogger*)>& logFailure)
{
    using Failure = NetworkHelper::Failure;

    // Both callers deal with a body cut short and with a complete answer before or instead of
    // calling this. A complete result would fall into the default case and be told as not
    // connected.
    switch (result.outcome)
    {
        case Outcome::refused:
            logLine (logger, WizardDebugLogger::error,
                     juce::String ("NetworkHelper: ") + verb + " not sent: " + result.reason);
            return failedWith (Failure::notSent, NetworkHelper::refusedPrefix + result.reason);

        case Outcome::tlsFailure:
            logLine (logger, WizardDebugLogger::error,
                     juce::String ("NetworkHelper: ") + verb + " TLS failure (" + result.reason + "): " + addressForLog (url));
            return failedWith (Failure::tlsFailure, NetworkHelper::tlsFailurePrefix + result.reason);

        case Outcome::tooLarge:
            logLine (logger, WizardDebugLogger::error,
                     juce::String ("NetworkHelper: ") + verb + " response larger than "
                         + juce::String (static_cast<juce::int64> (NetworkHelper::maxTextBodyBytes)) + " bytes (HTTP "
                         + juce::String (result.status) + ") - not read");
            return failedWith (Failure::tooLarge, "Answer too large: more than "
                                                      + juce::String (static_cast<juce::int64> (NetworkHelper::maxTextBodyBytes))
                                                      + " bytes (HTTP " + juce::String (result.status) + ")");

        // A cancel is the caller's own doing, so it leaves no log line.
        case Outcome::cancelled:
            return failedWith (Failure::cancelled, NetworkHelper::cancelledError);

        // Only a time-out before the headers were whole gets here. A later one has a status, and
        // isCutShort claims it first.
        case Outcome::timedOut:
            // sendBinary passes an empty function, and calling an empty std::function throws, so
            // it is tested together with the logger.
            if (logger != nullptr && logFailure)
                logFailure (logger);
            return failedWith (Failure::timedOut, noAnswerWithinText (timeoutMs));

        case Outcome::noAnswer:
            if (logger != nullptr && logFailure)
                logFailure (logger);
            return failedWith (Failure::noAnswer, NetworkHelper::closedWithoutAnswerError);

        case Outcome::notConnected:
        default:
            if (logger != nullptr && logFailure)
                logFailure (logger);
            return failedWith (Failure::notConnected, NetworkHelper::connectError);
    }
}

// A body that broke off, or missed the time-out, after the answer's headers arrived.
bool isCutShort (const HttpExchange::Result& result)
{
    // A status above 0 proves that the headers were whole. A time-out with status 0 is left to
    // failureWithoutBody as an unanswered request.
    return result.status > 0 && (result.outcome == Outcome::cutShort || result.outcome == Outcome::timedOut);
}

// What happened to an answer cut short, for the caller: the byte counts, the
// time-out that stopped it, and for a POST or PATCH that it was not sent again.
juce::String cutShortText (const char* what, const HttpExchange::Request& request, const HttpExchange::Result& result)
{
    auto text = incompleteText (what, result.received, result.announcedLength);
    const auto& method = request.method;

    if (result.outcome == Outcome::timedOut)
    {
        // When the deadline covers the whole exchange, the limit in milliseconds explains the end.
        // Otherwise the body ended by the pace rule, and the transfer's own reason tells more.
        if (request.scope == CurlTransfer::DeadlineScope::wholeExchange)
            text << " - not whole within "
                 << juce::String (request.timeoutMs > 0 ? request.timeoutMs : NetworkHelper::defaultTimeoutMs) << " ms";
        else
            text << " - " << result.reason;
    }
    // The claim holds because isTransient lets a POST or PATCH follow a failure only when no
    // connection was made. An idempotent request gets no such remark, since it may be repeated.
    if (! NetworkHelper::isIdempotent (method))
        text << " - the service answered HTTP " << juce::String (result.status)
             << " and received the request, so it was not sent again";
    return text;
}

// Joins an exchange request with what sendText needs for its log lines. The retry lambdas capture
// it by reference, so it must stay alive and unchanged until executeWithRetry returns.
struct TextRequest
{
    // Only the pointer is kept, here and in the lambda of failedToOpen, so the text must outlive
    // the request. The callers pass string literals.
    const char* verb;          // for log lines
    HttpExchange::Request request;
    bool keepHeaders = false;
    bool logAnswers = true;    // false for the sign-in requests
    juce::String bearerToken;  // scrubbed from logged bodies
    std::function<void (WizardDebugLogger*)> logFailure;
};

// One text exchange: status, body (and headers) of a whole answer, or status 0 with
// the failure.
NetworkHelper::Response sendText (const TextRequest& text, WizardDebugLogger* logger,
                                  NetworkHelper::CancelToken* token)
{
    NetworkHelper::Response response;
    HttpExchange exchange (token, logger);
    const auto result = exchange.perform (text.request);
    // Gives the success path its delivery facts. The failure paths below build a new Response and
    // therefore go through withDelivery again.
    response = withDelivery (std::move (response), result);

    // Must come before the general outcome test: a body that timed out is not complete either, and
    // would be reported there as no answer at all.
    if (isCutShort (result))
    {
        const bool resent = NetworkHelper::isIdempotent (text.request.method);
        logLine (logger, WizardDebugLogger::warning,
                 juce::String ("NetworkHelper: ") + text.verb + " response truncated - received "
                     + juce::String (result.received) + " of "
                     + (result.announcedLength > 0 ? juce::String (result.announcedLength)
                                                   : juce::String ("an unannounced number of"))
                     + " bytes (HTTP " + juce::String (result.status) + ")"
                     + (result.outcome == Outcome::timedOut ? " at the time-out" : "")
                     + (resent ? " - treating as transient" : " - not sent again"));
        return withDelivery (failedWith (NetworkHelper::Failure::cutShort,
                                         cutShortText ("Incomplete response", text.request, result)),
                             result);
    }

    if (result.outcome != Outcome::complete)
        return withDelivery (failureWithoutBody (text.verb, result, text.request.url, text.request.timeoutMs, logger,
                                                 text.logFailure),
                             result);

    // JUCE's decoder trusts its input: the answer becomes text only once it is checked.
    const auto& bytes = result.body;
    // An answer that is not UTF-8 becomes a failure even when the service said 200. Its HTTP
    // status then survives only in the texts, and isTransient does not repeat the request.
    if (const auto decoded = decodeStrictUtf8 (bytes.getData(), bytes.getSize(), response.body); decoded.failed())
    {
        logLine (logger, WizardDebugLogger::error,
                 juce::String ("NetworkHelper: ") + text.verb + " answer (HTTP " + juce::String (result.status)
                     + ") is not text: " + decoded.getErrorMessage());
        return withDelivery (failedWith (NetworkHelper::Failure::notText,
                                         "The service's answer is not valid text (HTTP " + juce::String (result.status)
                                             + ")"),
                             result);
    }
    response.statusCode = result.status;

    if (text.keepHeaders)
        response.headers = result.headers;

    // The bearer token is taken out by its value first, because redactForLog goes by names and
    // would not recognise a token quoted in a plain message. The cut to logBodyChars comes last.
    if (! isSuccess (response.statusCode) && text.logAnswers && logger != nullptr)
        logLine (logger, WizardDebugLogger::warning,
                 juce::String ("NetworkHelper: ") + text.verb + " response body: "
                     + NetworkHelper::truncateForLog (scrubSecretsForLog (response.body, text.bearerToken),
                                                      NetworkHelper::logBodyChars));

    return response;
}

juce::MemoryBlock utf8Bytes (const juce::String& text)
{
    // The byte count leaves out the terminating zero, so it is not sent. An empty text gives an
    // empty block, which means a request without a body.
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

NetworkHelper::Response refuseInsecureAddress (const juce::String& url, WizardDebugLogger* logger)
{
    logLine (logger, WizardDebugLogger::error, "NetworkHelper: refused insecure address: " + addressForLog (url));
    return failedWith (NetworkHelper::Failure::notSent, NetworkHelper::insecureAddressError);
}

// Every request starts here: nothing leaves in offline capture mode, for an address
// that is not the service's, or once the caller has cancelled.
std::optional<NetworkHelper::Response> refusalBeforeSending (const juce::String& url, WizardDebugLogger* logger,
                                                             NetworkHelper::CancelToken* cancelToken)
{
    // The first match decides the failure, so in capture mode even a cancelled request reports
    // offlineError. An empty optional means that the request may go out.
    if (offlineCaptureMode.load())
        return NetworkHelper::suppressForOfflineCapture (url, logger);
    if (cancelToken != nullptr && cancelToken->isCancelled())
        return failedWith (NetworkHelper::Failure::cancelled, NetworkHelper::cancelledError);
    if (! isPermittedServiceAddress (url))
        return refuseInsecureAddress (url, logger);
    return std::nullopt;
}

std::function<void (WizardDebugLogger*)> failedToOpen (const char* verb, const juce::String& url)
{
    // Captures by value because the lambda outlives this call: it runs later, when
    // failureWithoutBody finds that the exchange brought no answer.
    return [verb, url] (WizardDebugLogger* logger) {
        logLine (logger, WizardDebugLogger::error,
                 juce::String ("NetworkHelper: ") + verb + " failed to open stream: " + addressForLog (url));
    };
}

std::function<void (WizardDebugLogger*)> failedToCreate (const juce::String& firstLine, const juce::String& url)
{
    return [firstLine, url] (WizardDebugLogger* logger) {
        logLine (logger, WizardDebugLogger::error, firstLine);
        logLine (logger, WizardDebugLogger::error, "NetworkHelper: URL: " + addressForLog (url));
    };
}

juce::String bearerLine (const juce::String& accessToken)
{
    // The token is not examined here. If it holds a line break, headerLineProblem refuses the
    // whole request before anything is sent.
    return "Authorization: Bearer " + accessToken;
}

juce::StringArray requestHeaderLines (juce::StringArray lines, NetworkHelper::ClientHeader clientHeader)
{
    return clientHeader == NetworkHelper::ClientHeader::send ? HttpExchange::withClientHeader (std::move (lines)) : lines;
}

TextRequest textRequest (const char* verb, const juce::String& url, int timeoutMs)
{
    // The verb serves both as the log word and as the HTTP method. The scope keeps its default,
    // wholeExchange, so for text requests the time-out covers the body as well.
    TextRequest text;
    text.verb = verb;
    text.request.method = verb;
    text.request.url = url;
    text.request.timeoutMs = timeoutMs;
    text.request.maxBodyBytes = NetworkHelper::maxTextBodyBytes;
    return text;
}

NetworkHelper::Response sendJsonWithAuth (const char* verb, const juce::String& url, const juce::String& jsonBody,
                                          const juce::String& accessToken, int timeoutMs, WizardDebugLogger* logger,
                                          NetworkHelper::CancelToken* cancelToken,
                                          NetworkHelper::ClientHeader clientHeader = NetworkHelper::ClientHeader::send)
{
    if (auto refused = refusalBeforeSending (url, logger, cancelToken))
        return *refused;

    auto text = textRequest (verb, url, timeoutMs);
    text.request.body = utf8Bytes (jsonBody);
    text.request.headerLines = requestHeaderLines ({ "Content-Type: application/json", bearerLine (accessToken) }, clientHeader);
    text.bearerToken = accessToken;
    text.logFailure = failedToOpen (verb, url);

    // Capturing the local request by reference is sound because executeWithRetry makes its
    // attempts on this thread, before it returns. For POST and PATCH, a failure allows another
    // attempt only if no connection came about.
    return NetworkHelper::executeWithRetry (
        verb, [&text, logger, cancelToken] { return sendText (text, logger, cancelToken); }, logger, cancelToken);
}

TextRequest getRequest (const juce::String& url, const juce::StringPairArray& headers, int timeoutMs,
                        NetworkHelper::ClientHeader clientHeader = NetworkHelper::ClientHeader::send)
{
    auto text = textRequest ("GET", url, timeoutMs);
    text.keepHeaders = true;

    juce::StringArray lines;
    // The two arrays run in parallel, so index i pairs a name with its value.
    for (int i = 0; i < headers.size(); ++i)
        lines.add (headers.getAllKeys()[i] + ": " + headers.getAllValues()[i]);
    text.request.headerLines = requestHeaderLines (lines, clientHeader);

    // The bearer token of getWithAuth stays out of logged bodies too.
    const auto authorization = headers["Authorization"];
    // 7 is the length of "Bearer ", so "Bearer abc" yields "abc". Without such a header
    // bearerToken stays empty, and logged bodies are redacted by member names alone.
    if (authorization.startsWithIgnoreCase ("Bearer "))
        text.bearerToken = authorization.substring (7).trim();

    text.logFailure = failedToCreate ("NetworkHelper: Failed to create input stream for GET request", url);
    return text;
}

TextRequest deleteRequest (const juce::String& url, const juce::String& accessToken, int timeoutMs,
                           NetworkHelper::ClientHeader clientHeader = NetworkHelper::ClientHeader::send)
{
    auto text = textRequest ("DELETE", url, timeoutMs);
    text.request.headerLines = requestHeaderLines ({ bearerLine (accessToken) }, clientHeader);
    text.bearerToken = accessToken;
    text.logFailure = failedToOpen ("DELETE", url);
    return text;
}

// One exchange whose body is kept as bytes (downloads, and HEAD requests, which have
// none): status, headers and data of a whole answer, or status 0 with the failure.
NetworkHelper::Response sendBinary (const HttpExchange::Request& request, WizardDebugLogger* logger,
                                    NetworkHelper::CancelToken* token)
{
    using Failure = NetworkHelper::Failure;
    HttpExchange exchange (token, logger);
    // Not const, because the body is swapped out of it at the end.
    auto result = exchange.perform (request);

    if (isCutShort (result))
    {
        const auto total = result.announcedLength;
        const auto received = result.received;
        const auto status = juce::String (result.status);
        const auto atTimeout = result.outcome == Outcome::timedOut ? juce::String (" at the time-out") : juce::String();

        logLine (logger, WizardDebugLogger::warning,
                 total > 0 ? "NetworkHelper: Binary GET truncated - received " + juce::String (received) + " of "
                                 + juce::String (total) + " bytes (HTTP " + status + ")" + atTimeout
                                 + " - treating as transient"
                           : "NetworkHelper: Binary GET broke off - received " + juce::String (received)
                                 + " bytes of an unannounced length (HTTP " + status + ")" + atTimeout
                                 + " - treating as transient");
        auto response = withDelivery (failedWith (Failure::cutShort, cutShortText ("Incomplete download", request, result)), result);
        // Past its headers only the low-speed rule times a body out when the deadline
        // covers the headers alone.
        const bool lowSpeedRule = result.outcome == Outcome::timedOut && request.scope == CurlTransfer::DeadlineScope::untilHeaders;
        // At most one of the two is set: stalled when bytes had stopped coming, tooSlow when they
        // still came but below the minimum pace. With a deadline for the whole exchange both are
        // false, since a time-out then says nothing about pace.
        response.stalled = lowSpeedRule && result.bodyStalled;
        response.tooSlow = lowSpeedRule && ! result.bodyStalled;
        return response;
    }

    // Handled here and not in failureWithoutBody, whose text quotes the bound for text answers
    // instead of this request's own.
    if (result.outcome == Outcome::tooLarge)
    {
        const auto limit = juce::String (static_cast<juce::int64> (request.maxBodyBytes));
        logLine (logger, WizardDebugLogger::error,
                 "NetworkHelper: Binary GET larger than " + limit + " bytes (HTTP " + juce::String (result.status)
                     + ") - not read");
        return withDelivery (failedWith (Failure::tooLarge, "Download too large: more than " + limit + " bytes (HTTP "
                                                                + juce::String (result.status) + ")"),
                             result);
    }

    if (result.outcome != Outcome::complete)
        return withDelivery (failureWithoutBody ("Binary GET", result, request.url, request.timeoutMs, logger, {}), result);

    // An HTTP error such as 404 is a complete answer too and gets here with its body in data, so
    // callers must look at statusCode and not only at the failure.
    auto response = withDelivery ({}, result);
    response.statusCode = result.status;
    response.headers = result.headers;
    response.data.swapWith (result.body); // a download may be large: it is handed over, not copied
    return response;
}

// Whether another attempt may follow. A request that is not idempotent goes again only
// when the result proves the service did not act on it.
bool isTransient (const NetworkHelper::Response& response, bool idempotent)
{
    using Failure = NetworkHelper::Failure;
    // Status 0 means that no whole answer was handed over, and then the failure kind decides. Any
    // other status is judged by its number.
    const auto status = response.statusCode;

    if (! idempotent)
    {
        if (status == 429 || status == 503)
            return ! response.bodySent && response.headers["Retry-After"].trim().isNotEmpty();
        if (status != 0)
            return false;
        // Both facts must hold. After a time-out or a broken connection the service may already
        // have the request, and a second POST could do its work twice.
        return response.failure == Failure::notConnected && ! response.reachedServer;
    }

    // These three mean that a gateway or the service is unavailable for now. Other statuses, 500
    // and 429 among them, go back to the caller at the first answer.
    if (status == 502 || status == 503 || status == 504)
        return true;
    if (status != 0)
        return false;

    // The switch has no default, so a compiler can warn when a new failure kind is not sorted into
    // one of the two groups. The return after it covers values outside the enum.
    switch (response.failure)
    {
        // An attempt that reports neither a status nor a failure counts as transient.
        case Failure::none:
        case Failure::notConnected:
        case Failure::noAnswer:
        case Failure::timedOut:
        case Failure::cutShort:
            return true;
        // From here on a repeat would be refused, be unwanted, or most likely meet the same answer
        // again.
        case Failure::notSent:
        case Failure::cancelled:
        case Failure::tooLarge:
        case Failure::notText:
        case Failure::tlsFailure:
            return false;
    }
    return false;
}
} // namespace

//==============================================================================
void NetworkHelper::CancelToken::cancel()
{
    // The flag is set before the lock is taken. An attach that gets the mutex later sees the flag
    // and aborts its own transfer, while an earlier one has left its pointer to be found below.
    // Either way no transfer slips through.
    cancelled.store (true);
    std::lock_guard<std::mutex> guard (mutex);
    if (activeStream != nullptr)
        activeStream->cancel();
    if (activeTransfer != nullptr)
        activeTransfer->abort();
}

void NetworkHelper::CancelToken::attachStream (juce::WebInputStream* stream)
{
    // The token does not own the stream: whoever attaches it must call detachStream before
    // destroying it. Testing the flag under the same lock covers a cancel that came before the
    // attach.
    std::lock_guard<std::mutex> guard (mutex);
    activeStream = stream;
    if (cancelled.load() && stream != nullptr)
        stream->cancel();
}

void NetworkHelper::CancelToken::detachStream()
{
    // Waits for a cancel that is using the pointer at this moment. Once this returns, no other
    // thread reaches the stream through the token, and it may be destroyed.
    std::lock_guard<std::mutex> guard (mutex);
    activeStream = nullptr;
}

void NetworkHelper::CancelToken::attachTransfer (CurlTransfer* transfer)
{
    std::lock_guard<std::mutex> guard (mutex);
    activeTransfer = transfer;
    // The abort may come before perform has started. The transfer keeps it as a flag, so perform
    // then ends as cancelled.
    if (cancelled.load() && transfer != nullptr)
        transfer->abort();
}

void NetworkHelper::CancelToken::detachTransfer()
{
    // As with the stream, the lock makes this wait for a running cancel, so that HttpExchange can
    // destroy the transfer right afterwards.
    std::lock_guard<std::mutex> guard (mutex);
    activeTransfer = nullptr;
}

//==============================================================================
bool NetworkHelper::isIdempotent (const juce::String& method)
{
    // The comparison minds case. POST, PATCH and any name not listed, "get" included, count as not
    // idempotent, which is the cautious side: they are hardly ever repeated.
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

NetworkHelper::Response NetworkHelper::executeWithRetry (const juce::String& method, std::function<Response()> attempt,
                                                         WizardDebugLogger* logger, CancelToken* cancelToken)
{
    // Tested here as well because executeWithRetry takes any attempt function, not only those
    // whose request has passed refusalBeforeSending.
    if (offlineCaptureMode.load())
        return suppressForOfflineCapture ({}, logger);

    const auto cancelled = [cancelToken] { return cancelToken != nullptr && cancelToken->isCancelled(); };
    const bool idempotent = isIdempotent (method);
    Response last;

    for (int a = 0; a < maxAttempts; ++a)
    {
        // Before the first attempt there is no answer to give, so a cancel is reported as such.
        // The checks after an attempt hand back that attempt's result instead.
        if (cancelled())
            return failedWith (Failure::cancelled, cancelledError);

        last = attempt();

        // The last attempt returns here as well, so no pause follows it.
        if (cancelled() || ! isTransient (last, idempotent) || a == maxAttempts - 1)
            return last;

        // The shift doubles the delay each time. If firstRetryDelayMs were 500, the waits would be
        // 500, 1000 and 2000 ms for a = 0, 1 and 2.
        const auto delayMs = firstRetryDelayMs << a;
        logLine (logger, WizardDebugLogger::warning,
                 "NetworkHelper: Transient error (status " + juce::String (last.statusCode) + "), retrying in "
                     + juce::String (delayMs) + "ms (attempt " + juce::String (a + 1) + "/" + juce::String (maxAttempts)
                     + ")");

        // Waiting in slices lets a cancel take effect after one slice at most. A delay of 250 ms
        // with slices of 100 ms is spent as 100, 100 and 50.
        for (int waited = 0; waited < delayMs;)
        {
            if (cancelled())
                return last;

            const auto slice = std::min (delayMs - waited, retrySliceMs);
            pauseSlice (slice);
            // Counts the time asked for, not the time measured, so the loop also ends when a
            // replaced pause function returns at once.
            waited += slice;
        }

        // Catches a cancel that came during the last slice, which the loop's own check no longer
        // sees.
        if (cancelled())
            return last;
    }

    // The final pass of the loop always returns, so this is reached only if maxAttempts is below
    // 1.
    return last;
}

NetworkHelper::Response NetworkHelper::suppressForOfflineCapture (const juce::String&, WizardDebugLogger*)
{
    // Neither argument is used and nothing is logged. The kind notSent also keeps isTransient from
    // asking for another attempt.
    return failedWith (Failure::notSent, offlineError);
}

void NetworkHelper::pauseFor (int milliseconds)
{
    // Uses the same replaceable pause as the retry, so setRetryPauseFunction governs both. The
    // time is spent in one piece, without a look at any cancel token.
    pauseSlice (milliseconds);
}

void NetworkHelper::setRetryPauseFunction (std::function<void (int milliseconds)> pause)
{
    // Setting an empty function brings back the real sleep in pauseSlice.
    std::lock_guard<std::mutex> guard (pauseFunction().mutex);
    pauseFunction().pause = std::move (pause);
}

//==============================================================================
NetworkHelper::Response NetworkHelper::postJSON (const juce::String& url, const juce::String& jsonBody, int timeoutMs,
                                                 WizardDebugLogger* logger, CancelToken* cancelToken)
{
    if (auto refused = refusalBeforeSending (url, logger, cancelToken))
        return *refused;

    auto text = textRequest ("POST", url, timeoutMs);
    text.request.body = utf8Bytes (jsonBody);
    text.request.headerLines = HttpExchange::withClientHeader ({ "Content-Type: application/json" });
    text.logAnswers = false; // sign-in answers carry tokens and device codes
    text.logFailure = failedToCreate ("NetworkHelper: Failed to create input stream", url);
    // Sent once, without executeWithRetry, so even a connection that was never made goes straight
    // back to the caller.
    return sendText (text, logger, cancelToken);
}

NetworkHelper::Response NetworkHelper::postJSONWithAuth (const juce::String& url, const juce::String& jsonBody,
                                                         const juce::String& accessToken, int timeoutMs,
                                                         WizardDebugLogger* logger, CancelToken* cancelToken,
                                                         ClientHeader clientHeader)
{
    return sendJsonWithAuth ("POST", url, jsonBody, accessToken, timeoutMs, logger, cancelToken, clientHeader);
}

NetworkHelper::Response NetworkHelper::patchJSONWithAuth (const juce::String& url, const juce::String& jsonBody,
                                                          const juce::String& accessToken, int timeoutMs,
                                                          WizardDebugLogger* logger, CancelToken* cancelToken,
                                                          ClientHeader clientHeader)
{
    return sendJsonWithAuth ("PATCH", url, jsonBody, accessToken, timeoutMs, logger, cancelToken, clientHeader);
}

NetworkHelper::Response NetworkHelper::get (const juce::String& url, const juce::StringPairArray& headers, int timeoutMs,
                                            WizardDebugLogger* logger, CancelToken* cancelToken, ClientHeader clientHeader)
{
    if (auto refused = refusalBeforeSending (url, logger, cancelToken))
        return *refused;

    const auto text = getRequest (url, headers, timeoutMs, clientHeader);
    // sendText sets up a new exchange for each attempt, so timeoutMs starts anew each time. With
    // 5000 ms, two attempts that both time out take about 10 s plus the pause between them.
    return executeWithRetry ("GET", [&text, logger, cancelToken] { return sendText (text, logger, cancelToken); },
                             logger, cancelToken);
}

NetworkHelper::Response NetworkHelper::getOnce (const juce::String& url, const juce::StringPairArray& headers,
                                                int timeoutMs, WizardDebugLogger* logger, CancelToken* cancelToken)
{
    if (auto refused = refusalBeforeSending (url, logger, cancelToken))
        return *refused;

    // The request is a temporary, which lives until sendText has returned. The client header is
    // added by the default argument, as this call offers no choice.
    return sendText (getRequest (url, headers, timeoutMs), logger, cancelToken);
}

NetworkHelper::Response NetworkHelper::getWithAuth (const juce::String& url, const juce::String& accessToken,
                                                    int timeoutMs, WizardDebugLogger* logger, CancelToken* cancelToken,
                                                    ClientHeader clientHeader)
{
    juce::StringPairArray headers;
    headers.set ("Authorization", "Bearer " + accessToken);
    return get (url, headers, timeoutMs, logger, cancelToken, clientHeader);
}

NetworkHelper::Response NetworkHelper::deleteWithAuth (const juce::String& url, const juce::String& accessToken,
                                                       int timeoutMs, WizardDebugLogger* logger, ClientHeader clientHeader)
{
    if (auto refused = refusalBeforeSending (url, logger, nullptr))
        return *refused;

    const auto text = deleteRequest (url, accessToken, timeoutMs, clientHeader);
    // DELETE counts as idempotent and is repeated even when the first one may have got through.
    // The caller can then see a 404 for something that the first attempt removed. Without a token
    // neither the pause nor the transfer can be cancelled.
    return executeWithRetry ("DELETE", [&text, logger] { return sendText (text, logger, nullptr); }, logger, nullptr);
}

NetworkHelper::Response NetworkHelper::deleteOnce (const juce::String& url, const juce::String& accessToken, int timeoutMs,
                                                   WizardDebugLogger* logger, CancelToken* cancelToken)
{
    if (auto refused = refusalBeforeSending (url, logger, cancelToken))
        return *refused;

    return sendText (deleteRequest (url, accessToken, timeoutMs), logger, cancelToken);
}

NetworkHelper::Response NetworkHelper::getBinaryWithAuth (const juce::String& url, const juce::String& accessToken,
                                                          int timeoutMs, WizardDebugLogger* logger,
                                                          std::function<void (long long, long long)> progress,
                                                          const juce::String& extraHeaders, std::size_t maxBodyBytes)
{
    if (auto refused = refusalBeforeSending (url, logger, nullptr))
        return *refused;

    HttpExchange::Request request;
    request.url = url;
    request.timeoutMs = timeoutMs;
    // The time-out then covers only connecting and the headers. A large body may take far longer,
    // as long as it keeps the minimum pace.
    request.scope = CurlTransfer::DeadlineScope::untilHeaders;
    // Here 0 selects maxDownloadBytes, while downloadOnce passes a 0 on, where it means no bound.
    request.maxBodyBytes = maxBodyBytes > 0 ? maxBodyBytes : maxDownloadBytes;
    request.progress = progress;
    auto lines = HttpExchange::splitHeaderText (extraHeaders);
    // The caller's extra lines follow the authorization. A malformed one is not dropped: perform
    // refuses the whole request because of it.
    lines.insert (0, bearerLine (accessToken));
    request.headerLines = HttpExchange::withClientHeader (lines);

    // Each attempt sends the same request from its start, so progress can fall back to 0 after a
    // transfer that broke off.
    return executeWithRetry ("GET", [&request, logger] { return sendBinary (request, logger, nullptr); }, logger, nullptr);
}

NetworkHelper::Response NetworkHelper::downloadOnce (const juce::String& url, const juce::StringArray& headerLines,
                                                     int timeoutMs, std::size_t maxBodyBytes,
                                                     std::function<void (long long, long long)> progress,
                                                     WizardDebugLogger* logger, CancelToken* cancelToken)
{
    if (auto refused = refusalBeforeSending (url, logger, cancelToken))
        return *refused;

    HttpExchange::Request request;
    request.url = url;
    request.timeoutMs = timeoutMs;
    request.scope = CurlTransfer::DeadlineScope::untilHeaders;
    request.maxBodyBytes = maxBodyBytes;
    request.progress = std::move (progress);
    // Reports bytes even when no length was announced. getBinaryWithAuth leaves this off, so for
    // such an answer its callers hear only the first call, with (0, -1).
    request.progressWithoutLength = true;
    // There is no access token parameter: any authorization has to come in the caller's own lines.
    request.headerLines = HttpExchange::withClientHeader (headerLines);
    return sendBinary (request, logger, cancelToken);
}

NetworkHelper::Response NetworkHelper::headOnce (const juce::String& url, const juce::StringArray& headerLines, int timeoutMs,
                                                 WizardDebugLogger* logger, CancelToken* cancelToken)
{
    if (auto refused = refusalBeforeSending (url, logger, cancelToken))
        return *refused;

    HttpExchange::Request request;
    request.method = "HEAD";
    request.url = url;
    request.timeoutMs = timeoutMs;
    request.headerLines = HttpExchange::withClientHeader (headerLines);
    // sendBinary is used because it hands over the answer's headers, which are all that a HEAD
    // brings. The scope stays wholeExchange, so the time-out bounds everything.
    return sendBinary (request, logger, cancelToken);
}


//==============================================================================
namespace
{
// Member names whose values are credentials (compared without regard to case). Inside
// the value of a recipe key only the ct, iv, key and mac strings are secret.
const char* const credentialNames[] = { "access_token", "refresh_token", "id_token", "code", "device_code",
                                        "authorization", "token", "accessToken", "refreshToken", "idToken",
                                        "client_secret", "password", "set-cookie", "cookie", "x-api-key" };
// Parts of a name that make it a credential wherever they stand in it.
const char* const credentialParts[] = { "secret", "password", "passwd", "apikey", "api_key", "api-key", "cookie" };
// Header names whose whole value, to the end of its line, is a credential.
const char* const credentialHeaders[] = { "authorization", "set-cookie", "cookie", "x-api-key" };

bool equalsIgnoringCase (std::string_view a, std::string_view b)
{
    return a.size() == b.size()
           && std::equal (a.begin(), a.end(), b.begin(), [] (char x, char y) {
                  // The step through unsigned char keeps bytes from 0x80 up from becoming negative
                  // where char is signed, which would not be valid characters.
                  return juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) x)
                         == juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) y);
              });
}

bool containsIgnoringCase (std::string_view text, std::string_view part)
{
    // The sum stands on the left so that a part longer than the text simply ends the loop. A
    // subtraction on the right would wrap around to a huge unsigned number.
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at)
        if (equalsIgnoringCase (text.substr (at, part.size()), part))
            return true;
    return false;
}

bool isCredentialName (std::string_view name)
{
    // A listed name must match as a whole, a listed part may stand anywhere. "TOKEN" is a
    // credential and "tokenizer" is not, but "my-secret-id" is, because it contains "secret".
    return std::any_of (std::begin (credentialNames), std::end (credentialNames),
                        [name] (const char* secret) { return equalsIgnoringCase (name, secret); })
           || std::any_of (std::begin (credentialParts), std::end (credentialParts),
                           [name] (const char* part) { return containsIgnoringCase (name, part); });
}

bool isCredentialHeader (std::string_view name)
{
    return std::any_of (std::begin (credentialHeaders), std::end (credentialHeaders),
                        [name] (const char* header) { return equalsIgnoringCase (name, header); });
}

/** The text with the backslash escapes of JSON decoded ("\u0074oken" is "token", "\y" is
    "y"), so that an escape cannot hide a name from the scan of text that is not JSON. A
    decoded control character or zero, and a lone surrogate, become "?". */
std::string withEscapesDecoded (const std::string& text)
{
    if (text.find ('\\') == std::string::npos)
        return text;
    const auto hex = [] (char c) { return hexDigitValue (c); };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size())
        {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c != 'u')
        {
            // These turn into a blank and not into the control character, so an escaped line break
            // neither starts a new log line nor ends a header's value early in
            // redactNameValueText.
            out += c == 'n' || c == 'r' || c == 't' || c == 'b' || c == 'f' ? ' ' : c;
            continue;
        }
        std::uint32_t code = 0;
        std::size_t digits = 0;
        while (digits < 4 && i + 1 + digits < text.size() && hex (text[i + 1 + digits]) >= 0)
            code = code * 16 + (std::uint32_t) hex (text[i + 1 + digits++]);
        // Leaves i on the last digit used, and the loop's own increment then steps past it.
        // Without any digit i stays on the u, and code 0 becomes "?".
        i += digits;
        if (code < 0x20 || code == 0x7f || (code >= 0xd800 && code <= 0xdfff))
            out += '?';
        else
        {
            // juce::String does the encoding, since a code point from 0x80 up takes more than one
            // byte in UTF-8.
            juce::String one;
            one += (juce::juce_wchar) code;
            out += one.toStdString();
        }
    }
    return out;
}

// Compared exactly, case included, unlike the credential names.
bool isRecipeKeyName (std::string_view name) { return name == "recipe_key" || name == "recipe_keys"; }

bool isNameChar (char c)
{
    // The hyphen belongs to a name, so "x-api-key" is read as one. A dot does not, so "auth.token"
    // is read as "auth" and then "token".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Text that is not JSON (header lines, form answers, messages): every value written
// after a credential name and "=" or ":" (a "Bearer " word skipped) is hidden.
std::string redactNameValueText (const std::string& text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size())
    {
        // A name starts only where a run of name characters starts. Everything else is copied one
        // character at a time.
        if (! isNameChar (text[i]) || (i > 0 && isNameChar (text[i - 1])))
        {
            out += text[i++];
            continue;
        }
        auto nameEnd = i;
        while (nameEnd < text.size() && isNameChar (text[nameEnd]))
            ++nameEnd;
        const std::string_view name (text.data() + i, nameEnd - i);
        auto j = nameEnd;
        // Steps over the closing quote of a quoted name and the blanks after it, so that "token" :
        // x is recognised like token=x.
        if (j < text.size() && (text[j] == '"' || text[j] == '\''))
            ++j;
        while (j < text.size() && text[j] == ' ')
            ++j;
        if (! isCredentialName (name) && ! isRecipeKeyName (name))
        {
            out.append (text, i, nameEnd - i);
            i = nameEnd;
            continue;
        }
        // A credential word without a separator, as in "the token expired", is ordinary prose and
        // stays.
        if (j >= text.size() || (text[j] != '=' && text[j] != ':'))
        {
            out.append (text, i, nameEnd - i);
            i = nameEnd;
            continue;
        }
        // The separator is remembered because it tells a header from a form field: "cookie: a; b"
        // is hidden to the end of the line, "cookie=a; b" only up to the semicolon.
        const char separator = text[j++];
        while (j < text.size() && text[j] == ' ')
            ++j;
        // The scheme word stays visible: "token=Bearer abc&x=1" becomes "token=Bearer
        // <redacted>&x=1". The index j is at most text.size(), which compare accepts; beyond that
        // it would throw.
        if (text.compare (j, 7, "Bearer ") == 0 || text.compare (j, 7, "bearer ") == 0)
            j += 7;
        auto valueEnd = j;
        if (separator == ':' && isCredentialHeader (name))
        {
            // A header's value (every cookie of it, a scheme and its token) runs to the line end.
            while (valueEnd < text.size() && text[valueEnd] != '\r' && text[valueEnd] != '\n')
                ++valueEnd;
        }
        else if (valueEnd < text.size() && (text[valueEnd] == '"' || text[valueEnd] == '\''))
        {
            const auto quote = text[valueEnd++];
            while (valueEnd < text.size() && text[valueEnd] != quote)
                valueEnd += text[valueEnd] == '\\' ? 2 : 1;
            // Takes in the closing quote, so token="abc" becomes token=<redacted> without quotes.
            // The minimum is needed because a skipped escape or a missing closing quote can carry
            // valueEnd past the end; the value is then hidden to the end of the text.
            valueEnd = std::min (valueEnd + 1, text.size());
        }
        else
        {
            // An unquoted value also ends at a brace or bracket, so the closing marks of a
            // JSON-like fragment stay readable.
            while (valueEnd < text.size() && std::string_view (" \t\r\n&,;\"'}]").find (text[valueEnd]) == std::string_view::npos)
                ++valueEnd;
        }
        out.append (text, i, j - i);
        // An empty value gets no mark, so "token=&x=1" comes out as it went in.
        if (valueEnd > j)
            out += "<redacted>";
        i = valueEnd;
    }
    return out;
}
} // namespace

// Walks the text as strict JSON and cuts secret values out of the original bytes, so spacing and
// number formats elsewhere stay as written. If the walk fails, lastEnd and the first visible
// character decide between the scan for names and values and a text cut at the failure.
juce::String NetworkHelper::redactForLog (const juce::String& text)
{
    // The strict reader decides what is a key, so that escapes and characters JSON does not
    // allow cannot hide one: a text it cannot read is shown only up to where reading failed.
    class Redactor final : public JsonWalker
    {
    public:
        explicit Redactor (const char* s) : source (s) {}

        bool startContainer (bool isObject, std::size_t end) override
        {
            // The flags are handed down from the parent, so they hold at any depth. In
            // {"recipe_key": {"iv": "x"}} the outer frame's key is recipe_key, the inner frame
            // gets insideRecipeKey, and the value of iv is hidden.
            Frame frame { isObject, false, false, {} };
            if (! open.empty())
            {
                const auto& parent = open.back();
                frame.insideRecipeKey = parent.insideRecipeKey || (parent.isObject && isRecipeKeyName (parent.key));
                frame.insideCredential = parent.insideCredential || (parent.isObject && isCredentialName (parent.key));
            }
            open.push_back (std::move (frame));
            lastEnd = end;
            return true;
        }

        bool endContainer (bool, std::size_t end) override
        {
            open.pop_back();
            lastEnd = end;
            return true;
        }

        bool key (std::string_view name, std::size_t end) override
        {
            // The key stays in its frame until the next one replaces it, so it still names the
            // value when a string, a number or a nested container follows.
            open.back().key.assign (name);
            lastEnd = end;
            return true;
        }

        bool string (std::string_view, std::size_t end) override
        {
            // back() needs an open container, and a text that is a single bare string has none.
            if (! open.empty() && isSecretValue (open.back()))
            {
                // Between the last token and this string's opening quote there can only be blanks,
                // a colon or a comma, so the first quote found is the right one.
                const auto* quote = static_cast<const char*> (std::memchr (source + lastEnd, '"', end - lastEnd));
                const auto start = (std::size_t) (quote - source);
                // Everything since the last replacement is written out now. For {"token":"abc"}
                // bytes 0 to 8 go out, then the mark, and copied becomes 14; redactedUpTo later
                // adds the closing brace.
                out.append (source + copied, start - copied);
                out += "\"<redacted>\"";
                copied = end;
            }
            // Moves on for each token, replaced or not, because the next search for a value's
            // start begins here.
            lastEnd = end;
            return true;
        }

        bool scalar (Scalar kind, std::int64_t, std::uint64_t, double, bool, std::size_t end) override
        {
            // Numbers are hidden too, since a code may be written as one. true, false and null
            // stay visible even under a credential's name.
            const bool number = kind == Scalar::integer || kind == Scalar::unsignedInteger || kind == Scalar::real;
            if (number && ! open.empty() && isSecretValue (open.back()))
            {
                // The walker reports only where the number ends, so its start is found by stepping
                // back over number characters. For "code":1234 that is four steps, up to the
                // colon.
                auto start = end;
                while (start > lastEnd && std::string_view ("0123456789+-.eE").find (source[start - 1]) != std::string_view::npos)
                    --start;
                out.append (source + copied, start - copied);
                // The mark is a quoted string even in place of a number, so the result remains
                // valid JSON.
                out += "\"<redacted>\"";
                copied = end;
            }
            lastEnd = end;
            return true;
        }

        /** The redacted text up to byte end (at least the end of the last replacement). */
        juce::String redactedUpTo (std::size_t end) const
        {
            const auto whole = out + std::string (source + copied, end - copied);
            return juce::String::fromUTF8 (whole.data(), (int) whole.size());
        }

        // The byte just past the last token read. If it is still 0 after a failed walk, not one
        // token was read.
        std::size_t lastEnd = 0;

    private:
        struct Frame
        {
            bool isObject;
            bool insideRecipeKey;  // inside the value of a recipe key: its ct, iv, key and mac are hidden
            bool insideCredential; // inside the value of a credential: every string is hidden
            std::string key;
        };

        static bool isSecretValue (const Frame& frame)
        {
            // Comes before the test for an object because array elements have no key of their own:
            // in {"cookie": ["a"]} the string is hidden through the flag its array inherited.
            if (frame.insideCredential)
                return true;
            if (! frame.isObject)
                return false;
            const auto& name = frame.key;
            // A string directly under a recipe key's name is hidden whole. Deeper down only the
            // four listed names are, and "key" outside a recipe key stays visible.
            return isRecipeKeyName (name) || isCredentialName (name)
                   || (frame.insideRecipeKey && (name == "ct" || name == "iv" || name == "key" || name == "mac"));
        }

        // Points into the bytes of the text given to redactForLog and is not a copy, so that text
        // must outlive the walk.
        const char* source;
        std::vector<Frame> open;
        std::string out;
        // The byte up to which source is already represented in out. It never passes lastEnd, so
        // redactedUpTo (lastEnd) cannot compute a negative length.
        std::size_t copied = 0;
    };

    const auto* bytes = text.toRawUTF8();
    const auto size = std::strlen (bytes); // the stored bytes, which the reader checks
    Redactor redactor (bytes);
    const auto walk = walkStrictJson (bytes, size, redactor, size);

    if (walk.result.wasOk())
        return redactor.redactedUpTo (size);

    // Text that is not JSON from its first byte on is read as names and values, its escapes
    // decoded; text that opens an object or an array is JSON that failed, shown only up to the
    // failure, even when that is its first byte. Text that is not even UTF-8 is not shown
    // (JUCE's functions would read past a malformed end).
    const auto first = std::string_view (bytes, size).find_first_not_of (" \t\r\n");
    const bool opensJson = first != std::string_view::npos && (bytes[first] == '{' || bytes[first] == '[');
    if (redactor.lastEnd == 0 && ! opensJson)
    {
        if (! isStrictUtf8 (bytes, size))
            return juce::String ((juce::int64) size) + " bytes that are not UTF-8 text";
        const auto redacted = redactNameValueText (withEscapesDecoded (std::string (bytes, size)));
        return juce::String::fromUTF8 (redacted.data(), (int) redacted.size());
    }

    return redactor.redactedUpTo (redactor.lastEnd) + " [" + juce::String ((juce::int64) (size - redactor.lastEnd))
           + " bytes withheld: " + walk.result.getErrorMessage() + "]";
}

juce::String NetworkHelper::truncateForLog (const juce::String& text, int maxChars)
{
    // Redaction has to come before the cut. A text cut first might no longer read as JSON, and the
    // cut could separate a credential from the name that marks it.
    const auto redacted = redactForLog (text);

    // A negative maxChars means no limit. The length counted is that of the redacted text.
    if (maxChars < 0 || redacted.length() <= maxChars)
        return redacted;

    // The marker comes on top of the limit: with maxChars 100 the result has 115 characters.
    return redacted.substring (0, std::max (0, maxChars)) + "... [truncated]";
}

//==============================================================================
std::unique_ptr<juce::WebInputStream> makeWebInputStream (const juce::URL& url, const juce::String& extraHeaders)
{
    const auto lines = HttpExchange::withClientHeader (HttpExchange::splitHeaderText (extraHeaders));
    // Applies the same header rules as HttpExchange, but has no Result to explain itself with, so
    // callers must test for a null pointer.
    if (HttpExchange::headerLineProblem (lines).isNotEmpty())
        return nullptr;

    // The stream is only set up here, not connected. It follows no redirects, so a 3xx arrives as
    // the answer itself and the extra headers are not carried on to another address.
    auto stream = std::make_unique<juce::WebInputStream> (url, true);
    stream->withExtraHeaders (lines.joinIntoString ("\r\n") + "\r\n")
        .withConnectionTimeout (NetworkHelper::streamTimeoutMs)
        .withNumRedirectsToFollow (0);
    return stream;
}

// True only for an object whose status_code is the expected integer and whose error says
// something. Anything else, a reply that is no object included, gives false.
bool parseStatusReply (const juce::var& reply, int expectedStatus)
{
    if (reply.getDynamicObject() == nullptr)
        return false;

    const auto status = reply.getProperty ("status_code", {});
    // The type is tested before the cast, because var would also convert a text such as "401" or a
    // fraction to an integer.
    if (! (status.isInt() || status.isInt64()) || static_cast<juce::int64> (status) != expectedStatus)
        return false;

    auto* object = reply.getDynamicObject();
    if (object == nullptr || ! object->hasProperty ("error"))
        return false;

    const auto error = object->getProperty ("error");
    // An empty text counts as no error, and so does null, which JUCE holds as a void var. An
    // object or a number under error is accepted as one.
    if (error.isString())
        return error.toString().isNotEmpty();
    return ! error.isVoid();
}
} // namespace RezovErizo::Wizard
