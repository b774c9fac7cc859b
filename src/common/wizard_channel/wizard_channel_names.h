#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The per-user names and places that Ondrel and Tessaly Desktop must agree on: the
    user part of every lock and lease name, the wizard's lease name, the desktop host's
    live-lock file and the wizard channel's socket. Both programs build them here, so
    they cannot drift apart. Plain functions; any thread. */

/** The login name with every character that is not a letter or a digit replaced by one
    "_"; "unknown" when that leaves nothing. ASCII letters and digits are those of the C
    locale; other code points are classified under a C.UTF-8 locale object, never the
    process's locale, so two programs started under different locales agree. */
juce::String safeUserName (const juce::String& loginName);

/** The same for the effective user's login name. */
juce::String safeUserName();

/** "RezovErizo.Wizard.lease." + safeUserName(), then "_t" + tag when the tag is not
    empty. Release requests carry it and the host compares it with its own. */
juce::String leaseLockName (const juce::String& testTag);

/** "RezovErizo.TessalyDesktop.live." + safeUserName(): the name of the desktop host's
    live-lock file. */
juce::String liveLockName();

/** The places where the live-lock file may lie, in the order they are looked at:
    $XDG_RUNTIME_DIR/rezoverizo/<name> when that variable holds an absolute path, then
    $TMPDIR (default /tmp)/rezoverizo-<uid>/<name>. Nothing is created. */
juce::StringArray liveLockCandidatePaths();

/** The live-lock file the desktop host takes: in the runtime folder (created 0700 and
    owner-checked); empty when there is none. */
juce::File liveLockFile();

/** The wizard channel's socket: "wizard.sock" in the runtime folder, or with a test tag
    "velko_vasq_wizard_t" + tag + ".sock" beside it. Empty when there is no runtime
    folder, or the tag is not usable in a file name. */
juce::String wizardSocketPath (const juce::String& testTag);

/** The one check of a test tag, in both programs: a tag names a socket or a lease only
    when it is 1 to maxTestTagLength ASCII letters and digits ([A-Za-z0-9]{1,16}). */
inline constexpr int maxTestTagLength = 16;
bool isTestTag (const juce::String& text);

/** No tag (empty), or one that passes isTestTag. */
bool isUsableTestTag (const juce::String& testTag);
} // namespace RezovErizo
