#include "desktop/telemetry/telemetry_transport.h"

#include "common/network/http_exchange.h"
#include "common/network/service_address.h"
#include "common/network/service_settings.h"
#include "common/telemetry/scrub_rules.h"
#include "common/text/strict_utf8.h"
#include "desktop/telemetry/vasq_telemetry.h"
#include "platform/account_facts.h"
#include "platform/machine_identity.h"
#include "platform/os_version.h"
#include "platform/system_memory.h"

namespace velko::vasq::telemetry
{
namespace
{
using RezovErizo::Wizard::HttpExchange;
using Outcome = RezovErizo::Wizard::CurlTransfer::Outcome;

HttpExchange::Request exchangeRequest (const juce::String& method, const juce::String& url)
{
    HttpExchange::Request request;
    request.method = method;
    request.url = url;
    request.timeoutMs = TelemetryTransport::timeoutMs;
    request.maxBodyBytes = TelemetryTransport::maxBodyBytes;
    return request;
}
} // namespace

HttpResult TelemetryTransport::fetchText (const juce::String& url, CancelToken& token)
{
    if (token.isCancelled())
        return {};
    auto request = exchangeRequest ("GET", url);
    request.keepBodyPrefix = true; // a longer document is cut, and then does not parse
    HttpExchange exchange (&token, nullptr);
    const auto result = exchange.perform (request);
    if (result.outcome != Outcome::complete && result.outcome != Outcome::tooLarge)
        return {};
    HttpResult answer { result.status, {} };
    if (answer.status == 200)
        answer.body = RezovErizo::strictUtf8OrEmpty (result.body.getData(), result.body.getSize());
    return answer;
}

juce::StringArray TelemetryTransport::reportHeaderLines (const juce::String& url, const juce::String& installId,
                                                         const juce::String& client, const juce::String& accessToken)
{
    juce::StringArray lines { "Content-Type: application/json", "X-Velko-Install: " + installId, "X-Velko-Client: " + client };
    if (accessToken.isEmpty() || ! RezovErizo::Wizard::isPermittedServiceAddress (url))
        return lines;
    const auto authorization = "Authorization: Bearer " + accessToken;
    if (HttpExchange::headerLineProblem ({ authorization }).isEmpty())
        lines.add (authorization);
    return lines;
}

int TelemetryTransport::postJson (const juce::String& url, const juce::String& body, const juce::String& installId,
                                  const juce::String& client, const juce::String& accessToken, CancelToken& token)
{
    if (token.isCancelled())
        return 0;
    auto request = exchangeRequest ("POST", url);
    const auto utf8 = body.toStdString();
    request.body.append (utf8.data(), utf8.size());
    request.headerLines = reportHeaderLines (url, installId, client, accessToken);
    HttpExchange exchange (&token, nullptr);
    const auto result = exchange.perform (request);
    // The answer's body is not wanted: its status is the outcome, also when the body was long.
    const bool answered = result.outcome == Outcome::complete || result.outcome == Outcome::tooLarge
                       || result.outcome == Outcome::cutShort;
    return answered ? result.status : 0;
}

//==============================================================================
juce::String MachineFacts::cpu()
{
    const auto brand = RezovErizo::Platform::cpuBrandString();
    return brand.isNotEmpty() ? brand : juce::SystemStats::getCpuVendor();
}

std::int64_t MachineFacts::ramMb()
{
    return std::max<std::int64_t> (0, RezovErizo::Platform::physicalMemoryBytes()) >> 20;
}

juce::String MachineFacts::osVersion()
{
    return "Mac OSX " + RezovErizo::Platform::operatingSystemVersion();
}

juce::String MachineFacts::arch()
{
    return RezovErizo::Platform::machineArchitecture();
}

juce::StringArray MachineFacts::identifyingWords()
{
    return RezovErizo::Wizard::gatherIdentityCandidates (RezovErizo::Platform::userName(), RezovErizo::Platform::fullUserName(),
                                                         RezovErizo::Platform::accountHomeFolder(),
                                                         RezovErizo::Platform::hostName());
}

//==============================================================================
juce::String telemetryReportUrl()
{
    return RezovErizo::Wizard::serviceAddressSetting (reportUrlVariable, RezovErizo::Wizard::serverBaseUrl() + defaultReportPath);
}

juce::String telemetryFlagUrl()
{
    return RezovErizo::Wizard::serviceAddressSetting (flagUrlVariable, RezovErizo::Wizard::serverBaseUrl() + defaultFlagPath);
}
} // namespace velko::vasq::telemetry
