#pragma once

#include "common/network/network_helper.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace velko::vasq::telemetry
{
struct HttpResult;

/** The cancellation that the host telemetry's two transports share: cancelled once and for
    good by the service's destructor, it aborts the exchange in flight and makes every later
    one answer 0 without connecting. The network client's own token (its mutex guards the
    exchange in flight). */
using CancelToken = RezovErizo::Wizard::NetworkHelper::CancelToken;

/** The host telemetry's HTTP exchanges, on the network client's libcurl layer (HttpExchange):
    one attempt each, no retries, an 8000 ms deadline for the whole exchange, at most 65536
    bytes of answer, and nothing logged. They block: the service calls them on its worker only.
    Plain functions; any thread. */
struct TelemetryTransport
{
    static constexpr int timeoutMs = 8000;
    static constexpr std::size_t maxBodyBytes = 65536;

    /** GET of the flag document: the status (0 for no answer, cancelled or cut short) and, for
        200 only, the body, cut at maxBodyBytes (a body that is not UTF-8 reads empty). */
    static HttpResult fetchText (const juce::String& url, CancelToken& token);

    /** POST of a report: the answer's status, 0 when none came. */
    static int postJson (const juce::String& url, const juce::String& body, const juce::String& installId,
                         const juce::String& client, const juce::String& accessToken, CancelToken& token);

    /** The POST's header lines, in order: "Content-Type: application/json", "X-Velko-Install: "
        + id, "X-Velko-Client: " + client, then "Authorization: Bearer " + token. The token goes
        only to an https or loopback address, and only when it holds no line break or other
        control character (that would add a header of its own); otherwise the report goes
        without it. */
    static juce::StringArray reportHeaderLines (const juce::String& url, const juce::String& installId,
                                                const juce::String& client, const juce::String& accessToken);
};

/** The facts about this machine that every host telemetry report carries, and the words that
    identify its user. Read from the platform layer; any thread. */
struct MachineFacts
{
    /** The processor's brand ("model name" of /proc/cpuinfo), else the CPU vendor. */
    static juce::String cpu();
    /** Installed memory in MB (physical pages times page size, shifted right by 20); 0 when unknown. */
    static std::int64_t ramMb();
    /** "Mac OSX " + the system's version (the identity form the service reads). */
    static juce::String osVersion();
    /** The machine's architecture as uname(2) names it ("x86_64"). */
    static juce::String arch();
    /** The account's user name, full name and each word of it, the home folder's name and the
        host name: trimmed, longer than 2 characters, not a generic account word, once each
        ignoring case. Read afresh on every call. */
    static juce::StringArray identifyingWords();
};

/** The settings that name the host telemetry's two addresses, and their defaults below the
    service's base address. */
inline constexpr const char* reportUrlVariable = "REZOVERIZO_VASQ_TELEMETRY_URL";
inline constexpr const char* flagUrlVariable = "REZOVERIZO_VASQ_FLAG_URL";
inline constexpr const char* defaultReportPath = "/api/telemetry/vasq/report";
inline constexpr const char* defaultFlagPath = "/api/telemetry/vasq/flag";

juce::String telemetryReportUrl();
juce::String telemetryFlagUrl();
} // namespace velko::vasq::telemetry
