/*
 * Judges whether an address may be opened outside the program and opens it if the answer is yes.
 * checkExternalUrl tests the characters and the scheme of the whole address, then passes the
 * verdict by value to the https or the mailto check, which records the host and either sets
 * allowed or returns through refuse with a reason. A mailto address with a query goes on to
 * checkMailtoHeaders. The order matters: the later checks cut at fixed offsets and treat the text
 * as ASCII because the earlier ones have already settled that.
 */
#include "common/links/external_link_policy.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/text/hex_digit.h"
#include "platform/url_opener.h"

namespace RezovErizo::Wizard
{
namespace
{
// Without '@', '[' and ']' here, user information and bracketed IPv6 hosts are refused before the
// https check starts. checkExternalUrl adds '@' for mailto alone.
constexpr const char* urlCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#&=%+,;";
constexpr const char* mailboxCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
constexpr const char* schemeCharacters = "abcdefghijklmnopqrstuvwxyz0123456789+-.";
constexpr const char* portCharacters = "0123456789";
constexpr const char* authorityEnd = "/?#";
constexpr const char* hostLabelCharacters = "abcdefghijklmnopqrstuvwxyz0123456789-";

constexpr int httpsPort = 443;
// Bounds the text before it is turned into an int, so a long run of digits cannot overflow into a
// matching number.
constexpr int maxPortDigits = 5;
constexpr int maxMailtoLength = 2048;
constexpr int authorityStart = 8; // after "https://"

constexpr const char* reasonEmpty = "empty";
constexpr const char* reasonCharacter = "whitespace / control / non-ASCII character";
constexpr const char* reasonBackslash = "backslash";
constexpr const char* reasonNoScheme = "no scheme";
constexpr const char* reasonOutsideSet = "character outside the URL set";
constexpr const char* reasonScheme = "scheme not on the allow-list";
constexpr const char* reasonNoAuthority = "no authority";
constexpr const char* reasonPort = "port";
constexpr const char* reasonHostForm = "host form";
constexpr const char* reasonHost = "host not on the allow-list";
constexpr const char* reasonMailtoLength = "mailto too long";
constexpr const char* reasonMailtoHeaders = "mailto headers";
constexpr const char* reasonMailbox = "mailbox form";
constexpr const char* reasonMailDomain = "mail domain not on the allow-list";
constexpr const char* reasonEmptyQuery = "mailto headers: empty query";
constexpr const char* reasonPairForm = "mailto headers: pair form";
constexpr const char* reasonHeaderName = "mailto headers: header not on the allow-list";
constexpr const char* reasonRepeated = "mailto headers: repeated header";
constexpr const char* reasonValueForm = "mailto headers: value form";

// Splits at every separator, keeping empty parts ("a..b" gives three parts).
juce::StringArray splitKeepingEmpty (const juce::String& text, juce::juce_wchar separator)
{
    juce::StringArray parts;
    int start = 0;
    for (;;)
    {
        const auto next = text.indexOfChar (start, separator);
        if (next < 0)
        {
            // The rest after the last separator is a part even when it is empty, so "a&" gives "a"
            // and "". Callers rely on this to notice a trailing separator.
            parts.add (text.substring (start));
            return parts;
        }
        parts.add (text.substring (start, next));
        start = next + 1;
    }
}

bool isValidHostLabel (const juce::String& label)
{
    // The character set has no capitals, so the caller must lower-case the host first. The empty
    // test is what refuses "a..b" and a leading dot.
    return label.isNotEmpty() && ! label.startsWithChar ('-') && ! label.endsWithChar ('-')
           && label.containsOnly (hostLabelCharacters);
}

bool isUnreservedValueCharacter (juce::juce_wchar c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == '_' || c == '~';
}

// A subject or body value: unreserved characters and %XX escapes of printable
// bytes; the body may also carry escaped tab, line feed and carriage return.
bool isValidHeaderValue (const juce::String& valueText, bool isBody)
{
    // Only URL characters get this far, so the value is ASCII.
    const auto value = valueText.toStdString();
    const auto length = value.size();

    for (std::size_t i = 0; i < length; ++i)
    {
        const auto c = static_cast<juce::juce_wchar> (static_cast<unsigned char> (value[i]));

        if (isUnreservedValueCharacter (c))
            continue;

        // An escape needs two more characters: "%4" has length 2, so 0 + 2 >= 2 refuses it, while
        // "%41" has length 3 and passes. A raw '+', '=' or '#' is refused here too.
        if (c != '%' || i + 2 >= length)
            return false;

        const auto high = hexDigitValue (static_cast<unsigned char> (value[i + 1]));
        const auto low = hexDigitValue (static_cast<unsigned char> (value[i + 2]));
        if (high < 0 || low < 0)
            return false;

        const auto byte = high * 16 + low;
        // Moves to the second hex digit, and the loop's own ++i then steps past it. This has to
        // come before the continue statements below, or the digits would be read again as plain
        // characters.
        i += 2;

        if (byte == 0x7f)
            return false;
        // Bytes from 0x80 up pass as well, which lets escaped UTF-8 text through.
        if (byte >= 0x20)
            continue;
        // "%0A" gives 0 * 16 + 10 = 10, a line feed: accepted in a body, refused in a subject.
        if (isBody && (byte == 0x09 || byte == 0x0a || byte == 0x0d))
            continue;
        return false;
    }

    return true;
}

ExternalUrlVerdict checkHttpsUrl (ExternalUrlVerdict verdict, const juce::String& url, const LinkAllowList& allowList)
{
    // "https:" takes up indexes 0 to 5, so the slashes must be at 6 and 7. The caller has already
    // matched the scheme; an address that ends early gives a shorter text and is refused.
    if (url.substring (6, authorityStart) != "//")
        return verdict.refuse (reasonNoAuthority);

    auto authority = url.substring (authorityStart);
    const auto end = authority.indexOfAnyOf (authorityEnd);
    if (end >= 0)
        authority = authority.substring (0, end);

    auto hostPart = authority;
    const auto colon = authority.indexOfChar (':');

    if (colon >= 0)
    {
        hostPart = authority.substring (0, colon);
        const auto port = authority.substring (colon + 1);

        // A colon with nothing after it is refused. Leading zeros count as digits, so "00443"
        // passes with the value 443, and a second colon fails the digits-only test.
        if (port.isEmpty() || port.length() > maxPortDigits || ! port.containsOnly (portCharacters)
            || port.getIntValue() != httpsPort)
            return verdict.refuse (reasonPort);
    }

    // Only one trailing dot is dropped: "example.com." becomes "example.com", but "example.com.."
    // keeps an empty last label and fails the form check below.
    auto host = hostPart.toLowerCase();
    if (host.endsWithChar ('.'))
        host = host.dropLastCharacters (1);
    // Stored before the form and list checks so that their refusals can name the host.
    verdict.host = host;

    if (host.isEmpty())
        return verdict.refuse (reasonHostForm);

    for (const auto& label : splitKeepingEmpty (host, '.'))
        if (! isValidHostLabel (label))
            return verdict.refuse (reasonHostForm);

    if (allowList.allowedLinkHosts.contains (host))
    {
        verdict.allowed = true;
        return verdict;
    }

    for (const auto& domain : allowList.allowedLinkDomains)
    {
        // The added dot ties the match to a label boundary: for the entry "example.com",
        // "a.example.com" matches and "badexample.com" does not.
        if (host == domain || host.endsWith ("." + domain))
        {
            verdict.allowed = true;
            return verdict;
        }
    }

    return verdict.refuse (reasonHost);
}
} // namespace

// Returns the verdict itself so that a check can refuse and return in one statement, keeping the
// scheme and host read so far.
ExternalUrlVerdict& ExternalUrlVerdict::refuse (const juce::String& why)
{
    allowed = false;
    reason = why;
    return *this;
}

// A bad port is refused before the host is stored, so that line reads "scheme=https host=(none):
// refused (port)".
juce::String ExternalUrlVerdict::line() const
{
    return "scheme=" + (scheme.isNotEmpty() ? scheme : juce::String ("(none)")) + " host="
           + (host.isNotEmpty() ? host : juce::String ("(none)"))
           + (allowed ? juce::String (": allowed") : ": refused (" + reason + ")");
}

ExternalUrlVerdict checkExternalUrl (const juce::String& url, const LinkAllowList& allowList)
{
    ExternalUrlVerdict verdict;

    if (url.isEmpty())
        return verdict.refuse (reasonEmpty);

    // Accepts '!' to '~' only. From here on one character is one byte, which the later conversion
    // to std::string depends on.
    for (auto p = url.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c < 0x21 || c > 0x7e)
            return verdict.refuse (reasonCharacter);
        // The URL set lacks the backslash as well; testing it here gives the refusal its own
        // reason.
        if (c == '\\')
            return verdict.refuse (reasonBackslash);
    }

