#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

namespace RezovErizo::Wizard
{
/** One HTTP request and its answer over libcurl, without following redirects.

    What JUCE's URL streams cannot give and the network client needs: a deadline
    for the whole exchange (connect, headers and body together, not each read), a
    bound on the body's size, an abort that ends a blocked exchange at once, and
    libcurl's own reason for a failure (TLS certificate problems above all).

    The body of a redirect (a 301, 302, 303, 307 or 308 with a Location) is never
    read: the exchange ends once its headers arrived.

    Threads: perform runs on one thread; abort may be called from any thread for as
    long as the object exists (it only sets a flag and wakes the transfer). */
class CurlTransfer
{
public:
    using Clock = std::chrono::steady_clock;

    /** What the deadline bounds. */
    enum class DeadlineScope
    {
        wholeExchange,  // connect, headers and body
        untilHeaders,   // connect and headers; then the body must keep arriving at
                        // minimumBodyBytesPerSecond over every time-out period
    };

    static constexpr long minimumBodyBytesPerSecond = 1024;
    static constexpr long long progressStepBytes = 65536;

    struct Request
    {
        juce::String method = "GET";
        juce::String url;
        const juce::MemoryBlock* body = nullptr; // sent when not empty; must outlive perform
        juce::StringArray headerLines;           // "Name: value", already checked
        Clock::time_point deadline;
        int timeoutMs = 0;                       // the time-out the deadline came from (the body's pace)
        DeadlineScope scope = DeadlineScope::wholeExchange;
        std::size_t maxBodyBytes = 0;            // 0: no bound
        /** With a bound: a longer body is cut there instead of dropped; the first
            maxBodyBytes stay in Result::body and the outcome is tooLarge. */
        bool keepBodyPrefix = false;
        /** Called on the performing thread with (0, total) once the headers arrived,
            total -1 when the length is not announced; then, while total > 0 (or
            always, with progressWithoutLength), with (bytes so far, total) every
            progressStepBytes and at the end. */
        std::function<void (long long received, long long total)> progress;
        bool progressWithoutLength = false;
    };

    enum class Outcome
    {
        complete,
        refused,      // not sent: the address is not one libcurl accepts
        notConnected, // no connection was made (refused, unresolved, or the deadline passed first): nothing was sent
        noAnswer,     // connected, but the connection closed before the headers were whole
        timedOut,   // the deadline passed (or the body stalled), before or after the headers
        cancelled,  // abort() was called
        cutShort,   // the body broke off
        tooLarge,   // the body is (or is announced as) larger than maxBodyBytes
        tlsFailure, // the server's certificate was refused
    };

    struct Result
    {
        Outcome outcome = Outcome::noAnswer;
        int status = 0;                    // the answer's status once its headers were whole; else 0
        juce::StringPairArray headers;     // case-insensitive; repeated names joined with ","
        juce::MemoryBlock body;            // the whole body; empty unless complete
        long long received = 0;            // body bytes that arrived
        long long announcedLength = -1;    // Content-Length, -1 when not announced
        juce::String reason;               // libcurl's text for a failure
        bool connected = false;            // a connection to the server was made: it may have the request
        long long bodyBytesSent = 0;       // request body bytes handed to the connection
        /** A body timed out by the low-speed rule that had stopped arriving: no byte came
            for half its period (at least a second) before the end. Without it such a
            body was still arriving, only too slowly. */
        bool bodyStalled = false;
        /** Set by HttpExchange: the answer came from another origin than the request's,
            after a redirect. */
        bool fromOtherOrigin = false;
    };

    CurlTransfer();
    ~CurlTransfer();

    /** Sends the request and waits for its answer, the deadline, or an abort. */
    Result perform (const Request& request);

    /** Ends perform as soon as possible with Outcome::cancelled; also before it
        started. Any thread. */
    void abort() noexcept;

    bool wasAborted() const noexcept { return aborted.load(); }

private:
    struct State;

    void* easy = nullptr;  // CURL*
    void* multi = nullptr; // CURLM*
    std::atomic<bool> aborted { false };

    JUCE_DECLARE_NON_COPYABLE (CurlTransfer)
};
} // namespace RezovErizo::Wizard
