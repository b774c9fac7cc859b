#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The addresses embedded pages may open outside the program. Entries are lower
    case, without a trailing dot and without a port. The values are fixed when the
    program is built; every program uses the same ones. */
struct LinkAllowList
{
    juce::StringArray allowedLinkHosts;   // https hosts, compared exactly
    juce::StringArray allowedLinkDomains; // https domains, with every subdomain
    juce::String allowedMailDomain;       // the only mailto domain

    /** The maker's web domain, its web and download hosts; one outside service's
        domain; mail to the maker's web domain. */
    static const LinkAllowList& shipped();
};
} // namespace RezovErizo::Wizard