    const auto colon = url.indexOfChar (':');
    // Covers both a missing colon (-1) and an empty scheme (0).
    if (colon <= 0)
        return verdict.refuse (reasonNoScheme);

    // Lower-casing makes "HTTPS:" equal to "https:". In "example.com/a:b" the text before the
    // colon contains '/', so it counts as having no scheme.
    const auto scheme = url.substring (0, colon).toLowerCase();
    if (! scheme.containsOnly (schemeCharacters))
        return verdict.refuse (reasonNoScheme);
    verdict.scheme = scheme;

    const auto allowedCharacters = juce::String (urlCharacters) + (scheme == "mailto" ? "@" : "");
    if (! url.containsOnly (allowedCharacters))
        return verdict.refuse (reasonOutsideSet);

    if (scheme == "https")
        return checkHttpsUrl (verdict, url, allowList);
    if (scheme == "mailto")
        return checkMailtoUrl (verdict, url, allowList);

    return verdict.refuse (reasonScheme);
}

ExternalUrlVerdict checkMailtoUrl (ExternalUrlVerdict verdict, const juce::String& url, const LinkAllowList& allowList)
{
    if (url.length() > maxMailtoLength)
        return verdict.refuse (reasonMailtoLength);

    // Skips the seven characters of "mailto:", which the caller has already matched in any letter
    // case.
    const auto rest = url.substring (7);
    const auto question = rest.indexOfChar ('?');
    const auto address = question < 0 ? rest : rest.substring (0, question);

    if (address.containsChar ('&'))
        return verdict.refuse (reasonMailtoHeaders);

    const auto at = address.indexOfChar ('@');
    // Refuses a missing '@', an empty local part and a second '@', so a list of full addresses
    // does not pass.
    if (address.isEmpty() || at <= 0 || address.indexOfChar (at + 1, '@') >= 0)
        return verdict.refuse (reasonMailbox);

    const auto local = address.substring (0, at);
    const auto domain = address.substring (at + 1).toLowerCase();
    verdict.host = domain;

    if (! local.containsOnly (mailboxCharacters))
        return verdict.refuse (reasonMailbox);

    // Unlike the https check, this takes neither subdomains nor a trailing dot.
    if (domain != allowList.allowedMailDomain)
        return verdict.refuse (reasonMailDomain);

    if (question < 0)
    {
        verdict.allowed = true;
        return verdict;
    }

    return checkMailtoHeaders (verdict, rest.substring (question + 1));
}

