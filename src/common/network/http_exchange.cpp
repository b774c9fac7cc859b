/*
 * Runs one HTTP request as a chain of single transfers, one per redirect hop, and hands back the
 * answer of the last hop. perform first has headerLineProblem check the lines, then fixes one
 * deadline and one request origin that the whole chain shares. After each hop it either returns
 * the result or rewrites the method, body, header lines and URL for the next one. The static
 * helpers split, complete and check header lines and need no exchange object.
 */
#include "common/network/http_exchange.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/client_identity.h"
#include "common/network/service_address.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
namespace
{
// Other 3xx codes, such as 304, count as final answers and go back to the caller.
bool isRedirectStatus (int status) noexcept
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Ignores case and blanks around the name, so "authorization : x" matches "Authorization". A line
// without a colon is compared whole.
bool lineHasName (const juce::String& line, const juce::String& name)
{
    return line.upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase (name);
}

juce::StringArray withoutHeaders (const juce::StringArray& lines, std::initializer_list<const char*> names)
{
    juce::StringArray kept;
    for (const auto& line : lines)
        if (std::none_of (names.begin(), names.end(), [&line] (const char* name) { return lineHasName (line, name); }))
            kept.add (line);
    return kept;
}

// An HTTP token character (RFC 9110, tchar).
bool isTokenChar (juce::juce_wchar c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || juce::String ("!#$%&'*+-.^_`|~").containsChar (c);
}

bool isControlChar (juce::juce_wchar c) noexcept
{
    return (c < 0x20 && c != '\t') || c == 0x7f;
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

juce::String HttpExchange::headerLineProblem (const juce::StringArray& lines)
{
    for (const auto& line : lines)
    {
        // A line without a colon gives -1 and one that starts with a colon gives 0. Both leave the
        // name empty, so the line is refused before colon + 1 is used below.
        const auto colon = line.indexOfChar (':');
        const auto name = colon > 0 ? line.substring (0, colon) : juce::String();

        bool nameIsToken = name.isNotEmpty();
        for (auto p = name.getCharPointer(); nameIsToken && ! p.isEmpty();)
            nameIsToken = isTokenChar (p.getAndAdvance());

        if (! nameIsToken)
            return "a header name is not a valid HTTP token";

        // Only the part after the colon needs this scan, because the token check already keeps
        // control characters out of the name.
        for (auto p = line.getCharPointer() + (colon + 1); ! p.isEmpty();)
            if (isControlChar (p.getAndAdvance()))
                return "header " + name + " holds a line break or another control character";
    }
    return {};
}

juce::StringArray HttpExchange::splitHeaderText (const juce::String& text)
{
    juce::StringArray lines;
    // Folding CR LF into LF first leaves a lone CR inside its line, where headerLineProblem then
    // refuses it.
    lines.addTokens (text.replace ("\r\n", "\n"), "\n", {});
    lines.removeEmptyStrings (false);
    return lines;
}

juce::StringArray HttpExchange::withClientHeader (juce::StringArray lines)
{
    const bool hasClientHeader = std::any_of (lines.begin(), lines.end(),
                                              [] (const juce::String& line) { return lineHasName (line, clientHeaderName); });
    if (! hasClientHeader)
        lines.add (juce::String (clientHeaderName) + ": " + clientHeaderValue());
    return lines;
}

HttpExchange::Result HttpExchange::perform (const Request& request)
{
    if (const auto problem = headerLineProblem (request.headerLines); problem.isNotEmpty())
    {
        Result refused;
        refused.outcome = Outcome::refused;
        refused.reason = problem;
        return refused;
    }

    const auto timeoutMs = request.timeoutMs > 0 ? request.timeoutMs : NetworkHelper::defaultTimeoutMs;
    // Taken once, before the first hop. With a time-out of 5000 ms, a first hop that takes 3000 ms
    // leaves 2000 ms for the next one to connect and answer.
    const auto deadline = CurlTransfer::Clock::now() + std::chrono::milliseconds (timeoutMs);
    const auto requestOrigin = ServiceAddress::parse (request.url).origin();

    CurlTransfer::Request hop;
    hop.method = request.method;
    hop.url = request.url;
    hop.headerLines = request.headerLines;
    hop.deadline = deadline;
    hop.timeoutMs = timeoutMs;
    hop.scope = request.scope;
    hop.maxBodyBytes = request.maxBodyBytes;
    hop.keepBodyPrefix = request.keepBodyPrefix;
    hop.progress = request.progress;
    hop.progressWithoutLength = request.progressWithoutLength;
    // The caller's request is const and may be performed again, so a redirect that drops the body
    // empties this copy instead.
    auto body = request.body;

    for (int hopCount = 0;; ++hopCount)
    {
        hop.body = &body;
        Result result;
        {
            CurlTransfer transfer;
            // A token that was cancelled between two hops aborts the new transfer as it is
            // attached, so the next hop ends as cancelled.
            if (token != nullptr)
                token->attachTransfer (&transfer);
            result = transfer.perform (hop);
            // Detached before the transfer is destroyed, so that a concurrent cancel never touches it.
            if (token != nullptr)
                token->detachTransfer();
        }

        const auto location = result.headers["Location"];
        // Compares this hop with the first request, not with the hop before it. A chain from A to
        // B and back to A therefore ends as false.
        result.fromOtherOrigin = ServiceAddress::parse (hop.url).origin() != requestOrigin;

        if (result.outcome != Outcome::complete || ! isRedirectStatus (result.status) || location.isEmpty())
            return result;

        const auto target = resolveRedirectTarget (hop.url, location);

        // With a limit of 2, hops 0 and 1 may be followed, and a redirect answered on hop 2 is
        // returned with its 3xx status.
        if (hopCount >= NetworkHelper::maxRedirects)
        {
            logWarning (logger, "NetworkHelper: too many redirects - stopped before " + addressForLog (target));
            return result;
        }

        if (const auto verdict = judgeRedirect (hop.url, target); verdict != RedirectVerdict::follow)
        {
            logWarning (logger, juce::String ("NetworkHelper: redirect refused (") + describeRedirectVerdict (verdict)
                                    + "): " + addressForLog (target));
            return result;
        }

        // The line is removed from the list that later hops reuse, so a chain that returns to the
        // first origin goes on without it.
        if (ServiceAddress::parse (target).origin() != requestOrigin)
            hop.headerLines = withoutHeaders (hop.headerLines, { "Authorization" });

        // As browsers and curl do: 303 always, and 301/302 after a POST, continue as GET.
        if (result.status == 303 || ((result.status == 301 || result.status == 302) && hop.method == "POST"))
        {
            // A HEAD stays a HEAD, since a GET would fetch a body the caller did not ask for. A
            // 307 or 308 skips this block and repeats the method and body unchanged.
            if (hop.method != "HEAD")
                hop.method = "GET";
            body.reset();
            hop.headerLines = withoutHeaders (hop.headerLines, { "Content-Type", "Content-Length" });
        }

        hop.url = target;
    }
}
} // namespace RezovErizo::Wizard
