/*
 * Sends waiting crash reports and minidumps to the service and clears away what is old, empty or
 * surplus. The public entry point frees abandoned claims, lists the folder, settles the
 * permission, and then handles text reports, minidumps, surplus minidumps and empty folders in
 * that order. The file system holds the state: a file's name tells whether it waits, is claimed or
 * was sent, and its modification time tells its age. Each send goes through claim, read, post and
 * then either a final name, deletion or release, which lets several processes work on the same
 * folder.
 */
#include "common/crash/crash_upload.h"

#include "common/crash/crash_consent.h"
#include "common/crash/crash_upload_claim.h"
#include "common/files/outside_file.h"
#include "common/network/http_exchange.h"
#include "common/network/service_settings.h"
#include "platform/os_version.h"

#include <algorithm>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
// One hour, in milliseconds, as the age of a claim is measured; the retention below is 30 days in
// the same unit.
constexpr juce::int64 staleClaimAgeMs = 3600000;
constexpr juce::int64 retentionMs = 2592000000LL;
constexpr int reportTimeoutMs = 15000;
constexpr int minidumpTimeoutMs = 30000;
constexpr int maxMinidumpsPerRun = 2;
constexpr int minidumpsKept = 3;
// A minidump has to pass two limits: 64 MiB as read from disk and 20 MiB once compressed.
constexpr std::uint64_t maxMinidumpBytes = 67108864;
constexpr std::int64_t maxCompressedMinidumpBytes = 20971520;
// Reports are a few kilobytes; the bound only keeps a stray huge file out of memory.
constexpr std::uint64_t maxReportBytes = 67108864;
constexpr const char* claimPrefix = "uploading-";

using NameTest = std::function<bool (const juce::String&)>;

struct EntryInfo
{
    bool isFolder = false;
    bool isRegularFile = false;
    juce::int64 size = 0;
};

/** What the name itself is (a link is not followed); nothing when it cannot be read. */
std::optional<EntryInfo> entryInfo (const juce::File& file)
{
    struct stat info {};
    if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return std::nullopt;
    return EntryInfo { S_ISDIR (info.st_mode), S_ISREG (info.st_mode), static_cast<juce::int64> (info.st_size) };
}

/** The regular files directly in the folder whose names pass, by name. Links are left
    out: a report is what a program wrote here, never a file elsewhere. */
juce::Array<juce::File> filesIn (const juce::File& folder, const NameTest& accept)
{
    juce::Array<juce::File> files;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
    {
        const auto file = entry.getFile();
        const auto info = entryInfo (file);
        if (info.has_value() && info->isRegularFile && accept (file.getFileName()))
            files.add (file);
    }
    // A directory is listed in no fixed order, so the sort makes runs go through the files in the
    // same order.
    std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b) { return a.getFileName() < b.getFileName(); });
    return files;
}

bool isReportName (const juce::String& name)
{
    return name.startsWith (CrashFolderNames::reportPrefix);
}

// Only minidumps still to be sent: a name ending in ".dmp.sent" fails here, which keeps a sent one
// from going again, but passes the next test, so that it counts towards the number kept.
bool isMinidumpName (const juce::String& name)
{
    return isReportName (name) && name.endsWith (".dmp");
}

bool isKeptMinidumpName (const juce::String& name)
{
    return isReportName (name) && (name.endsWith (".dmp") || name.endsWith (".dmp.sent"));
}

/** Who a program's reports are sent as: our own programs' carry the caller's identity,
    other programs' none. */
struct Sender
{
    juce::String token;
    juce::String email;
    juce::String version;
    bool identity = false;
};

// An unknown tag gets an empty sender, so neither token nor e-mail leaves with another program's
// report. Identity needs both e-mail and token; with only one of them the report counts as sent
// without identity and is kept for a later run.
Sender senderFor (const juce::String& tag, const juce::String& token, const juce::String& email, const juce::String& version)
{
    if (! isKnownAppTag (tag))
        return {};
    return { token, email, version, email.isNotEmpty() && token.isNotEmpty() };
}

