/*
 * Feeds literal addresses to the parser and to the functions that permit, log, resolve and judge
 * them, and compares the results with fixed expectations. The parsing test covers how an address
 * is split and normalised; the later ones pass whole strings and look at a decision or a resulting
 * address. Tables are run with EXPECT, which goes on after a failure, and print the address
 * concerned, so one wrong row does not hide the rest.
 */
#include "common/network/service_address.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
TEST (ServiceAddress, ParsesOriginPathAndQuery)
{
    // Scheme and host come out in lower case, while the user, password and fragment appear in none
    // of the checked parts.
    const auto a = ServiceAddress::parse ("HTTPS://user:pw@API.Example.test:8443/api/x?code=1#frag");
    ASSERT_TRUE (a.valid);
    EXPECT_EQ (a.scheme, "https");
    EXPECT_EQ (a.host, "api.example.test");
    EXPECT_EQ (a.port, 8443);
    EXPECT_EQ (a.path, "/api/x");
    EXPECT_EQ (a.query, "code=1");
    EXPECT_EQ (a.origin(), "https://api.example.test:8443");

    EXPECT_EQ (ServiceAddress::parse ("http://[::1]:9/p").host, "::1");
    EXPECT_EQ (ServiceAddress::parse ("https://h.test").port, 443);
    EXPECT_EQ (ServiceAddress::parse ("http://h.test?x").path, "");
    // The origin leaves out a default port, so two spellings of one server compare equal as text.
    EXPECT_EQ (ServiceAddress::parse ("https://h.test").origin(), ServiceAddress::parse ("https://h.test:443/x").origin());

    // In order: no text, no scheme, an unsupported scheme, no host, a port above 65535, a port
    // that is no number, a bracket never closed.
    for (const auto* bad : { "", "h.test/path", "ftp://h.test/", "https://", "https://h.test:99999/", "https://h.test:x/",
                             "https://[::1/" })
        EXPECT_FALSE (ServiceAddress::parse (bad).valid) << bad;
}

TEST (ServiceAddress, PlainHttpIsPermittedOnlyForLoopbackHosts)
{
    struct Case
    {
        const char* address;
        bool permitted;
    };
    // The look-alikes rule out comparing text prefixes: some hosts merely begin with a loopback
    // name, and in the row with "@" the loopback address is the user part, so the host is what
    // follows.
    const Case cases[] = {
        { "https://api.rezoverizo.com/api", true },
        { "https://127.0.0.1:8443/", true },
        { "http://127.0.0.1:8080/api", true },
        { "http://127.1.2.3/", true },
        { "http://localhost:5000/", true },
        { "http://LOCALHOST/", true },
        { "http://[::1]:5000/", true },
        { "http://api.rezoverizo.com/api", false },
        { "http://127.0.0.1.rezoverizo.test/", false },
        { "http://localhost.rezoverizo.test/", false },
        { "http://127.0.0.1@rezoverizo.test/", false },
        { "http://10.0.0.1/", false },
        { "ftp://127.0.0.1/", false },
        { "not an address", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isPermittedServiceAddress (c.address), c.permitted) << c.address;
}

TEST (ServiceAddress, AddressForLogDropsCredentialsQueryAndFragment)
{
    EXPECT_EQ (addressForLog ("https://u:p@h.test/api/calibrations/5?token=abc&sig=def#x"), "https://h.test/api/calibrations/5");
    EXPECT_EQ (addressForLog ("http://127.0.0.1:8080/a?b"), "http://127.0.0.1:8080/a");
    EXPECT_EQ (addressForLog ("https://h.test:443/a"), "https://h.test/a");
    // Text that does not parse still loses what follows the question mark.
    EXPECT_EQ (addressForLog ("garbage?secret=1"), "garbage");
}

TEST (ServiceAddress, ResolvesRedirectLocations)
{
    // Port, nested path and query are all present so that each row shows what is inherited:
    // "sibling" replaces only "items", "?page=3" keeps the path, and "//cdn.test/file" takes just
    // the scheme.
    const juce::String base = "https://h.test:8443/api/v1/items?page=2";
    struct Case
    {
        const char* location;
        const char* resolved;
    };
    const Case cases[] = {
        { "https://other.test/x?y", "https://other.test/x?y" },
        { "http://other.test/x", "http://other.test/x" },
        { "//cdn.test/file", "https://cdn.test/file" },
        { "/root?q=1", "https://h.test:8443/root?q=1" },
        { "sibling", "https://h.test:8443/api/v1/sibling" },
        { "?page=3", "https://h.test:8443/api/v1/items?page=3" },
        { "  /trimmed ", "https://h.test:8443/trimmed" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (resolveRedirectTarget (base, c.location), juce::String (c.resolved)) << c.location;
}

TEST (ServiceAddress, RedirectsNeverDowngradeOrLeaveForPlainHttp)
{
    struct Case
    {
        const char* from;
        const char* to;
        RedirectVerdict verdict;
    };
    // Going from https to http counts as a downgrade even between loopback addresses.
    const Case cases[] = {
        { "https://api.test/a", "https://cdn.test/b", RedirectVerdict::follow },
        { "http://127.0.0.1:1/a", "https://cdn.test/b", RedirectVerdict::follow },
        { "http://127.0.0.1:1/a", "http://localhost:2/b", RedirectVerdict::follow },
        { "https://api.test/a", "http://api.test/a", RedirectVerdict::refusedDowngrade },
        { "https://127.0.0.1/a", "http://127.0.0.1/a", RedirectVerdict::refusedDowngrade },
        { "http://127.0.0.1:1/a", "http://cdn.test/b", RedirectVerdict::refusedInsecure },
        { "https://api.test/a", "file:///etc/passwd", RedirectVerdict::refusedInvalid },
        { "https://api.test/a", "javascript:alert(1)", RedirectVerdict::refusedInvalid },
    };

    for (const auto& c : cases)
        EXPECT_EQ (judgeRedirect (c.from, c.to), c.verdict) << c.from << " -> " << c.to;
}
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard
{
// Text copied into a juce::String unchecked (JUCE's constructor from a range of UTF-8 does
// so) is refused before anything looks into it: JUCE's functions read past a malformed end.
TEST (ServiceAddressText, AddressesThatAreNotUtf8AreRefused)
{
    // The last byte announces a two-byte character whose second byte is missing.
    const char bytes[] = "http://\xd1";
    const juce::String cutShort (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + sizeof (bytes) - 1));
    EXPECT_FALSE (ServiceAddress::parse (cutShort).valid);
    EXPECT_FALSE (isPermittedServiceAddress (cutShort));
    EXPECT_EQ (addressForLog (cutShort), "(address is not valid UTF-8)");
    EXPECT_EQ (resolveRedirectTarget ("https://a.example/x", cutShort), "");
    EXPECT_EQ (judgeRedirect ("https://a.example/x", cutShort), RedirectVerdict::refusedInvalid);
}
} // namespace RezovErizo::Wizard
