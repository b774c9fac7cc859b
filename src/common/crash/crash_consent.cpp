/*
 * Stores the user's crash report answer and decides from it, and from further consent files,
 * whether reports of a given program may be sent. The general answer is a bare yes or no in the
 * shared folder; writing it also refreshes mirror files there, which carry the answer as a "send="
 * line. For an upload decision the administrator's general "no" comes first, then the caller's
 * consent for known tags, and for other tags the user's general "no" followed by the per-tag files
 * of both folders.
 */
#include "common/crash/crash_consent.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"
#include "platform/folders.h"

namespace RezovErizo
{
namespace
{
// Consent files are a few lines; anything far larger is not one and reads as no answer.
constexpr std::uint64_t maxConsentFileBytes = 65536;

// These tags are also in knownTags, so isUploadAllowedFor settles them by its consent argument and
// does not read their mirrors.
constexpr const char* mirroredTags[] = { "Plugin-16io", "Plugin-32io", "Plugin-64io" };
constexpr const char* knownTags[] = { "Wizard", "Plugin", "Vasq", "Plugin-16io", "Plugin-32io", "Plugin-64io" };

/** The file's text, or nothing when it is missing, not a regular file or unreadable. */
std::optional<juce::String> readSmallText (const juce::File& file)
{
    juce::String text;
    if (OutsideFile::readText (file, maxConsentFileBytes, text).failed())
        return std::nullopt;
    return text;
}

// The folder is created first, so an answer can be written where none was stored before; if that
// fails, no write is tried.
bool replaceWithText (const juce::File& file, const juce::String& text)
{
    const auto bytes = text.toStdString();
    return Platform::ensureFolderExists (file.getParentDirectory())
        && AtomicFileWriter::replaceContent (file, bytes.data(), bytes.size(), AtomicFileWriter::Access::ownerOnly);
}

/** A general answer, the user's or the administrator's, that is an explicit "no". */
bool answersNo (const juce::File& consentFile, bool perApplicationFormat)
{
    // The formats differ in tolerance: "# note" followed by a line "no" is a "no" here, but not in
    // the bare format below, where the whole text must be the answer. A missing or unreadable file
    // is not a "no" in either.
    if (perApplicationFormat)
    {
        const auto record = parseConsentFile (consentFile);
        return record.present && ! record.send;
    }
    const auto text = readSmallText (consentFile);
    return text.has_value() && parseYesNo (*text) == std::optional<bool> (false);
}
} // namespace

// Keeps "no" apart from "no answer": " OFF " gives false, while an empty text or "maybe" gives
// nullopt.
std::optional<bool> parseYesNo (const juce::String& text)
{
    const auto value = text.trim();
    for (const auto* yes : { "yes", "true", "on", "1" })
        if (value.equalsIgnoreCase (yes))
            return true;
    for (const auto* no : { "no", "false", "off", "0" })
        if (value.equalsIgnoreCase (no))
            return false;
    return std::nullopt;
}

ConsentFileRecord parseConsentFile (const juce::File& file)
{
    ConsentFileRecord record;
    const auto text = readSmallText (file);
    if (! text.has_value())
        return record;

    for (const auto& rawLine : juce::StringArray::fromLines (*text))
    {
        const auto line = rawLine.trim();
        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;

        // The last valid "send=" line wins, and a bare answer counts only while none has been
        // found. The lines "yes", "send=no", "yes" therefore end as no: the second overrides the
        // first and the third is ignored. An unrecognised value such as "send=maybe" leaves the
        // earlier answer standing.
        std::optional<bool> answer;
        if (line.startsWithIgnoreCase ("send="))
            answer = parseYesNo (line.substring (5));
        else if (line.startsWithIgnoreCase ("install="))
            record.install = line.substring (8).trim();
        else if (! record.present)
            answer = parseYesNo (line);

        if (answer.has_value())
        {
            record.present = true;
            record.send = *answer;
        }
    }
    return record;
}

juce::File consentFileFor (const juce::File& folder, const juce::String& tag)
{
    return folder.getChildFile (CrashFolderNames::consentFilePrefix + tag + ".txt");
}

juce::File crashConsentFilePath()
{
    return CrashFolderSet::forCurrentUser().shared.getChildFile (CrashFolderNames::consentFile);
}

// Stricter than parseYesNo: "true" or "1" in this file does not count as consent, nor does a
// missing file.
bool readCrashConsent()
{
    const auto text = readSmallText (crashConsentFilePath());
    return text.has_value() && text->trim().equalsIgnoreCase ("yes");
}

// Existence alone counts, so a file with unusable content is still an answered question, although
// readCrashConsent gives false for it.
bool crashConsentAsked()
{
    return crashConsentFilePath().existsAsFile();
}

// writeConsentMirrors compares whole texts, so changing even a "#" line here makes it rewrite
// every mirror on its next call.
juce::String consentMirrorText (bool yes)
{
    return juce::String ("# Mirror of crash_consent.txt for the fixed-I/O Pellisk\n"
                         "# versions; rewritten by Velko Audio whenever that answer changes.\n"
                         "send=")
         + (yes ? "yes" : "no") + "\n";
}

void writeCrashConsent (bool yes, Wizard::WizardDebugLogger* logger)
{
    const auto folders = CrashFolderSet::forCurrentUser();
    const auto file = folders.shared.getChildFile (CrashFolderNames::consentFile);

    // The mirrors follow only an answer that was written: they must never say what the
    // file does not.
    const bool written = replaceWithText (file, yes ? "yes" : "no");
    const bool mirrored = written && writeConsentMirrors (folders.shared, yes);

    if (logger != nullptr && ! (written && mirrored))
        logger->log (Wizard::WizardDebugLogger::warning, Wizard::WizardDebugLogger::ui,
                     juce::String ("Crash report consent: could not write ")
                         + (written ? "a mirror of " : "") + file.getFullPathName());
}

bool writeConsentMirrors (const juce::File& folder, bool yes)
{
    const auto text = consentMirrorText (yes);
    bool allWritten = true;
    for (const auto* tag : mirroredTags)
    {
        const auto mirror = consentFileFor (folder, tag);
        if (readSmallText (mirror) == std::optional<juce::String> (text))
            continue;
        // The write stands before the && so that one failed mirror does not keep the remaining
        // ones from being tried.
        allWritten = replaceWithText (mirror, text) && allWritten;
    }
    return allWritten;
}

// The tag becomes part of a file name in consentFileFor; this alphabet leaves out path separators
// and dots. A tag of 40 characters passes, one of 41 does not.
bool validAppTag (const juce::String& tag)
{
    if (tag.isEmpty() || tag.length() > 40)
        return false;
    for (auto p = tag.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (! ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

bool isKnownAppTag (const juce::String& tag)
{
    for (const auto* known : knownTags)
        if (tag == known)
            return true;
    return false;
}

// Takes the part between the first and second underscore: "a_Vasq_1.txt" gives "Vasq". Only the
// last extension is removed, so "a_Vasq.txt.anonsent" leaves "Vasq.txt", whose dot makes it
// invalid. The empty result is refused by isUploadAllowedFor.
juce::String appTagFromFileName (const juce::File& file)
{
    juce::StringArray tokens;
    tokens.addTokens (file.getFileNameWithoutExtension(), "_", {});
    if (tokens.size() < 2 || ! validAppTag (tokens[1]))
        return {};
    return tokens[1];
}

bool isUploadAllowedFor (bool consent, const juce::String& tag)
{
    if (tag.isEmpty())
        return false;

    const auto folders = CrashFolderSet::forCurrentUser();

    // An explicit "no", the administrator's or the user's, holds for every program's
    // reports: a per-application file never reopens what the general answer closed.
    if (answersNo (folders.machineWide.getChildFile (CrashFolderNames::consentFile), true))
        return false;
    if (isKnownAppTag (tag))
        return consent;
    if (! validAppTag (tag))
        return false;
    // Checked only for tags outside knownTags; for the known ones the consent argument has already
    // decided.
    if (answersNo (folders.shared.getChildFile (CrashFolderNames::consentFile), false))
        return false;

    const auto machine = parseConsentFile (consentFileFor (folders.machineWide, tag));
    const auto user = parseConsentFile (consentFileFor (folders.shared, tag));

    // Without a user answer for this tag only an administrator's "no" blocks, so having neither
    // file means allowed.
    if (! user.present)
        return ! (machine.present && ! machine.send);
    // The user's answer overrides the administrator's only while both carry the same install
    // value. With machine "send=no" and "install=A", a user's "send=yes" with "install=A" allows
    // the upload, but with "install=B" the machine's "no" holds. Two files without an install line
    // also match.
    if (machine.present)
        return machine.install == user.install ? user.send : machine.send;
    return user.send;
}

int countPendingCrashReports()
{
    const auto logs = crashLogsFolder();
    if (! logs.isDirectory())
        return 0;

    int count = 0;
    // Subfolders are not searched. Files are counted, not crashes: a ".txt" and a ".dmp" from the
    // same crash add two.
    for (const auto& entry : juce::RangedDirectoryIterator (logs, false, "*", juce::File::findFiles))
    {
        const auto name = entry.getFile().getFileName();
        if (name.startsWith (CrashFolderNames::reportPrefix)
            && (name.endsWith (".txt") || name.endsWith (".dmp") || name.endsWith (".txt.anonsent")))
            ++count;
    }
    return count;
}
} // namespace RezovErizo
