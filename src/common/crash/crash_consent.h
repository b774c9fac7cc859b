#pragma once

#include "common/crash/crash_folders.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace RezovErizo
{
namespace Wizard
{
class WizardDebugLogger;
}

/** The user's answer to whether crash reports may be sent, shared by every program of
    the user: "crash_consent.txt" in the shared folder holds exactly "yes" or "no" (absent:
    never asked). Next to it three mirrors, "crash_consent_<tag>.txt" for the fixed-I/O
    plug-in builds, carry the same answer for readers that only know their own file.
    Programs other than ours may leave per-application files of that name in the shared
    folder (the user's) and the machine-wide folder (the administrator's).

    Plain functions on files; any thread. Writers take no lock (the last one wins), but
    every file is replaced whole, so a reader never sees half an answer. */

/** What a per-application consent file says. A missing or unreadable file (or a folder
    in its place) gives the record as initialised. */
struct ConsentFileRecord
{
    bool present = false; // an answer was read
    bool send = true;
    juce::String install; // the "install=" identifier; empty when none

    bool operator== (const ConsentFileRecord&) const = default;
};

/** "yes", "true", "on", "1" are yes and "no", "false", "off", "0" no (after trimming,
    any case); anything else is no answer. */
std::optional<bool> parseYesNo (const juce::String& text);

/** Reads a consent file: trimmed lines, empty ones and "#" comments skipped; "send=" sets
    the answer, "install=" the identifier (both prefixes in any case); any other line is a
    bare answer while none was found yet. Lines that give no answer are ignored. */
ConsentFileRecord parseConsentFile (const juce::File& file);

/** The per-application file (or mirror) of a tag in a folder. */
juce::File consentFileFor (const juce::File& folder, const juce::String& tag);

juce::File crashConsentFilePath();

/** The file exists as a file and says "yes" (trimmed, any case). */
bool readCrashConsent();

/** The file exists as a file: the user was asked. */
bool crashConsentAsked();

/** Replaces the answer (creating the shared folder), then, once it is written, the
    mirrors. A write that fails leaves the previous answer; it is logged when a logger is
    given. */
void writeCrashConsent (bool yes, Wizard::WizardDebugLogger* logger = nullptr);

/** Rewrites each mirror in the folder whose content is not exactly the text for the
    answer ("...send=yes\n" or "...send=no\n"); one that already holds it keeps its
    modification time. Returns false when some mirror could not be written. */
bool writeConsentMirrors (const juce::File& folder, bool yes);

/** The exact content of a mirror for the answer. */
juce::String consentMirrorText (bool yes);

/** 1 to 40 characters, each an ASCII letter, digit or '-'. */
bool validAppTag (const juce::String& tag);

/** One of the tags of our own programs and plug-in builds (case-sensitive). */
bool isKnownAppTag (const juce::String& tag);

/** The second "_"-separated token of a report's name without its last extension, or
    empty when there is none or it is not a valid tag. */
juce::String appTagFromFileName (const juce::File& file);

/** Whether reports of the tag may be sent:
    - an empty or invalid tag never; an answer of "no" in the machine-wide
      "crash_consent.txt" never, whatever the tag;
    - our own tags when `consent` holds;
    - another program's tag never while the user's answer is "no"; otherwise by its
      per-application files: with no user file unless the machine-wide one says no;
      with both, the user's answer when the install identifiers match, else the
      machine's; with only the user's, the user's answer. */
bool isUploadAllowedFor (bool consent, const juce::String& tag);

/** Files directly in the Logs folder named "RezovErizo_*" and ending in ".txt", ".dmp" or
    ".txt.anonsent" (case-sensitive). */
int countPendingCrashReports();
} // namespace RezovErizo
