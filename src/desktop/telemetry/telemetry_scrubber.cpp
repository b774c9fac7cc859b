#include "desktop/telemetry/telemetry_scrubber.h"

#include "common/telemetry/scan_primitives.h"

#include <optional>
#include <string>
#include <string_view>

namespace velko::vasq::telemetry
{
namespace
{
using RezovErizo::Wizard::ScrubMatch;
using namespace RezovErizo::Wizard::ScanPrimitives;

bool isHex (char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isHexLetter (char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/** Exactly n hex bytes at pos. */
bool hexRun (std::string_view text, std::size_t pos, std::size_t n)
{
    if (pos > text.size() || text.size() - pos < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (! isHex (text[pos + i]))
            return false;
    return true;
}

/** Past at most max bytes accepted from pos. */
template <typename Accept>
std::size_t skipAtMost (std::string_view text, std::size_t pos, std::size_t max, Accept accept)
{
    const auto start = pos;
    while (pos < text.size() && pos - start < max && accept (text[pos]))
        ++pos;
    return pos;
}

bool boundaryAt (std::string_view text, std::size_t pos)
{
    const bool before = pos > 0 && isWordByte (text[pos - 1]);
    const bool after = pos < text.size() && isWordByte (text[pos]);
    return before != after;
}

ScrubRule makeRule (std::string replacement, std::string needle,
                    std::function<std::optional<ScrubMatch> (std::string_view, std::size_t)> find)
{
    ScrubRule rule;
    rule.find = std::move (find);
    rule.replacement = std::move (replacement);
    rule.needle = std::move (needle);
    return rule;
}

/** The rule for a case-insensitive literal followed by what tail accepts from the end of the
    literal (the match's end, or nothing); a failed attempt moves on to the next occurrence. */
template <typename Tail>
ScrubRule literalRule (std::string lowerLiteral, std::string replacement, Tail tail)
{
    auto needle = lowerLiteral;
    return makeRule (std::move (replacement), std::move (needle),
                     [lowerLiteral, tail] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
                         for (std::size_t p = from; p < text.size(); ++p)
                         {
                             if (lowerAscii (text[p]) != lowerLiteral[0] || ! literalAt (text, p, lowerLiteral))
                                 continue;
                             if (const auto end = tail (text, p + lowerLiteral.size()))
                                 return ScrubMatch { p, *end, {}, {} };
                         }
                         return std::nullopt;
                     });
}

/** [^\s"'<>)\]]* : a device UID's rest up to white space, a quote, a bracket or an angle. */
std::optional<std::size_t> uidTail (std::string_view text, std::size_t q)
{
    return skipWhile (text, q, [] (char c) { return ! (isSpaceByte (c) || isOneOf (c, "\"'<>)]")); });
}

/** \{0\.0\.[0-9]\.[0-9A-Fa-f]{8}\}(\.\{[0-9A-Fa-f-]{0,36}\}?)?  (case-sensitive) */
ScrubRule endpointIdRule()
{
    return makeRule ("<endpoint-id>", "{0.0.", [] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        for (auto p = text.find ("{0.0.", from); p != std::string_view::npos; p = text.find ("{0.0.", p + 1))
        {
            auto q = p + 5;
            if (q + 11 > text.size() || ! isDigit (text[q]) || text[q + 1] != '.' || ! hexRun (text, q + 2, 8) || text[q + 10] != '}')
                continue;
            q += 11;
            if (q + 1 < text.size() && text[q] == '.' && text[q + 1] == '{')
            {
                q = skipAtMost (text, q + 2, 36, [] (char c) { return isHex (c) || c == '-'; });
                if (q < text.size() && text[q] == '}')
                    ++q;
            }
            return ScrubMatch { p, q, {}, {} };
        }
        return std::nullopt;
    });
}

/** \{[0-9A-Fa-f]{8}-[0-9A-Fa-f-]{0,27}\}?  (case-sensitive) */
ScrubRule bracedGuidRule()
{
    return makeRule ("<guid>", "-", [] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        for (auto p = text.find ('{', from); p != std::string_view::npos; p = text.find ('{', p + 1))
        {
            if (! hexRun (text, p + 1, 8) || p + 9 >= text.size() || text[p + 9] != '-')
                continue;
            auto q = skipAtMost (text, p + 10, 27, [] (char c) { return isHex (c) || c == '-'; });
            if (q < text.size() && text[q] == '}')
                ++q;
            return ScrubMatch { p, q, {}, {} };
        }
        return std::nullopt;
    });
}

/** [0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{1,4}(-[0-9A-Fa-f]{0,12}){0,2}  (case-sensitive) */
ScrubRule guidRule()
{
    return makeRule ("<guid>", "-", [] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        for (std::size_t p = from; p + 15 <= text.size(); ++p)
        {
            if (! hexRun (text, p, 8) || text[p + 8] != '-' || ! hexRun (text, p + 9, 4) || text[p + 13] != '-')
                continue;
            auto q = skipAtMost (text, p + 14, 4, isHex);
            if (q == p + 14)
                continue;
            for (int group = 0; group < 2 && q < text.size() && text[q] == '-'; ++group)
                q = skipAtMost (text, q + 1, 12, isHex);
            return ScrubMatch { p, q, {}, {} };
        }
        return std::nullopt;
    });
}

/** AppleUSBAudioEngine:[^:\r\n"'<>]{0,128}:[^:\r\n"'<>]{0,128}:[^:\s"'<>]*(:[0-9,]*)?
    (case-insensitive). Each bounded field stops at the first byte outside its set or after
    128 bytes, and only a ":" may follow it: a shorter field would end before another byte
    of the set, never before a ":". */
ScrubRule usbAudioUidRule()
{
    return literalRule ("appleusbaudioengine:", "<coreaudio-uid>", [] (std::string_view text, std::size_t q) -> std::optional<std::size_t> {
        const auto fieldByte = [] (char c) { return ! isOneOf (c, ":\r\n\"'<>"); };
        for (int field = 0; field < 2; ++field)
        {
            q = skipAtMost (text, q, 128, fieldByte);
            if (q >= text.size() || text[q] != ':')
                return std::nullopt;
            ++q;
        }
        q = skipWhile (text, q, [] (char c) { return ! (c == ':' || isSpaceByte (c) || isOneOf (c, "\"'<>")); });
        if (q < text.size() && text[q] == ':')
            q = skipWhile (text, q + 1, [] (char c) { return isDigit (c) || c == ','; });
        return q;
    });
}

/** (alsa|bluez)_(output|input|card|sink|source)\.[^\s"'<>)\]]*  (case-insensitive) */
ScrubRule nodeNameRule()
{
    return makeRule ("<node-name>", "_", [] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        static const char* const systems[] = { "alsa_", "bluez_" };
        static const char* const kinds[] = { "output.", "input.", "card.", "sink.", "source." };
        for (std::size_t p = from; p < text.size(); ++p)
        {
            const auto first = lowerAscii (text[p]);
            if (first != 'a' && first != 'b')
                continue;
            for (const std::string_view system : systems)
            {
                if (! literalAt (text, p, system))
                    continue;
                for (const std::string_view kind : kinds)
                    if (literalAt (text, p + system.size(), kind))
                        return ScrubMatch { p, *uidTail (text, p + system.size() + kind.size()), {}, {} };
            }
        }
        return std::nullopt;
    });
}

