#pragma once

#include "common/network/curl_transfer.h"
#include "common/network/network_helper.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** One HTTP exchange, following redirects by the client's rules: at most
    NetworkHelper::maxRedirects hops, none from https to http or to plain http on a
    host that is not loopback, and the Authorization header dropped for good once a
    hop leaves the origin of the request. A refused or one-too-many redirect is
    returned as the answer it is (status 3xx, without its body).

    The time-out bounds the whole exchange, every hop included. Header lines are
    checked before anything is sent: a name that is not an HTTP token, or a control
    character other than a tab in a line (a CR or LF would add a header of the
    sender's choosing), refuses the request.

    Each hop's transfer is registered with the cancel token while it runs. One object
    per exchange, used on one thread. */
class HttpExchange
{
public:
    struct Request
    {
        juce::String method = "GET"; // "GET", "HEAD", "POST", "PATCH", "PUT", "DELETE"
        juce::String url;
        juce::MemoryBlock body;        // sent when not empty
        juce::StringArray headerLines; // "Name: value"
        int timeoutMs = 0;             // 0: NetworkHelper::defaultTimeoutMs
        CurlTransfer::DeadlineScope scope = CurlTransfer::DeadlineScope::wholeExchange;
        std::size_t maxBodyBytes = 0;  // 0: no bound
        bool keepBodyPrefix = false;   // see CurlTransfer::Request
        std::function<void (long long received, long long total)> progress;
        bool progressWithoutLength = false; // see CurlTransfer::Request
    };

    using Result = CurlTransfer::Result;
    using Outcome = CurlTransfer::Outcome;

    HttpExchange (NetworkHelper::CancelToken* cancelToken, WizardDebugLogger* logger);

    /** Sends the request and follows its redirects. A request whose header lines
        are refused gives Outcome::refused without contacting anyone, its reason
        naming the header. */
    Result perform (const Request& request);

    /** Why these header lines cannot be sent, or an empty text when they can. The
        reason names the header but never shows a value. */
    static juce::String headerLineProblem (const juce::StringArray& lines);

    /** The header lines of a request: the caller's lines, plus the client header
        unless the caller gave one. */
    static juce::StringArray withClientHeader (juce::StringArray lines);

    /** The lines of a block of header text as callers write it (each line ending
        with CR LF, or LF); empty lines are dropped, anything else is kept as it is
        for headerLineProblem to judge. */
    static juce::StringArray splitHeaderText (const juce::String& text);

private:
    NetworkHelper::CancelToken* token;
    WizardDebugLogger* logger;

    JUCE_DECLARE_NON_COPYABLE (HttpExchange)
};
} // namespace RezovErizo::Wizard
