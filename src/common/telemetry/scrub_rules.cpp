/*
 * Removes secrets, home-folder paths and personal names from text by two separate routes. For the
 * first two, a builder per pattern packs a scanner, a replacement and a needle into a ScrubRule;
 * applyScrubRules walks a table of them in order, and replaceAll calls a rule's scanner again from
 * the end of the last match until it finds nothing. Names take the other route: gathered
 * candidates become lowered words, longest first, which replaceIdentityWords compares with a
 * lowered copy of the text, code point by code point. The rule tables and the locale's character
 * table are built on first use and kept.
 */
#include "common/telemetry/scrub_rules.h"

#include "common/telemetry/scan_primitives.h"

#include <algorithm>
#include <locale>
#include <new>
#include <stdexcept>

namespace RezovErizo::Wizard
{
namespace
{
using namespace ScanPrimitives;

//==============================================================================
/** "name"\s*:\s*"[^"]*"?  (case-insensitive) */
ScrubRule jsonMemberRule (const std::string& name)
{
    // The quotes are part of the literal, so the rule for "token" passes over "refresh_token". The
    // name must be lower case, since literalAt lowers only the text's side.
    const std::string quoted = "\"" + name + "\"";
    ScrubRule rule;
    rule.needle = quoted;
    // The name is written as the rule spells it and the white space goes: "Token" : "abc" becomes
    // "token":"[REDACTED]".
    rule.replacement = quoted + ":\"[REDACTED]\"";
    rule.find = [quoted] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        for (std::size_t p = from; p < text.size(); ++p)
        {
            if (text[p] != '"' || ! literalAt (text, p, quoted))
                continue;
            auto q = skipWhile (text, p + quoted.size(), isSpaceByte);
            if (q >= text.size() || text[q] != ':')
                continue;
            q = skipWhile (text, q + 1, isSpaceByte);
            if (q >= text.size() || text[q] != '"')
                continue;
            // Without a closing quote the match runs to the end of the text, so a value cut off in
            // mid-string is removed as well.
            const auto close = text.find ('"', q + 1);
            return ScrubMatch { p, close == std::string_view::npos ? text.size() : close + 1, {}, {} };
        }
        return std::nullopt;
    };
    return rule;
}

/** Bearer\s+[A-Za-z0-9\-_\.~+/]+=*  (case-insensitive) */
ScrubRule bearerRule()
{
    ScrubRule rule;
    rule.needle = "bearer";
    rule.replacement = "Bearer [REDACTED]";
    rule.find = [] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        const auto tokenByte = [] (char c) { return isAlnum (c) || isOneOf (c, "-_.~+/"); };
        for (std::size_t p = from; p < text.size(); ++p)
        {
            if (lowerAscii (text[p]) != 'b' || ! literalAt (text, p, "bearer"))
                continue;
            // 6 is the length of "bearer". At least one white-space byte must follow it, so
            // "bearer:" and "bearers" do not match.
            const auto spaces = skipWhile (text, p + 6, isSpaceByte);
            if (spaces == p + 6)
                continue;
            auto q = spaces;
            while (q < text.size() && tokenByte (text[q]))
                ++q;
            if (q == spaces)
                continue;
            while (q < text.size() && text[q] == '=')
                ++q;
            return ScrubMatch { p, q, {}, {} };
        }
        return std::nullopt;
    };
    return rule;
}

