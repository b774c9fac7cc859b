#include "common/network/http_exchange.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/client_identity.h"
#include "common/network/service_address.h"

namespace RezovErizo::Wizard
{
namespace
{
bool isRedirectStatus (int status) noexcept
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool lineHasName (const juce::String& line, const juce::String& name)
{
    return line.upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase (name);
}

void logWarning (WizardDebugLogger* logger, const juce::String& text)
{
    if (logger != nullptr)
        logger->log (WizardDebugLogger::warning, WizardDebugLogger::ui, text);
}
} // namespace

HttpExchange::HttpExchange (NetworkHelper::CancelToken* cancelToken, WizardDebugLogger* debugLogger)
    : token (cancelToken), logger (debugLogger)
{
}

HttpExchange::~HttpExchange()
{
    closeStream();
}

void HttpExchange::closeStream()
{
    // Detach first, so that a concurrent cancel never touches a destroyed stream.
    if (token != nullptr && current != nullptr)
        token->detachStream();
    current.reset();
}

juce::String HttpExchange::headerLine (const juce::String& name, const juce::String& value)
{
    return name.removeCharacters ("\r\n") + ": " + value.removeCharacters ("\r\n");
}

juce::StringArray HttpExchange::withClientHeader (juce::StringArray lines)
{
    juce::StringArray result;
    bool hasClientHeader = false;

    for (const auto& line : lines)
    {
        // A caller's text may hold several lines; each becomes its own header.
        for (const auto& single : juce::StringArray::fromLines (line))
        {
            if (single.trim().isEmpty())
                continue;
            hasClientHeader = hasClientHeader || lineHasName (single, clientHeaderName);
            result.add (single);
        }
    }

    if (! hasClientHeader)
        result.add (headerLine (clientHeaderName, clientHeaderValue()));

    return result;
}

bool HttpExchange::open (const Request& request)
{
    auto method = request.method;
    auto body = request.body;
    auto lines = request.headerLines;
    auto address = request.url;
    const auto requestOrigin = ServiceAddress::parse (request.url).origin();
    const auto timeoutMs = request.timeoutMs > 0 ? request.timeoutMs : NetworkHelper::defaultTimeoutMs;

    for (int hop = 0;; ++hop)
    {
        closeStream();
        status = 0;
        headers.clear();

        if (token != nullptr && token->isCancelled())
            return false;

        auto url = juce::URL::createWithoutParsing (address);
        if (! body.isEmpty())
            url = url.withPOSTData (body);

        current = std::make_unique<juce::WebInputStream> (url, false);
        current->withNumRedirectsToFollow (0).withConnectionTimeout (timeoutMs).withCustomRequestCommand (method);

        if (! lines.isEmpty())
            current->withExtraHeaders (lines.joinIntoString ("\r\n") + "\r\n");

        if (token != nullptr)
            token->attachStream (current.get());

        current->connect (nullptr);
        const auto code = current->getStatusCode();

        if (code <= 0)
            return false;

        status = code;
        headers = current->getResponseHeaders();

        const auto location = headers["Location"];

        if (! isRedirectStatus (code) || location.isEmpty())
            return true;

        const auto target = resolveRedirectTarget (address, location);

        if (hop >= NetworkHelper::maxRedirects)
        {
            logWarning (logger, "NetworkHelper: too many redirects - stopped before " + addressForLog (target));
            return true;
        }

        if (const auto verdict = judgeRedirect (address, target); verdict != RedirectVerdict::follow)
        {
            logWarning (logger, juce::String ("NetworkHelper: redirect refused (") + describeRedirectVerdict (verdict)
                                    + "): " + addressForLog (target));
            return true;
        }

        if (ServiceAddress::parse (target).origin() != requestOrigin)
        {
            juce::StringArray kept;
            for (const auto& line : lines)
                if (! lineHasName (line, "Authorization"))
                    kept.add (line);
            lines = kept;
        }

        // As browsers and curl do: 303 always, and 301/302 after a POST, continue as GET.
        if (code == 303 || ((code == 301 || code == 302) && method == "POST"))
        {
            if (method != "HEAD")
                method = "GET";
            body.reset();

            juce::StringArray kept;
            for (const auto& line : lines)
                if (! lineHasName (line, "Content-Type") && ! lineHasName (line, "Content-Length"))
                    kept.add (line);
            lines = kept;
        }

        address = target;
    }
}
} // namespace RezovErizo::Wizard
