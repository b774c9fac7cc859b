/*
 * Builds a fresh settings record from the environment on each call. The two endpoints pass an
 * address check and fall back to the base address plus a path, while the client identifier and
 * grant type are taken as found once trimmed. The only state kept between calls is one flag per
 * endpoint, which limits how often a refused address is reported.
 */
#include "common/auth/device_flow_settings.h"

#include "common/network/service_address.h"
#include "common/network/service_settings.h"
#include "common/text/strict_utf8.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace RezovErizo::Wizard
{
namespace
{
// A value of blanks alone trims to empty, so it also counts as unset for both callers.
juce::String variableValue (const char* variable)
{
    const char* value = std::getenv (variable);
    // A value that is not UTF-8 counts as unset.
    return value != nullptr ? strictUtf8OrEmpty (value, std::strlen (value)).trim() : juce::String();
}

juce::String endpoint (const char* variable, const char* path, std::atomic<bool>& reported)
{
    const auto fallback = serverBaseUrl() + path;
    const auto candidate = variableValue (variable);

    if (candidate.isEmpty())
        return fallback;

    if (isPermittedServiceAddress (candidate) && ! candidate.containsAnyOf ("?#"))
        return candidate;

    // The exchange returns the old value, so when several threads meet a refused address at once,
    // exactly one of them prints.
    if (! reported.exchange (true))
        std::fprintf (stderr, "[RezovErizo] %s is not an https address (plain http is accepted only for loopback "
                              "hosts) - using %s\n",
                      variable, fallback.toRawUTF8());

    return fallback;
}

juce::String settingOr (const char* variable, const char* fallback)
{
    const auto value = variableValue (variable);
    return value.isNotEmpty() ? value : juce::String (fallback);
}
} // namespace

DeviceFlowSettings DeviceFlowSettings::current()
{
    static std::atomic<bool> codeUrlReported { false };
    static std::atomic<bool> tokenUrlReported { false };

    DeviceFlowSettings settings;
    settings.deviceCodeUrl = endpoint (deviceCodeUrlVariable, deviceCodePath, codeUrlReported);
    settings.tokenUrl = endpoint (tokenUrlVariable, tokenPath, tokenUrlReported);
    settings.clientId = settingOr (clientIdVariable, defaultClientId);
    settings.grantType = settingOr (grantTypeVariable, defaultGrantType);
    return settings;
}
} // namespace RezovErizo::Wizard