/** ([?&])(refresh_token|access_token|id_token|password|token|code)=([^&\s\"#]+)  (case-insensitive) */
ScrubRule querySecretRule()
{
    ScrubRule rule;
    rule.needle = "=";
    rule.replacement = "$1$2=[REDACTED]";
    rule.find = [] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        static const char* const names[] = { "refresh_token", "access_token", "id_token", "password", "token", "code" };
        const auto valueByte = [] (char c) { return ! (c == '&' || c == '"' || c == '#' || isSpaceByte (c)); };
        for (std::size_t p = from; p < text.size(); ++p)
        {
            if (text[p] != '?' && text[p] != '&')
                continue;
            for (const std::string_view name : names)
            {
                const auto eq = p + 1 + name.size();
                if (! literalAt (text, p + 1, name) || eq >= text.size() || text[eq] != '=')
                    continue;
                auto q = eq + 1;
                while (q < text.size() && valueByte (text[q]))
                    ++q;
                if (q == eq + 1)
                    continue;
                // The match ends before the next "&", which can then open a match of its own:
                // "?code=a&token=b" becomes "?code=[REDACTED]&token=[REDACTED]". Both groups are
                // views into text and live only as long as it does.
                return ScrubMatch { p, q, text.substr (p, 1), text.substr (p + 1, name.size()) };
            }
        }
        return std::nullopt;
    };
    return rule;
}

/** \b[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*  (case-sensitive)

    The local part runs greedily to the first byte outside its set, which must be "@":
    every start inside one run meets the same end, so a run is tried once. */
ScrubRule emailRule()
{
    ScrubRule rule;
    rule.needle = "@";
    rule.replacement = "[REDACTED_EMAIL]";
    rule.find = [] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        const auto localByte = [] (char c) { return isAlnum (c) || isOneOf (c, "._%+-"); };
        const auto domainByte = [] (char c) { return isAlnum (c) || c == '-'; };
        std::size_t p = from;
        while (p < text.size())
        {
            if (! localByte (text[p]))
            {
                ++p;
                continue;
            }
            auto runEnd = p;
            while (runEnd < text.size() && localByte (text[runEnd]))
                ++runEnd;
            std::size_t q = runEnd + 1;
            const bool domain = runEnd < text.size() && text[runEnd] == '@' && q < text.size() && domainByte (text[q]);
            if (domain)
            {
                // The leftmost start in the run at a word boundary.
                for (auto s = p; s < runEnd; ++s)
                {
                    const bool before = s > 0 && isWordByte (text[s - 1]);
                    if (before == isWordByte (text[s]))
                        continue;
                    while (q < text.size() && domainByte (text[q]))
                        ++q;
                    while (q + 1 < text.size() && text[q] == '.' && domainByte (text[q + 1]))
                    {
                        q += 2;
                        while (q < text.size() && domainByte (text[q]))
                            ++q;
                    }
                    return ScrubMatch { s, q, {}, {} };
                }
            }
            p = runEnd;
        }
        return std::nullopt;
    };
    return rule;
}

/** [A-Za-z]:[\\/]+Users[\\/]+<user part>, the user part [^\\/"'<>|\r\n:*?]+ followed by a
    separator (withSpaces), or [^\\/\s"'<>|:*?]+ (case-insensitive). */
ScrubRule windowsProfileRule (bool withSpaces)
{
    ScrubRule rule;
    rule.needle = "users";
    rule.replacement = "<home>";
    rule.find = [withSpaces] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        const auto userByte = [withSpaces] (char c) {
            if (isSeparator (c) || isOneOf (c, "\"'<>|:*?"))
                return false;
            return withSpaces ? (c != '\r' && c != '\n') : ! isSpaceByte (c);
        };
        for (std::size_t p = from; p + 1 < text.size(); ++p)
        {
            if (! isAlpha (text[p]) || text[p + 1] != ':')
                continue;
            auto q = skipWhile (text, p + 2, isSeparator);
            if (q == p + 2 || ! literalAt (text, q, "users"))
                continue;
            const auto afterUsers = q + 5;
            q = skipWhile (text, afterUsers, isSeparator);
            if (q == afterUsers)
                continue;
            const auto userStart = q;
            while (q < text.size() && userByte (text[q]))
                ++q;
            // With spaces allowed, a separator must close the name; otherwise a path in a sentence
            // would take the words behind it along.
            if (q == userStart || (withSpaces && (q >= text.size() || ! isSeparator (text[q]))))
                continue;
            // The match stops before the separator behind the name: "C:\Users\ann\a.log" becomes
            // "<home>\a.log".
            return ScrubMatch { p, q, {}, {} };
        }
        return std::nullopt;
    };
    return rule;
}