ExternalUrlVerdict checkMailtoHeaders (ExternalUrlVerdict verdict, const juce::String& query)
{
    if (query.isEmpty())
        return verdict.refuse (reasonEmptyQuery);

    juce::StringArray seen;

    for (const auto& pair : splitKeepingEmpty (query, '&'))
    {
        const auto equals = pair.indexOfChar ('=');
        // Doubled, leading or trailing '&' signs arrive here as empty pairs.
        if (pair.isEmpty() || equals <= 0)
            return verdict.refuse (reasonPairForm);

        const auto name = pair.substring (0, equals).toLowerCase();
        // A further '=' stays in the value, where isValidHeaderValue refuses it unless it is
        // escaped.
        const auto value = pair.substring (equals + 1);

        if (name != "subject" && name != "body")
            return verdict.refuse (reasonHeaderName);

        // Names are already lower case, so "Subject" after "subject" counts as a repeat.
        if (seen.contains (name))
            return verdict.refuse (reasonRepeated);
        seen.add (name);

        if (! isValidHeaderValue (value, name == "body"))
            return verdict.refuse (reasonValueForm);
    }

    verdict.allowed = true;
    return verdict;
}

bool openExternalUrlIfAllowed (const juce::String& url, juce::String& verdictLine)
{
    const auto verdict = checkExternalUrl (url);
    verdictLine = verdict.line();

    if (verdict.allowed)
        Platform::openUrlExternally (url);

    // Reports the verdict, not whether the platform managed to open the address.
    return verdict.allowed;
}

void openExternalLink (const juce::String& url, WizardDebugLogger* logger)
{
    juce::String verdictLine;

    // The opening call must stay first in the condition: with the logger test in front, a null
    // logger would keep allowed links from opening.
    if (! openExternalUrlIfAllowed (url, verdictLine) && logger != nullptr)
        logger->log (WizardDebugLogger::warning, WizardDebugLogger::ui, "WebWizard: external link refused -- " + verdictLine);
}
} // namespace RezovErizo::Wizard
