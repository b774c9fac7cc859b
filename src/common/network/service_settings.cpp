#include "common/network/service_settings.h"

#include "common/network/service_address.h"
#include "common/text/strict_utf8.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace RezovErizo::Wizard
{
namespace
{
juce::String withoutTrailingSlashes (juce::String address)
{
    while (address.endsWithChar ('/'))
        address = address.dropLastCharacters (1);
    return address;
}
} // namespace

juce::String serverBaseUrl()
{
    const char* value = std::getenv (serverBaseUrlVariable);

    if (value == nullptr || value[0] == 0)
        return defaultServerBaseUrl;

    // Not UTF-8: no address (JUCE's decoder would read past a malformed end).
    const auto candidate = withoutTrailingSlashes (strictUtf8OrEmpty (value, std::strlen (value)).trim());

    if (isPermittedServiceAddress (candidate) && ! candidate.containsAnyOf ("?#"))
        return candidate;

    static std::atomic<bool> reported { false };
    if (! reported.exchange (true))
        std::fprintf (stderr, "[RezovErizo] %s is not an https address (plain http is accepted only for loopback "
                              "hosts) - using %s\n",
                      serverBaseUrlVariable, defaultServerBaseUrl);

    return defaultServerBaseUrl;
}
} // namespace RezovErizo::Wizard
