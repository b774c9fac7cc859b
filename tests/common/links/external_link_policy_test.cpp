/*
 * Checks which addresses may leave the application and what is reported about the others. One
 * table pairs each address with its full verdict line and serves twice: first against
 * checkExternalUrl alone, then through openExternalUrlIfAllowed to show that a refused address
 * never reaches the opener. The opener is replaced by a recorder, so no browser or mail program
 * starts. A last test follows the wizard's own entry point and its log.
 */
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/links/external_link_policy.h"
#include "platform/url_opener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
// One address and the exact line expected for it. The line also decides whether the address counts
// as allowed, so there is no separate flag to keep in step.
struct Case
{
    std::string url;
    std::string verdictLine;
};

// Pads the body with "a" until the whole address has the given length. The fixed part is 35
// characters, so 2048 adds 2013 of them. A length below 35 would wrap the unsigned subtraction and
// make append throw.
std::string mailtoOfLength (std::size_t length)
{
    std::string url = "mailto:support@rezoverizo.com?body=";
    url.append (length - url.size(), 'a');
    return url;
}

// Must stay above the table: both are built at start-up in the order of their definitions, and the
// table joins strings to this one.
const std::string mailbox = "mailto:support@rezoverizo.com";

// The line shows how far the check came: scheme and host stay "(none)" until they have been
// accepted for reporting, so a changed order of checks changes the text. Of two bad characters the
// first in the address names the reason, as the space and backslash pair shows. Port 443 may be
// written 0443 but not 000443, and an empty port is refused. Schemes and hosts are reported in
// lower case, and one trailing dot is dropped from a host; with two, the one that is left fails
// the host form.
const std::vector<Case> cases = {
    // Checks that come before the scheme.
    { "", "scheme=(none) host=(none): refused (empty)" },
    { "https://rezoverizo.com/a b\\c", "scheme=(none) host=(none): refused (whitespace / control / non-ASCII character)" },
    { "https://rezoverizo.com/a\\b c", "scheme=(none) host=(none): refused (backslash)" },
    { "https://rezoverizo.com/\t", "scheme=(none) host=(none): refused (whitespace / control / non-ASCII character)" },
    { "https://rezoverizo.com/caf\xc3\xa9", "scheme=(none) host=(none): refused (whitespace / control / non-ASCII character)" },
    { "https://rezoverizo.com/\x7f", "scheme=(none) host=(none): refused (whitespace / control / non-ASCII character)" },
    { "rezoverizo.com/account", "scheme=(none) host=(none): refused (no scheme)" },
    { ":rezoverizo.com", "scheme=(none) host=(none): refused (no scheme)" },
    { "web_page://rezoverizo.com", "scheme=(none) host=(none): refused (no scheme)" },
    { "javascript:alert(document.cookie)", "scheme=javascript host=(none): refused (character outside the URL set)" },
    { "ftp://rezoverizo.com/file", "scheme=ftp host=(none): refused (scheme not on the allow-list)" },
    { "file:///etc/passwd", "scheme=file host=(none): refused (scheme not on the allow-list)" },
    { "https://user@rezoverizo.com/", "scheme=https host=(none): refused (character outside the URL set)" },
    { "https://rezoverizo.com/\"quoted\"", "scheme=https host=(none): refused (character outside the URL set)" },

    // https.
    { "https:rezoverizo.com", "scheme=https host=(none): refused (no authority)" },
    { "https://rezoverizo.com/account?tab=billing#top", "scheme=https host=rezoverizo.com: allowed" },
    { "https://rezoverizo.com?x=1", "scheme=https host=rezoverizo.com: allowed" },
    { "https://rezoverizo.com", "scheme=https host=rezoverizo.com: allowed" },
    { "https://rezoverizo.com:443/x", "scheme=https host=rezoverizo.com: allowed" },
    { "https://rezoverizo.com:0443/x", "scheme=https host=rezoverizo.com: allowed" },
    { "https://rezoverizo.com:8443/x", "scheme=https host=(none): refused (port)" },
    { "https://rezoverizo.com:/x", "scheme=https host=(none): refused (port)" },
    { "https://rezoverizo.com:000443/x", "scheme=https host=(none): refused (port)" },
    { "https://rezoverizo.com:44a/x", "scheme=https host=(none): refused (port)" },
    { "HTTPS://WWW.REZOVERIZO.COM/", "scheme=https host=www.rezoverizo.com: allowed" },
    { "https://download.rezoverizo.com./setup", "scheme=https host=download.rezoverizo.com: allowed" },
    { "https://rezoverizo.com../", "scheme=https host=rezoverizo.com.: refused (host form)" },
    { "https:///path", "scheme=https host=(none): refused (host form)" },
    { "https://bad_label.rezoverizo.com/", "scheme=https host=bad_label.rezoverizo.com: refused (host form)" },
    { "https://-bad.rezoverizo.com/", "scheme=https host=-bad.rezoverizo.com: refused (host form)" },
    { "https://bad-.rezoverizo.com/", "scheme=https host=bad-.rezoverizo.com: refused (host form)" },
    { "https://evil.rezoverizo.com/", "scheme=https host=evil.rezoverizo.com: refused (host not on the allow-list)" },
    { "https://rezoverizo.com.evil.test/", "scheme=https host=rezoverizo.com.evil.test: refused (host not on the allow-list)" },
    { "https://auth0.com/", "scheme=https host=auth0.com: allowed" },
    { "https://tenant.eu.auth0.com/authorize", "scheme=https host=tenant.eu.auth0.com: allowed" },
    { "https://notauth0.com/", "scheme=https host=notauth0.com: refused (host not on the allow-list)" },

    // mailto.
    { mailbox, "scheme=mailto host=rezoverizo.com: allowed" },
    { "MAILTO:Support@REZOVERIZO.COM", "scheme=mailto host=rezoverizo.com: allowed" },
    { mailtoOfLength (2048), "scheme=mailto host=rezoverizo.com: allowed" },
    { mailtoOfLength (2049), "scheme=mailto host=(none): refused (mailto too long)" },
    { "mailto:support+tag@rezoverizo.com", "scheme=mailto host=rezoverizo.com: refused (mailbox form)" },
    { "mailto:a@b@rezoverizo.com", "scheme=mailto host=(none): refused (mailbox form)" },
    { "mailto:@rezoverizo.com", "scheme=mailto host=(none): refused (mailbox form)" },
    { "mailto:support", "scheme=mailto host=(none): refused (mailbox form)" },
    { "mailto:", "scheme=mailto host=(none): refused (mailbox form)" },
    { "mailto:support@example.com", "scheme=mailto host=example.com: refused (mail domain not on the allow-list)" },
    { "mailto:support@rezoverizo.com&cc=boss@rezoverizo.com", "scheme=mailto host=(none): refused (mailto headers)" },
    { mailbox + "?", "scheme=mailto host=rezoverizo.com: refused (mailto headers: empty query)" },
    { mailbox + "?subject=Hi&&body=x", "scheme=mailto host=rezoverizo.com: refused (mailto headers: pair form)" },
    { mailbox + "?=x", "scheme=mailto host=rezoverizo.com: refused (mailto headers: pair form)" },
    { mailbox + "?subject", "scheme=mailto host=rezoverizo.com: refused (mailto headers: pair form)" },
    { mailbox + "?SUBJECT=", "scheme=mailto host=rezoverizo.com: allowed" },
    { mailbox + "?cc=boss", "scheme=mailto host=rezoverizo.com: refused (mailto headers: header not on the allow-list)" },
    { mailbox + "?subject=a&subject=b", "scheme=mailto host=rezoverizo.com: refused (mailto headers: repeated header)" },
    { mailbox + "?subject=Help%20please&body=line%0D%0Anext%09tab", "scheme=mailto host=rezoverizo.com: allowed" },
    { mailbox + "?body=caf%C3%A9", "scheme=mailto host=rezoverizo.com: allowed" },
    { mailbox + "?subject=line%0D%0A", "scheme=mailto host=rezoverizo.com: refused (mailto headers: value form)" },
    { mailbox + "?body=%00", "scheme=mailto host=rezoverizo.com: refused (mailto headers: value form)" },
    { mailbox + "?body=%7F", "scheme=mailto host=rezoverizo.com: refused (mailto headers: value form)" },
    { mailbox + "?body=a+b", "scheme=mailto host=rezoverizo.com: refused (mailto headers: value form)" },
    { mailbox + "?body=a=b", "scheme=mailto host=rezoverizo.com: refused (mailto headers: value form)" },
    { mailbox + "?body=%zz", "scheme=mailto host=rezoverizo.com: refused (mailto headers: value form)" },
    { mailbox + "?body=%4", "scheme=mailto host=rezoverizo.com: refused (mailto headers: value form)" },
};

