#pragma once

#include "common/network/network_helper.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace RezovErizo::Wizard
{
/** One HTTP exchange up to the answer's headers, following redirects by the
    client's rules: at most NetworkHelper::maxRedirects hops, none from https to
    http or to plain http on a host that is not loopback, and the Authorization
    header dropped for good once a hop leaves the origin of the request. A refused
    or one-too-many redirect is returned as the answer it is (status 3xx).

    Each hop's stream is registered with the cancel token while it is open and
    detached before it is destroyed. One object per exchange, used on one thread. */
class HttpExchange
{
public:
    struct Request
    {
        juce::String method = "GET"; // "GET", "POST", "PATCH", "PUT", "DELETE"
        juce::String url;
        juce::MemoryBlock body;      // sent when not empty
        juce::StringArray headerLines; // "Name: value", without line breaks
        int timeoutMs = 0;           // 0: NetworkHelper::defaultTimeoutMs
    };

    HttpExchange (NetworkHelper::CancelToken* cancelToken, WizardDebugLogger* logger);
    ~HttpExchange();

    /** Sends the request; true once an answer's status line and headers arrived. The
        body is then read from stream(). */
    bool open (const Request& request);

    juce::WebInputStream* stream() const noexcept { return current.get(); }
    int statusCode() const noexcept { return status; }
    const juce::StringPairArray& responseHeaders() const noexcept { return headers; }

    /** The header lines of a request: caller lines with line breaks removed, plus the
        client header unless the caller gave one. */
    static juce::StringArray withClientHeader (juce::StringArray lines);

    /** "Name: value" with any CR or LF removed, so that no value can add a header line. */
    static juce::String headerLine (const juce::String& name, const juce::String& value);

private:
    void closeStream();

    NetworkHelper::CancelToken* token;
    WizardDebugLogger* logger;
    std::unique_ptr<juce::WebInputStream> current;
    int status = 0;
    juce::StringPairArray headers;

    JUCE_DECLARE_NON_COPYABLE (HttpExchange)
};
} // namespace RezovErizo::Wizard