// True only for a completed exchange with a status from 200 to 299; a timeout, a redirect status
// or a server error all count as not sent, and the caller then releases its claim. An empty token
// leaves the Authorization header out.
bool post (const juce::String& url, juce::MemoryBlock body, const juce::String& contentType, const juce::String& token,
           int timeoutMs)
{
    Wizard::HttpExchange::Request request;
    request.method = "POST";
    request.url = url;
    request.body = std::move (body);
    request.headerLines.add ("Content-Type: " + contentType);
    if (token.isNotEmpty())
        request.headerLines.add ("Authorization: Bearer " + token);
    request.timeoutMs = timeoutMs;
    request.maxBodyBytes = Wizard::NetworkHelper::maxTextBodyBytes; // the answer is never read

    Wizard::HttpExchange exchange (nullptr, nullptr);
    const auto result = exchange.perform (request);
    return result.outcome == Wizard::HttpExchange::Outcome::complete && result.status >= 200 && result.status <= 299;
}

/** Report bytes as text; bytes that are not UTF-8 (a path in another encoding) become '?'. */
juce::String reportText (const juce::MemoryBlock& bytes)
{
    const auto* data = static_cast<const char*> (bytes.getData());
    const auto size = static_cast<int> (bytes.getSize());
    if (juce::CharPointer_UTF8::isValidString (data, size))
        return juce::String::fromUTF8 (data, size);

    juce::MemoryBlock ascii (bytes);
    for (auto& byte : ascii)
        if (static_cast<unsigned char> (byte) >= 0x80)
            byte = '?';
    return juce::String::fromUTF8 (static_cast<const char*> (ascii.getData()), size);
}

// Builds the JSON in UTF-8 without a closing zero byte. The tag and the time come from the claimed
// file's name, so both helpers are given a name that still carries the claim prefix. An absent
// e-mail or version is sent as "anonymous" or "unknown", never as an empty field.
juce::MemoryBlock reportBody (const juce::File& claimed, const juce::String& crashText, const Sender& sender)
{
    auto* body = new juce::DynamicObject();
    body->setProperty ("app_name", appTagFromFileName (claimed));
    body->setProperty ("crash_text", crashText);
    body->setProperty ("timestamp", reportTimestampOfName (claimed.getFileName()));
    body->setProperty ("user_email", sender.email.isNotEmpty() ? sender.email : juce::String ("anonymous"));
    body->setProperty ("app_version", sender.version.isNotEmpty() ? sender.version : juce::String ("unknown"));
    body->setProperty ("os_info", crashReportOsInfo());
    // The var takes over the reference-counted object, which is why nothing deletes it here.
    const auto json = juce::JSON::toString (juce::var (body), true).toStdString();
    return { json.data(), json.size() };
}

/** The gzip form of a claimed minidump, or nothing when it is empty or too large either way. */
std::optional<juce::MemoryBlock> compressedMinidump (const juce::File& claimed)
{
    juce::MemoryBlock raw;
    if (OutsideFile::readAll (claimed, maxMinidumpBytes, raw).failed() || raw.isEmpty())
        return std::nullopt;

    juce::MemoryOutputStream compressed;
    {
        juce::GZIPCompressorOutputStream gzip (compressed, -1, juce::GZIPCompressorOutputStream::windowBitsGZIP);
        if (! gzip.write (raw.getData(), raw.getSize()))
            return std::nullopt;
        // Flushing ends the gzip stream and writes its trailer, so it must come before the size is
        // taken and after the last write.
        gzip.flush();
    }
    const auto size = static_cast<std::int64_t> (compressed.getDataSize());
    if (size < 1 || size > maxCompressedMinidumpBytes)
        return std::nullopt;
    return compressed.getMemoryBlock();
}