TEST (ExternalLinkPolicy, AllowsAndRefusesAsTheTableSays)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url);
        // fromUTF8 is needed because some rows hold bytes above 0x7f, which JUCE's plain
        // constructor does not expect.
        const auto verdict = checkExternalUrl (juce::String::fromUTF8 (c.url.c_str()));
        EXPECT_EQ (verdict.line().toStdString(), c.verdictLine);
        // The search includes the colon and space before the word, and no refusal in the table
        // contains that text, "allow-list" included.
        EXPECT_EQ (verdict.allowed, c.verdictLine.find (": allowed") != std::string::npos);
        // A reason is present exactly when the address is refused.
        EXPECT_EQ (verdict.reason.isEmpty(), verdict.allowed);
    }
}

// Catches what would be handed to the system. Tests read opened to see both which addresses got
// through and their exact spelling.
class ExternalLinkOpeningTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Platform::setUrlOpenerForTesting ([this] (const juce::String& url) {
            opened.add (url);
            // Reports success, so a false result from the code under test can only come from the
            // policy.
            return true;
        });
    }

    // The installed lambda holds a pointer to this fixture, so it must be removed before the
    // fixture is destroyed.
    void TearDown() override { Platform::setUrlOpenerForTesting ({}); }

    juce::StringArray opened;
};

