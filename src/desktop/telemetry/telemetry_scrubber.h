#pragma once

#include "common/telemetry/scrub_rules.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>
#include <vector>

namespace velko::vasq::telemetry
{
/** The scrubber every free text of a host telemetry report passes through before it leaves
    the machine: endpoint and device identifiers, GUIDs, Core Audio device UIDs, ALSA/BlueZ
    node names, MAC addresses and long hexadecimal ids, then sign-in secrets, bearer values,
    URL query secrets and e-mail addresses, then home-folder paths, and last the words that
    name the local user.

    The rules run on the scanner both programs' scrubbers share (common/telemetry/scrub_rules.h):
    each rule finds the leftmost, greedy match its pattern (quoted beside it) would find, in
    time linear in the text, where a backtracking regex matcher recurses per character and
    crashes on a long value. The secret and home-path tables are the shared ones, which have
    the same patterns as the wizard's.

    Plain functions: the rule tables are built once (thread-safe static initialisation) and
    only read afterwards, so scrubText is safe from any thread (the telemetry worker calls it). */

/** What scrubText returns instead of a partly scrubbed text when any step failed. */
inline constexpr const char* scrubErrorMarker = "[REDACTED_SCRUB_ERROR]";

using ScrubRule = RezovErizo::Wizard::ScrubRule;
using IdentifyingWords = RezovErizo::Wizard::IdentityWords;

/** Nine rules: endpoint ids, GUIDs, Core Audio UIDs, ALSA/BlueZ node names, MACs, hex ids. */
const std::vector<ScrubRule>& identifierRules();
/** Twelve rules: JSON sign-in members, "Bearer" values, URL query secrets, e-mail addresses. */
const std::vector<ScrubRule>& secretRules();
/** Four rules: Windows and macOS "Users" profiles and "/home" folders, each becoming "<home>". */
const std::vector<ScrubRule>& homePathRules();

/** The text with every rule table and then the identifying words applied; an empty text is
    returned as it is, and any failure gives scrubErrorMarker. */
juce::String scrubText (const juce::String& text, const IdentifyingWords& words);

/** True for a name too common to identify anybody ("user", "admin", "ubuntu", ...). */
using RezovErizo::Wizard::isGenericAccountWord;

/** The identifying-word list a telemetry service shares with its report jobs: filled once,
    from the word source, by the first job that needs it, and only read afterwards.

    Threads: words() from any thread; the first caller builds the list under the once flag
    and concurrent callers wait for it. */
struct LazyTokens
{
    explicit LazyTokens (std::function<juce::StringArray()> source) : wordSource (std::move (source)) {}

    /** The list, built on the first call. */
    const IdentifyingWords& words();

    std::function<juce::StringArray()> wordSource;
    std::once_flag once;
    IdentifyingWords list;
};

/** Fills the list from its word source: words of more than 2 characters that are not generic
    account words, once each ignoring case, longest first. Called under the list's once flag. */
void buildIdentifyingWords (LazyTokens& tokens);
} // namespace velko::vasq::telemetry