// Undoes claimedFile: "uploading-RezovErizo_x.txt" becomes "RezovErizo_x.txt" again. The prefix
// must be there, since its length is cut off unchecked.
juce::File unclaimedFile (const juce::File& claimed)
{
    return claimed.getSiblingFile (claimed.getFileName().substring (juce::String (claimPrefix).length()));
}

// The claimed name no longer starts with the report prefix, so the listings of reports and
// minidumps in other runs pass it over.
juce::File claimedFile (const juce::File& file)
{
    return file.getSiblingFile (claimPrefix + file.getFileName());
}

/** A send that failed: the file gets its time and its name back for the next run. */
void releaseAfterFailure (const juce::File& claimed, juce::int64 savedModificationMs)
{
    // The time goes back before the name does: once the file has its own name, another run may
    // list it and judge its age. 0 means that no time was saved.
    if (savedModificationMs != 0)
        setModificationTime (claimed, savedModificationMs);
    claimFileForUpload (claimed, unclaimedFile (claimed), std::nullopt, nullptr);
}

bool deleteEntry (const juce::File& file)
{
    return ::unlink (file.getFullPathName().toRawUTF8()) == 0;
}

// Claims are made with the current time, so a claim's modification time tells how long it has been
// held. At 10:00 one from 08:59 is released, while one from 09:30 is left to the run that may
// still be sending it.
void releaseStaleClaims (const juce::File& logs, juce::int64 now)
{
    const auto claims = filesIn (logs, [] (const juce::String& name) {
        return name.startsWith (claimPrefix) && isReportName (name.substring (juce::String (claimPrefix).length()));
    });
    for (const auto& claimed : claims)
        if (const auto time = modificationTimeOf (claimed); time.has_value() && *time < now - staleClaimAgeMs)
            claimFileForUpload (claimed, unclaimedFile (claimed), std::nullopt, nullptr);
}

struct RunArguments
{
    bool consent = false;
    juce::String token, email, version;
    juce::int64 now = 0;
    juce::int64 cutoff = 0;
};

void sendReports (const juce::Array<juce::File>& listed, const RunArguments& run)
{
    for (const auto& file : listed)
    {
        // Permission comes first, so a file that may not be sent is not deleted for its age here
        // either.
        const auto tag = appTagFromFileName (file);
        if (! isUploadAllowedFor (run.consent, tag))
            continue;
        const auto sender = senderFor (tag, run.token, run.email, run.version);

        // A file whose time cannot be read has gone meanwhile (another run claimed it).
        const auto modified = modificationTimeOf (file);
        if (! modified.has_value())
            continue;
        // Comes before the test of the name, so it applies to everything listed: old ".anonsent",
        // ".dmp" and ".dmp.sent" files go here too.
        if (*modified < run.cutoff)
        {
            deleteEntry (file);
            continue;
        }

        const auto name = file.getFileName();
        const bool anon = name.endsWith (".txt.anonsent");
        // A plain ".txt" passes with or without identity, an ".anonsent" one only with it, and
        // minidumps not at all. A report sent without identity is therefore always a plain ".txt"
        // when it gets its suffix below, and the suffix is never added twice.
        if (! ((sender.identity || ! anon) && (anon || file.getFileExtension().equalsIgnoreCase (".txt"))))
            continue;

        const auto info = entryInfo (file);
        if (! info.has_value() || info->size == 0)
        {
            deleteEntry (file);
            continue;
        }

        juce::int64 saved = 0;
        const auto claimed = claimedFile (file);
        // Failing to get the claim means leaving the file alone, as another run may have it. From
        // here on, each path has to end the claim, or the file stays hidden until the claim is
        // stale.
        if (! claimFileForUpload (file, claimed, run.now, &saved))
            continue;

        juce::MemoryBlock bytes;
        const bool read = OutsideFile::readAll (claimed, maxReportBytes, bytes).wasOk() && ! bytes.isEmpty();
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
        // An unreadable or empty file is not posted and takes the same way back as a failed send.
        // The home path is replaced after decoding and before the JSON is built, so the body never
        // holds the raw text.
        const bool sent = read
                       && post (Wizard::serverBaseUrl() + "/api/crash/report",
                                reportBody (claimed, withHomeFolderAsTilde (reportText (bytes), home), sender),
                                "application/json", sender.token, reportTimeoutMs);

        if (! sent)
            releaseAfterFailure (claimed, saved);
        else if (sender.identity)
            deleteEntry (claimed);
        else
            finishUploadClaim (claimed, file.getSiblingFile (name + ".anonsent"), saved);
    }
}