TEST_F (ExternalLinkOpeningTest, OnlyAllowedAddressesAreOpenedAndUnchanged)
{
    juce::String line;
    EXPECT_TRUE (openExternalUrlIfAllowed ("HTTPS://Rezoverizo.com/Device?Code=AB-12", line));
    EXPECT_EQ (line, "scheme=https host=rezoverizo.com: allowed");
    // The verdict names the host in lower case, but the opener gets the address as it was typed.
    // Paths and codes can depend on case, so the tidied form must not be what is opened.
    EXPECT_EQ (opened, juce::StringArray ("HTTPS://Rezoverizo.com/Device?Code=AB-12"));

    // Runs the refused rows only. The variable line is reused, so each call has to overwrite it
    // for the comparison to hold.
    for (const auto& c : cases)
    {
        if (c.verdictLine.find (": allowed") != std::string::npos)
            continue;
        SCOPED_TRACE (c.url);
        const auto url = juce::String::fromUTF8 (c.url.c_str());
        EXPECT_FALSE (openExternalUrlIfAllowed (url, line));
        EXPECT_EQ (line.toStdString(), c.verdictLine);
    }
    // The one entry is the allowed address from the start of the test.
    EXPECT_EQ (opened.size(), 1) << "no refused address was opened";
}

TEST_F (ExternalLinkOpeningTest, WizardLogsRefusedLinksOnly)
{
    WizardDebugLogger logger;
    openExternalLink ("https://rezoverizo.com/help", &logger);
    // An allowed domain appears in the query of this address, but the host is what decides.
    openExternalLink ("https://phish.example.test/login?next=rezoverizo.com", &logger);
    // The logger is optional: an allowed link opens without one.
    openExternalLink ("mailto:support@rezoverizo.com?subject=Hi", nullptr);

    EXPECT_EQ (opened, juce::StringArray ("https://rezoverizo.com/help", "mailto:support@rezoverizo.com?subject=Hi"));

    const auto lines = logger.snapshot().lines;
    // Three links were passed and one line is expected, as the two allowed ones leave no trace in
    // the log.
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0].level, WizardDebugLogger::warning);
    EXPECT_EQ (lines[0].channel, WizardDebugLogger::ui);
    // The part after the dashes is the policy's verdict line, in the same form as in the table. It
    // names the scheme and host but not the path or query.
    EXPECT_EQ (lines[0].message,
               "WebWizard: external link refused -- scheme=https host=phish.example.test: refused (host not on the allow-list)");
}
} // namespace
} // namespace RezovErizo::Wizard