/** (^|[^A-Za-z0-9_.:-])[\\/]+<folder>[\\/]+[^\\/\s"'<>|:*?]+  (case-insensitive).

    A failed attempt ends at the end of a separator run that every later start inside
    the run would reach too, so the next attempt starts there. */
ScrubRule unixHomeRule (const std::string& folder)
{
    ScrubRule rule;
    rule.needle = folder;
    rule.replacement = "$1<home>";
    rule.find = [folder] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        const auto userByte = [] (char c) { return ! (isSeparator (c) || isSpaceByte (c) || isOneOf (c, "\"'<>|:*?")); };
        // A byte of a longer path element cannot be group 1, so "/srv/home/ann" is left as it is:
        // the "v" before "/home" is barred.
        const auto groupByte = [] (char c) { return ! (isAlnum (c) || isOneOf (c, "_.:-")); };
        // The rest after group 1 from q: the end of the match, or where the attempt failed (negated).
        const auto rest = [&] (std::size_t q, std::size_t& failedAt) -> std::optional<std::size_t> {
            auto r = skipWhile (text, q, isSeparator);
            failedAt = r;
            if (r == q || ! literalAt (text, r, folder))
                return std::nullopt;
            const auto afterFolder = r + folder.size();
            r = skipWhile (text, afterFolder, isSeparator);
            if (r == afterFolder)
                return std::nullopt;
            const auto userStart = r;
            while (r < text.size() && userByte (text[r]))
                ++r;
            if (r == userStart)
                return std::nullopt;
            return r;
        };
        std::size_t p = from;
        while (p < text.size())
        {
            std::size_t failedAt = p + 1;
            // The "^" branch: at the start of the text no byte is needed before the path, so group
            // 1 stays empty and "/home/ann/x" becomes "<home>/x".
            if (p == 0)
                if (const auto end = rest (0, failedAt))
                    return ScrubMatch { 0, *end, {}, {} };
            if (groupByte (text[p]))
            {
                if (const auto end = rest (p + 1, failedAt))
                    return ScrubMatch { p, *end, text.substr (p, 1), {} };
            }
            // Goes on at the last separator of the failed run, and by at least one byte so that
            // the loop ends. With a blank at 0 and "///" at 1 to 3, failedAt is 4 and the next p
            // is 3.
            p = std::max (p + 1, failedAt > p + 1 ? failedAt - 1 : p + 1);
        }
        return std::nullopt;
    };
    return rule;
}

// Expands the format in one pass, so a "$" inside an inserted group is not read again.
// "$1$2=[REDACTED]" with the groups "?" and "code" gives "?code=[REDACTED]"; a "$" before any
// other byte, or at the end, is kept.
void appendReplacement (std::string& out, const std::string& format, const ScrubMatch& m)
{
    for (std::size_t i = 0; i < format.size(); ++i)
    {
        if (format[i] == '$' && i + 1 < format.size())
        {
            const char n = format[i + 1];
            if (n == '1' || n == '2' || n == '$')
            {
                out += n == '1' ? m.group1 : n == '2' ? m.group2 : std::string_view ("$");
                ++i;
                continue;
            }
        }
        out += format[i];
    }
}

/** Every match of the rule replaced, as a regex replace-all: matches do not overlap and
    an empty match moves the search on by one byte. */
bool replaceAll (std::string& text, const ScrubRule& rule)
{
    std::string out;
    std::size_t pos = 0;
    bool any = false;
    // The view and the groups of each match point into text, so text must stay unchanged until the
    // loop is done; the output collects in out.
    const std::string_view view (text);
    while (pos <= view.size())
    {
        const auto m = rule.find (view, pos);
        if (! m)
            break;
        any = true;
        out.append (view.substr (pos, m->start - pos));
        appendReplacement (out, rule.replacement, *m);
        // The byte after an empty match is copied and stepped over; otherwise the same position
        // would match for ever.
        if (m->end == m->start)
        {
            if (m->end < view.size())
                out += view[m->end];
            pos = m->end + 1;
        }
        else
            pos = m->end;
    }
    if (! any)
        return false;
    if (pos < view.size())
        out.append (view.substr (pos));
    // A match need not change anything: "token":"[REDACTED]" is replaced by itself. The false
    // result then spares the caller a new lowered copy.
    const bool changed = out != text;
    text = std::move (out);
    return changed;
}