void sendMinidumps (const juce::File& logs, const RunArguments& run)
{
    juce::Array<juce::File> candidates;
    // Lists the folder afresh, because the pass over the reports may have deleted expired
    // minidumps since the first listing.
    for (const auto& file : filesIn (logs, isMinidumpName))
    {
        if (! isUploadAllowedFor (run.consent, appTagFromFileName (file)))
            continue;
        const auto modified = modificationTimeOf (file);
        const auto info = entryInfo (file);
        if (! modified.has_value() || ! info.has_value())
            continue;
        if (*modified >= run.cutoff && info->size > 0)
            candidates.add (file);
        else
            deleteEntry (file);
    }
    std::stable_sort (candidates.begin(), candidates.end(), compareReportFiles);

    int sentCount = 0;
    // The sort puts the oldest first, so the walk from the end takes the newest first. Only
    // successful sends count towards the limit of two: when the newest fails, the next two older
    // ones can still go.
    for (int i = candidates.size(); --i >= 0 && sentCount < maxMinidumpsPerRun;)
    {
        const auto& file = candidates.getReference (i);
        const auto tag = appTagFromFileName (file);
        const auto sender = senderFor (tag, run.token, run.email, run.version);

        juce::int64 saved = 0;
        const auto claimed = claimedFile (file);
        if (! claimFileForUpload (file, claimed, run.now, &saved))
            continue;

        const auto url = Wizard::serverBaseUrl() + "/api/crash/minidump?app_name=" + juce::URL::addEscapeChars (tag, true)
                       + "&orig_ts=" + juce::URL::addEscapeChars (reportTimestampOfName (claimed.getFileName()), true);
        auto body = compressedMinidump (claimed);
        // A minidump that cannot be read or is over a limit has no body, so no request is made and
        // its claim is released.
        const bool sent = body.has_value() && post (url, std::move (*body), "application/octet-stream", sender.token, minidumpTimeoutMs);

        if (sent)
        {
            finishUploadClaim (claimed, file.getSiblingFile (file.getFileName() + ".sent"), saved);
            ++sentCount;
        }
        else
        {
            releaseAfterFailure (claimed, saved);
        }
    }
}

// Counts sent and unsent minidumps of all programs together, whatever the permission. With five in
// the folder, the two at the front of the sorted list, the oldest, are deleted.
void keepNewestMinidumps (const juce::File& logs)
{
    auto kept = filesIn (logs, isKeptMinidumpName);
    if (kept.size() <= minidumpsKept)
        return;
    std::stable_sort (kept.begin(), kept.end(), compareReportFiles);
    for (int i = 0; i < kept.size() - minidumpsKept; ++i)
        deleteEntry (kept.getReference (i));
}

/** Removes the folders below that hold nothing, deepest first; true when the folder is
    empty afterwards. Links are never followed. */
bool removeEmptyFoldersBelow (const juce::File& folder)
{
    bool empty = true;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
    {
        const auto child = entry.getFile();
        const auto info = entryInfo (child);
        // The order matters: the child's own folders must be gone before rmdir can succeed, and
        // rmdir refuses a folder that has gained a file meanwhile. A file, a link or an unreadable
        // entry makes the result false, yet the remaining entries are still visited.
        if (info.has_value() && info->isFolder && removeEmptyFoldersBelow (child)
            && ::rmdir (child.getFullPathName().toRawUTF8()) == 0)
            continue;
        empty = false;
    }
    return empty;
}