/** \b([0-9A-Fa-f]{2}[-:]){5}[0-9A-Fa-f]{2}\b  (case-sensitive) */
ScrubRule macRule()
{
    return makeRule ("<mac>", {}, [] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        for (std::size_t p = from; p + 17 <= text.size(); ++p)
        {
            if (! boundaryAt (text, p))
                continue;
            bool ok = true;
            for (std::size_t pair = 0; pair < 6 && ok; ++pair)
            {
                const auto at = p + pair * 3;
                ok = hexRun (text, at, 2) && (pair == 5 || text[at + 2] == '-' || text[at + 2] == ':');
            }
            if (ok && boundaryAt (text, p + 17))
                return ScrubMatch { p, p + 17, {}, {} };
        }
        return std::nullopt;
    });
}

/** \b(0x)?(?=[0-9A-Fa-f]*[A-Fa-f])(?=[0-9A-Fa-f]*[0-9])[0-9A-Fa-f]{12,}\b  (case-sensitive).

    The hex run is taken whole: it ends before a non-hex byte, and a shorter run would end
    between two word bytes, where "\b" cannot hold. So a start matches when its whole run has
    12 or more bytes, a letter a-f and a digit, and no word byte follows it. A start inside a
    run fails its "\b" at once, so every run is walked once. */
