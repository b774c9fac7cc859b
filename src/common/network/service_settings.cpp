#include "common/network/service_settings.h"

#include "common/network/service_address.h"
#include "common/text/strict_utf8.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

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

/** The address an environment variable gives when it is permitted, else the default;
    a refused value is reported once per variable (the flag is the caller's). */
juce::String addressSetting (const char* variable, const juce::String& fallback, std::atomic<bool>& reported)
{
    const char* value = std::getenv (variable);

    if (value == nullptr || value[0] == 0)
        return fallback;

    // Not UTF-8: no address (JUCE's decoder would read past a malformed end).
    const auto candidate = withoutTrailingSlashes (strictUtf8OrEmpty (value, std::strlen (value)).trim());

    if (isPermittedServiceAddress (candidate) && ! candidate.containsAnyOf ("?#"))
        return candidate;

    if (! reported.exchange (true))
        std::fprintf (stderr, "[RezovErizo] %s is not an https address (plain http is accepted only for loopback "
                              "hosts) - using %s\n",
                      variable, fallback.toRawUTF8());

    return fallback;
}
} // namespace

juce::String serverBaseUrl()
{
    static std::atomic<bool> reported { false };
    return addressSetting (serverBaseUrlVariable, defaultServerBaseUrl, reported);
}

juce::String siteCheckUrl()
{
    static std::atomic<bool> reported { false };
    return addressSetting (siteCheckUrlVariable, defaultSiteCheckUrl, reported);
}

juce::String serviceAddressSetting (const char* variable, const juce::String& fallback)
{
    static std::mutex mutex;
    static std::map<std::string, std::atomic<bool>> reported; // nodes stay put: safe to use unlocked
    std::atomic<bool>* flag = nullptr;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        flag = &reported[variable];
    }
    return addressSetting (variable, fallback, *flag);
}
} // namespace RezovErizo::Wizard