/** The C.UTF-8 locale's wide-character table, or null where the system lacks that locale.
    The locale is kept for the process's life: the facet lives inside it. */
const std::ctype<wchar_t>* utf8CharacterTable()
{
    // Made once and never deleted. The constructor throws runtime_error for a locale name it does
    // not know; the null is kept too, and the callers fall back on JUCE's functions.
    static const std::locale* const utf8 = []() -> const std::locale* {
        try
        {
            return new std::locale ("C.UTF-8");
        }
        catch (const std::runtime_error&)
        {
            return nullptr;
        }
    }();
    return utf8 != nullptr ? &std::use_facet<std::ctype<wchar_t>> (*utf8) : nullptr;
}

/** Unicode letters and digits, by the C.UTF-8 locale's classification (JUCE's own
    follows the process's locale, which is "C" and knows only ASCII). */
bool isLetterOrDigit (char32_t c)
{
    if (const auto* table = utf8CharacterTable())
        return table->is (std::ctype_base::alnum, (wchar_t) c);
    return juce::CharacterFunctions::isLetterOrDigit ((juce::juce_wchar) c);
}
} // namespace

// One code point gives exactly one code point, which lets replaceIdentityWords use the same index
// for the text and its lowered copy.
char32_t lowerCodePoint (char32_t c)
{
    if (const auto* table = utf8CharacterTable())
        return (char32_t) table->tolower ((wchar_t) c);
    return (char32_t) juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) c);
}

juce::String replaceIdentityWords (const juce::String& text, const IdentityWords& words)
{
    if (words.lowered.empty() || text.isEmpty())
        return text;
    // points keeps the text's own case for the output, lowered serves the comparison; both grow
    // together, so index i means the same character in each.
    std::u32string points, lowered;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = (char32_t) p.getAndAdvance();
        points += c;
        lowered += lowerCodePoint (c);
    }
    // The walk runs only when some word occurs at all.
    bool anyWord = false;
    for (const auto& word : words.lowered)
        anyWord = anyWord || (! word.empty() && lowered.find (word) != std::u32string::npos);
    if (! anyWord)
        return text;

    std::u32string result;
    for (std::size_t i = 0; i < points.size();)
    {
        bool matched = false;
        for (const auto& word : words.lowered)
        {
            if (word.empty() || lowered.size() - i < word.size() || lowered.compare (i, word.size(), word) != 0)
                continue;
            // Short words turn up inside ordinary ones: "anna" is left alone in "joanna" but
            // replaced in "/anna/", while "annabel", with 7 code points, goes even inside
            // "xannabel1". After a refusal the next word is tried at the same position.
            if (word.size() < 6)
            {
                const bool before = i > 0 && isLetterOrDigit (points[i - 1]);
                const auto after = i + word.size();
                const bool afterAlnum = after < points.size() && isLetterOrDigit (points[after]);
                if (before || afterAlnum)
                    continue;
            }
            result += U"<user>";
            i += word.size();
            matched = true;
            break;
        }
        if (! matched)
            result += points[i++];
    }
    return juce::String (juce::CharPointer_UTF32 (reinterpret_cast<const juce::CharPointer_UTF32::CharType*> (result.c_str())));
}

