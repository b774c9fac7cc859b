#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The base address of the maker's web service, used when nothing overrides it. */
inline constexpr const char* defaultServerBaseUrl = "https://api.rezoverizo.com";

/** The environment variable that overrides the base address (for a staging service,
    or the loopback stand-in of the tests). */
inline constexpr const char* serverBaseUrlVariable = "REZOVERIZO_SERVICE_URL";

/** A page of the maker's web site that the wizard's reachability check asks for when
    the service does not answer, to tell a service outage from a machine offline. */
inline constexpr const char* defaultSiteCheckUrl = "https://www.rezoverizo.com";

/** The environment variable that overrides the site check's address. */
inline constexpr const char* siteCheckUrlVariable = "REZOVERIZO_SITE_CHECK_URL";

/** The base address of the maker's web service: scheme, host and optional port (and
    path prefix), without a trailing "/"; request paths beginning with "/" are
    appended to it. The value of REZOVERIZO_SERVICE_URL when it is set and permitted
    (https, or plain http to a loopback host, without query or fragment), else
    defaultServerBaseUrl. A refused override is reported once on standard error.

    Read on every call, so that it is the same in every program; safe from any thread. */
juce::String serverBaseUrl();

/** The site check's address: REZOVERIZO_SITE_CHECK_URL under the same rules as the
    base address, else defaultSiteCheckUrl. Safe from any thread. */
juce::String siteCheckUrl();

/** Another address setting under the base address's rules: the value of the variable
    when it is set and permitted, without query or fragment and trailing "/", else the
    fallback. A refused value is reported once per variable on standard error. Safe
    from any thread. */
juce::String serviceAddressSetting (const char* variable, const juce::String& fallback);
} // namespace RezovErizo::Wizard