ScrubRule hexIdRule()
{
    return makeRule ("<hex-id>", {}, [] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        const auto runEnd = [&] (std::size_t q) -> std::optional<std::size_t> {
            bool letter = false, digit = false;
            auto e = q;
            for (; e < text.size() && isHex (text[e]); ++e)
            {
                letter = letter || isHexLetter (text[e]);
                digit = digit || isDigit (text[e]);
            }
            if (e - q < 12 || ! letter || ! digit || (e < text.size() && isWordByte (text[e])))
                return std::nullopt;
            return e;
        };
        for (std::size_t p = from; p < text.size(); ++p)
        {
            if (! isHex (text[p]) || (p > 0 && isWordByte (text[p - 1])))
                continue;
            if (text[p] == '0' && p + 1 < text.size() && text[p + 1] == 'x')
                if (const auto e = runEnd (p + 2))
                    return ScrubMatch { p, *e, {}, {} };
            if (const auto e = runEnd (p))
                return ScrubMatch { p, *e, {}, {} };
        }
        return std::nullopt;
    });
}

/** The secret rules for "Bearer" values and URL query secrets, which also run before the
    identifier rules: a GUID-shaped token after "Bearer" would otherwise become "<guid>" and
    its tail would be left in the text. Running them twice changes nothing more. */
const std::vector<ScrubRule>& tokenRulesFirst()
{
    static const std::vector<ScrubRule> rules { secretRules()[9], secretRules()[10] };
    return rules;
}
} // namespace

const std::vector<ScrubRule>& identifierRules()
{
    static const std::vector<ScrubRule> rules = [] {
        std::vector<ScrubRule> r;
        r.push_back (endpointIdRule());
        r.push_back (bracedGuidRule());
        r.push_back (guidRule());
        r.push_back (usbAudioUidRule());
        r.push_back (literalRule ("appleusbaudioengine:", "<coreaudio-uid>", uidTail));
        r.push_back (nodeNameRule());
        r.push_back (literalRule ("applefwaudioengineguid:", "<coreaudio-uid>", uidTail));
        r.push_back (macRule());
        r.push_back (hexIdRule());
        return r;
    }();
    return rules;
}

const std::vector<ScrubRule>& secretRules()
{
    return RezovErizo::Wizard::secretScrubRules();
}

const std::vector<ScrubRule>& homePathRules()
{
    return RezovErizo::Wizard::homePathScrubRules();
}

juce::String scrubText (const juce::String& text, const IdentifyingWords& words)
{
    using RezovErizo::Wizard::applyScrubRules;
    if (text.isEmpty())
        return text;
    try
    {
        std::string bytes = text.toStdString();
        if (! applyScrubRules (bytes, tokenRulesFirst()) || ! applyScrubRules (bytes, identifierRules()))
            return scrubErrorMarker;
        if (bytes.empty())
            return {};
        applyScrubRules (bytes, secretRules());
        if (bytes == scrubErrorMarker)
            return scrubErrorMarker;
        if (! applyScrubRules (bytes, homePathRules()))
            return scrubErrorMarker;
        return RezovErizo::Wizard::replaceIdentityWords (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()), words);
    }
    catch (...)
    {
        return scrubErrorMarker;
    }
}

const IdentifyingWords& LazyTokens::words()
{
    std::call_once (once, [this] { buildIdentifyingWords (*this); });
    return list;
}

void buildIdentifyingWords (LazyTokens& tokens)
{
    tokens.list = RezovErizo::Wizard::prepareIdentityWords (tokens.wordSource ? tokens.wordSource() : juce::StringArray());
}
} // namespace velko::vasq::telemetry