/** A Logs folder left without files goes. Another program may write a report into it at
    any moment, so nothing is deleted but empty folders: a late file keeps its folder. */
void removeLogsFolderWhenEmpty (const juce::File& logs)
{
    // One entry directly in the folder that is not a folder, or cannot be read, ends the work
    // before anything is removed.
    for (const auto& entry : juce::RangedDirectoryIterator (logs, false, "*", juce::File::findFilesAndDirectories))
        if (const auto info = entryInfo (entry.getFile()); ! info.has_value() || ! info->isFolder)
            return;

    if (removeEmptyFoldersBelow (logs))
        ::rmdir (logs.getFullPathName().toRawUTF8());
}
} // namespace

// Replaces whole path mentions only. With the home "/Users/x", the text "/Users/x/a /Users/xy"
// becomes "~/a /Users/xy". A slash at the end of the home path is dropped first; a home of "/" is
// then empty and leaves the text unchanged, where otherwise there would be nothing to search for.
juce::String withHomeFolderAsTilde (const juce::String& text, const juce::String& homePath)
{
    const auto home = homePath.trimCharactersAtEnd ("/");
    if (home.isEmpty())
        return text;

    const auto isNameChar = [] (juce::juce_wchar c) {
        return juce::CharacterFunctions::isLetterOrDigit (c) || c == '.' || c == '_' || c == '-';
    };

    juce::String result;
    int from = 0;
    for (int at = text.indexOf (home); at >= 0; at = text.indexOf (at + 1, home))
    {
        const auto end = at + home.length();
        // The characters on both sides decide whether the match is a path of its own. The search
        // moves on by one character, so matches can overlap: with the home "/a/a", the text
        // "/a/a/a" matches at 0 and 2, and the second is skipped because it starts before from,
        // giving "~/a".
        if ((at > 0 && isNameChar (text[at - 1])) || isNameChar (text[end]) || at < from)
            continue;
        result << text.substring (from, at) << "~";
        from = end;
    }
    return result + text.substring (from);
}

juce::String crashReportOsInfo()
{
    return "macOS Mac OSX " + Platform::operatingSystemVersion();
}

void uploadPendingCrashReports (bool consentConfirmed, const juce::String& accessToken, const juce::String& userEmail,
                                const juce::String& version)
{
    const auto folders = CrashFolderSet::forCurrentUser();
    // Done before the early returns, so the mirrors are written even when there is no Logs folder.
    // They get the stored answer, not consentConfirmed, which counts for this run alone.
    writeConsentMirrors (folders.shared, readCrashConsent());

    const auto logs = crashLogsFolder();
    if (! logs.isDirectory())
        return;

    RunArguments run;
    run.now = juce::Time::currentTimeMillis();
    // Must come before the listing, so that files released here are sent in this same run.
    releaseStaleClaims (logs, run.now);

    const auto listed = filesIn (logs, isReportName);
    if (listed.isEmpty())
        return;

    run.consent = consentConfirmed || readCrashConsent();
    // Without consent the run goes on only if at least one listed file may be sent regardless;
    // otherwise it ends with the listed files untouched.
    if (! run.consent
        && std::none_of (listed.begin(), listed.end(), [] (const juce::File& file) { return isUploadAllowedFor (false, appTagFromFileName (file)); }))
        return;

    run.cutoff = run.now - retentionMs;
    run.token = accessToken;
    run.email = userEmail;
    run.version = version;

    sendReports (listed, run);
    sendMinidumps (logs, run);
    keepNewestMinidumps (logs);
    // Comes last, since the steps before it may have deleted the last file.
    removeLogsFolderWhenEmpty (logs);
}
} // namespace RezovErizo
