#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RezovErizo::Wizard
{
/** The scanner both telemetry scrubbers (the wizard's diagnostic scrubber and the desktop
    host's report scrubber) run their rule tables on, with the tables and the identity words
    they share: sign-in tokens, codes and passwords in JSON or URL form, bearer tokens, e-mail
    addresses, home-folder paths (macOS, Linux and Windows forms) and the user's own names.

    Each rule is a hand-written scanner that finds exactly the leftmost match of one regular
    expression (its pattern is quoted beside the rule) in time linear in the text: a
    backtracking regex matcher recurses once per character and ends the process on a long
    token. applyScrubRules runs any table, with rules of its caller's own as well.

    Plain functions; the rule tables are built once (thread-safe static initialisation) and
    only read afterwards, so everything here is safe from any thread. */

/** What a failed scrub leaves in place of the text. */
inline constexpr const char* scrubErrorText = "[REDACTED_SCRUB_ERROR]";

/** Where a rule matched: [start, end) and its first two groups (empty when absent). */
struct ScrubMatch
{
    std::size_t start = 0, end = 0;
    std::string_view group1, group2;
};

struct ScrubRule
{
    /** The leftmost match at or after from, or nothing. The whole text is given (a
        rule may look at the byte before from). */
    std::function<std::optional<ScrubMatch> (std::string_view text, std::size_t from)> find;
    /** The replacement: "$1" and "$2" insert the groups, "$$" a dollar sign. */
    std::string replacement;
    /** Lower-case text the (ASCII-lowered) text must contain for the rule to run; empty: always. */
    std::string needle;
};

/** Applies the rules in order, each to every match (as a regex replace-all). False when
    a rule failed (an allocation failure); the text is then "[REDACTED_SCRUB_ERROR]". */
bool applyScrubRules (std::string& text, const std::vector<ScrubRule>& rules);

/** The secret rules: JSON members of the sign-in, bearer tokens, URL query secrets, e-mail addresses. */
const std::vector<ScrubRule>& secretScrubRules();
/** The home-folder rules: Windows profiles, macOS /Users, Linux /home, each becoming "<home>". */
const std::vector<ScrubRule>& homePathScrubRules();

/** The user's own names that count as identifying, longest first. */
struct IdentityWords
{
    juce::StringArray words;
    std::vector<std::u32string> lowered; // each word as lower-case code points
};

/** The code point lower-cased by the C.UTF-8 locale's wide-character table (the process's
    "C" locale, which towlower and JUCE follow, keeps every non-ASCII letter as it is). */
char32_t lowerCodePoint (char32_t c);

/** Every occurrence of a word replaced by "<user>", ignoring case; a word of fewer than 6
    code points only where no letter or digit stands directly before or after it. Longer
    words are tried first at each position. */
juce::String replaceIdentityWords (const juce::String& text, const IdentityWords& words);

/** True for a name too common to identify anybody ("user", "admin", "studio", ...), trimmed, ignoring case. */
bool isGenericAccountWord (const juce::String& word);

/** Keeps the candidates that, trimmed, have more than 2 characters, are not generic and
    not yet listed (ignoring case), ordered longest first (stable). */
IdentityWords prepareIdentityWords (const juce::StringArray& candidates);

/** The candidates of this account and computer, in order: login name, full name, each
    word of the full name, the home folder's name, the host name; filtered as above. */
juce::StringArray gatherIdentityCandidates (const juce::String& userName, const juce::String& fullName,
                                            const juce::String& homeFolder, const juce::String& hostName);

} // namespace RezovErizo::Wizard