bool applyScrubRules (std::string& text, const std::vector<ScrubRule>& rules)
{
    try
    {
        // A needle missing from the lowered copy means that the rule cannot match, so its scanner
        // is not run. The copy is renewed after a change because each rule works on the output of
        // the ones before it.
        auto lowered = lowerAsciiCopy (text);
        for (const auto& rule : rules)
        {
            if (! rule.needle.empty() && lowered.find (rule.needle) == std::string::npos)
                continue;
            if (replaceAll (text, rule))
                lowered = lowerAsciiCopy (text);
        }
        return true;
    }
    catch (...)
    {
        // Some rules may have run already and others not, so the whole text gives way rather than
        // a half-scrubbed one being handed back.
        text = scrubErrorText;
        return false;
    }
}

const std::vector<ScrubRule>& secretScrubRules()
{
    static const std::vector<ScrubRule> rules = [] {
        std::vector<ScrubRule> r;
        for (const char* name : { "refresh_token", "access_token", "device_code", "user_code", "email", "password", "id_token",
                                  "token", "client_secret" })
            r.push_back (jsonMemberRule (name));
        r.push_back (bearerRule());
        r.push_back (querySecretRule());
        r.push_back (emailRule());
        return r;
    }();
    return rules;
}

const std::vector<ScrubRule>& homePathScrubRules()
{
    static const std::vector<ScrubRule> rules = [] {
        std::vector<ScrubRule> r;
        // The form with spaces has to run first: on "C:\Users\Ann Lee\a.log" it gives
        // "<home>\a.log", where the other would stop at the blank and leave "<home> Lee\a.log".
        // The second form then catches paths that end with the name, such as "C:\Users\ann".
        r.push_back (windowsProfileRule (true));
        r.push_back (windowsProfileRule (false));
        r.push_back (unixHomeRule ("users"));
        r.push_back (unixHomeRule ("home"));
        return r;
    }();
    return rules;
}

bool isGenericAccountWord (const juce::String& word)
{
    static const char* const generic[] = { "user", "owner", "admin", "studio", "music", "audio", "windows", "mint", "ubuntu", "default" };
    const auto trimmed = word.trim();
    for (const char* g : generic)
        if (trimmed.equalsIgnoreCase (g))
            return true;
    return false;
}

IdentityWords prepareIdentityWords (const juce::StringArray& candidates)
{
    juce::StringArray kept;
    for (const auto& candidate : candidates)
    {
        const auto word = candidate.trim();
        if (word.length() > 2 && ! isGenericAccountWord (word) && ! kept.contains (word, true))
            kept.add (word);
    }
    std::vector<juce::String> ordered (kept.begin(), kept.end());
    // Longer words go first because replaceIdentityWords takes the first word that fits: with "ann
    // lee" before "ann", "Ann Lee" becomes one "<user>" and not "<user> Lee".
    std::stable_sort (ordered.begin(), ordered.end(), [] (const juce::String& a, const juce::String& b) { return a.length() > b.length(); });

    IdentityWords words;
    for (const auto& word : ordered)
    {
        words.words.add (word);
        std::u32string lowered;
        for (auto p = word.getCharPointer(); ! p.isEmpty();)
            lowered += lowerCodePoint ((char32_t) p.getAndAdvance());
        words.lowered.push_back (std::move (lowered));
    }
    return words;
}

juce::StringArray gatherIdentityCandidates (const juce::String& userName, const juce::String& fullName,
                                            const juce::String& homeFolder, const juce::String& hostName)
{
    juce::StringArray raw { userName, fullName };
    raw.addTokens (fullName, " \t", "");
    raw.add (juce::File (homeFolder).getFileName());
    raw.add (hostName);

    // For "ann", "Ann Lee", "/home/ann" and "box7" the kept list is ann, Ann Lee, Lee, box7:
    // repeats go, whatever their case, and the order stays. Sorting is left to
    // prepareIdentityWords.
    juce::StringArray kept;
    for (const auto& candidate : raw)
    {
        const auto word = candidate.trim();
        if (word.length() > 2 && ! isGenericAccountWord (word) && ! kept.contains (word, true))
            kept.add (word);
    }
    return kept;
}
} // namespace RezovErizo::Wizard
