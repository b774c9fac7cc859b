#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The parts of an absolute http or https address that the network client judges:
    where it goes (scheme, host, port) and what may be logged of it.

    Plain functions of their arguments; safe from any thread. */
struct ServiceAddress
{
    bool valid = false;
    juce::String scheme;   // lower case: "http" or "https"
    juce::String host;     // lower case; IPv6 literals without brackets
    int port = 0;          // the explicit port, else 80 or 443
    juce::String path;     // from the first "/" after the authority, before "?" or "#"; may be empty
    juce::String query;    // after "?", before "#"; empty when none

    /** Not valid for text that is not strict UTF-8. */
    static ServiceAddress parse (const juce::String& address);

    /** scheme://host:port, with the port always written, so that two addresses share
        an origin exactly when their origins are equal texts. */
    juce::String origin() const;

    /** localhost, any 127.x.x.x address, or ::1. */
    bool isLoopbackHost() const;
};

/** True for https addresses, and for http addresses whose host is a loopback host:
    nothing else may carry a request (plain http would expose tokens on the wire). */
bool isPermittedServiceAddress (const juce::String& address);

/** The address with no user information, query or fragment, for log lines: query
    strings may carry codes and signatures. */
juce::String addressForLog (const juce::String& address);

/** The absolute address a Location header names, resolved against the address of
    the request that received it; empty when either is not strict UTF-8. */
juce::String resolveRedirectTarget (const juce::String& requestAddress, const juce::String& location);

enum class RedirectVerdict
{
    follow,
    refusedDowngrade, // https to http
    refusedInsecure,  // to plain http on a host that is not loopback
    refusedInvalid,   // not an http or https address
};

/** Whether a redirect from one address to another may be followed. */
RedirectVerdict judgeRedirect (const juce::String& fromAddress, const juce::String& toAddress);

/** A short reason for a refused verdict, for the log. */
const char* describeRedirectVerdict (RedirectVerdict verdict) noexcept;
} // namespace RezovErizo::Wizard
