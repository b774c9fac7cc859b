#include "common/network/service_address.h"

#include "common/text/strict_utf8.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr int httpPort = 80;
constexpr int httpsPort = 443;

bool isIpv4Loopback (const juce::String& host)
{
    juce::StringArray parts;
    parts.addTokens (host, ".", {});

    if (parts.size() != 4 || parts[0] != "127")
        return false;

    for (const auto& part : parts)
        if (part.isEmpty() || part.length() > 3 || ! part.containsOnly ("0123456789") || part.getIntValue() > 255)
            return false;

    return true;
}

// The part of an address before the first "?" or "#".
juce::String withoutQueryOrFragment (const juce::String& address)
{
    const auto cut = address.indexOfAnyOf ("?#");
    return cut < 0 ? address : address.substring (0, cut);
}
} // namespace

ServiceAddress ServiceAddress::parse (const juce::String& address)
{
    ServiceAddress result;
    if (! holdsStrictUtf8 (address))
        return result;

    const auto schemeEnd = address.indexOf ("://");

    if (schemeEnd <= 0)
        return result;

    result.scheme = address.substring (0, schemeEnd).toLowerCase();

    if (result.scheme != "http" && result.scheme != "https")
        return result;

    const auto rest = address.substring (schemeEnd + 3);
    auto authorityEnd = rest.indexOfAnyOf ("/?#");
    if (authorityEnd < 0)
        authorityEnd = rest.length();

    auto authority = rest.substring (0, authorityEnd);
    authority = authority.fromLastOccurrenceOf ("@", false, false); // drop user information

    const auto afterAuthority = rest.substring (authorityEnd);
    const auto fragmentStart = afterAuthority.indexOfChar ('#');
    const auto beforeFragment = fragmentStart < 0 ? afterAuthority : afterAuthority.substring (0, fragmentStart);
    const auto queryStart = beforeFragment.indexOfChar ('?');
    result.path = queryStart < 0 ? beforeFragment : beforeFragment.substring (0, queryStart);
    result.query = queryStart < 0 ? juce::String() : beforeFragment.substring (queryStart + 1);

    juce::String portText;

    if (authority.startsWithChar ('['))
    {
        const auto close = authority.indexOfChar (']');
        if (close < 0)
            return result;
        result.host = authority.substring (1, close);
        const auto afterHost = authority.substring (close + 1);
        if (afterHost.isNotEmpty())
        {
            if (! afterHost.startsWithChar (':'))
                return result;
            portText = afterHost.substring (1);
        }
    }
    else
    {
        const auto colon = authority.lastIndexOfChar (':');
        result.host = colon < 0 ? authority : authority.substring (0, colon);
        if (colon >= 0)
            portText = authority.substring (colon + 1);
    }

    result.host = result.host.toLowerCase();

    if (result.host.isEmpty())
        return result;

    if (portText.isNotEmpty())
    {
        if (! portText.containsOnly ("0123456789") || portText.length() > 5 || portText.getIntValue() < 1
            || portText.getIntValue() > 65535)
            return result;
        result.port = portText.getIntValue();
    }
    else
    {
        result.port = result.scheme == "https" ? httpsPort : httpPort;
    }

    result.valid = true;
    return result;
}

juce::String ServiceAddress::origin() const
{
    const auto hostText = host.containsChar (':') ? "[" + host + "]" : host;
    return scheme + "://" + hostText + ":" + juce::String (port);
}

bool ServiceAddress::isLoopbackHost() const
{
    return host == "localhost" || host == "::1" || isIpv4Loopback (host);
}

bool isPermittedServiceAddress (const juce::String& address)
{
    const auto parsed = ServiceAddress::parse (address);
    return parsed.valid && (parsed.scheme == "https" || parsed.isLoopbackHost());
}

juce::String addressForLog (const juce::String& address)
{
    if (! holdsStrictUtf8 (address))
        return "(address is not valid UTF-8)";

    const auto parsed = ServiceAddress::parse (address);

    if (! parsed.valid)
        return withoutQueryOrFragment (address).fromLastOccurrenceOf ("@", false, false);

    const auto defaultPort = parsed.scheme == "https" ? httpsPort : httpPort;
    const auto hostText = parsed.host.containsChar (':') ? "[" + parsed.host + "]" : parsed.host;
    const auto portText = parsed.port == defaultPort ? juce::String() : ":" + juce::String (parsed.port);
    return parsed.scheme + "://" + hostText + portText + parsed.path;
}

juce::String resolveRedirectTarget (const juce::String& requestAddress, const juce::String& location)
{
    if (! holdsStrictUtf8 (requestAddress) || ! holdsStrictUtf8 (location))
        return {};

    const auto target = location.trim();

    // An absolute address names its own scheme ("https:", "http:", or anything else
    // that judgeRedirect will then refuse).
    const auto colon = target.indexOfChar (':');
    const auto firstSeparator = target.indexOfAnyOf ("/?#");
    if (colon > 0 && (firstSeparator < 0 || colon < firstSeparator))
        return target;

    const auto base = ServiceAddress::parse (requestAddress);
    if (! base.valid)
        return target;

    if (target.startsWith ("//"))
        return base.scheme + ":" + target;

    const auto hostText = base.host.containsChar (':') ? "[" + base.host + "]" : base.host;
    const auto authority = base.scheme + "://" + hostText + ":" + juce::String (base.port);

    if (target.startsWithChar ('/'))
        return authority + target;

    const auto basePath = base.path.isEmpty() ? juce::String ("/") : base.path;

    if (target.startsWithChar ('?'))
        return authority + basePath + target;

    if (target.startsWithChar ('#') || target.isEmpty())
        return authority + basePath + (base.query.isEmpty() ? juce::String() : "?" + base.query);

    return authority + basePath.upToLastOccurrenceOf ("/", true, false) + target;
}

RedirectVerdict judgeRedirect (const juce::String& fromAddress, const juce::String& toAddress)
{
    const auto from = ServiceAddress::parse (fromAddress);
    const auto to = ServiceAddress::parse (toAddress);

    if (! to.valid)
        return RedirectVerdict::refusedInvalid;

    if (from.scheme == "https" && to.scheme == "http")
        return RedirectVerdict::refusedDowngrade;

    if (to.scheme == "http" && ! to.isLoopbackHost())
        return RedirectVerdict::refusedInsecure;

    return RedirectVerdict::follow;
}

const char* describeRedirectVerdict (RedirectVerdict verdict) noexcept
{
    switch (verdict)
    {
        case RedirectVerdict::follow: return "followed";
        case RedirectVerdict::refusedDowngrade: return "https to http";
        case RedirectVerdict::refusedInsecure: return "plain http to a host that is not loopback";
        case RedirectVerdict::refusedInvalid: return "not an http or https address";
    }
    return "refused";
}
} // namespace RezovErizo::Wizard
