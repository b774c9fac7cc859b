/*
 * Fetches the headphone catalogue and single profiles on workers and reports the outcome to the
 * page as events. The last good catalogue, its ETag and its file list are shared under
 * headphoneMutex, and a profile is downloaded only if that list names it, so a catalogue has to
 * arrive first. Both kinds of worker go through fetchHeadphoneResource, whose cancel token is
 * registered under the host's owner key for cancelStreams, and hand their results back through
 * host.post. A profile is checked in memory before it is written to the calibrations folder.
 */
#include "plugin/cloud/headphone_profiles.h"

#include "common/network/client_identity.h"
#include "common/network/service_settings.h"
#include "common/text/strict_json.h"
#include "platform/folders.h"
#include "platform/host_clock.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/recipe_header.h"
#include "plugin/cloud/headphone_stream_registry.h"
#include "plugin/cloud/json_numbers.h"

#include <atomic>
#include <memory>

#include <unistd.h>

namespace RezovErizo
{
using Wizard::NetworkHelper;

namespace
{
/** Header values go out as they are: one holding a line break or another control
    character would refuse the whole request (or, sent, add a header of the
    service's choosing), so such a value is left out. */
bool isSendableHeaderValue (const juce::String& value)
{
    for (auto c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

juce::File calibrationsFolder()
{
    return ConfigurationManager::getDefaultCalibrationsFolder();
}
} // namespace

// Without a clock the system's wall clock is used. A replacement must also count milliseconds
// since the Unix epoch, because sweepStalePartialFiles compares it with file modification times.
HeadphoneProfiles::HeadphoneProfiles (CalibrationCloudHost& hostToUse, Clock clockToUse)
    : host (hostToUse),
      clock (clockToUse ? std::move (clockToUse) : Clock ([] { return juce::Time::currentTimeMillis(); }))
{
}

void HeadphoneProfiles::cancelStreams()
{
    HeadphoneStreamRegistry::instance().cancelStreamsOf (host.ownerKey());
}

HeadphoneFetchResult HeadphoneProfiles::fetchHeadphoneResource (const juce::String& address, const juce::String& etag,
                                                                CalibrationCloudHost& host,
                                                                std::function<void (juce::int64, juce::int64)> progress)
{
    HeadphoneFetchResult result;
    if (host.isStopping())
    {
        result.aborted = true;
        return result;
    }

    juce::StringArray headers { juce::String (Wizard::clientHeaderName) + ": " + host.buildClientIdentifier() };
    // Leaving out an unsendable tag only makes the request unconditional: the service then has no
    // tag to answer 304 to.
    if (etag.isNotEmpty() && isSendableHeaderValue (etag))
        headers.add ("If-None-Match: " + etag);

    // The registry gets a pointer to this local token, so each way out after the add has to remove
    // it before the function returns.
    NetworkHelper::CancelToken token;
    auto& registry = HeadphoneStreamRegistry::instance();
    registry.add (host.ownerKey(), &token);
    // Asked again now that the token is registered: a stop between the first check and the add may
    // have run cancelStreams before there was a token to find.
    if (host.isStopping())
    {
        registry.remove (&token);
        result.aborted = true;
        return result;
    }
    auto answer = NetworkHelper::downloadOnce (
        address, headers, connectTimeoutMs, maxAnswerBytes,
        progress ? std::function<void (long long, long long)> ([&progress] (long long received, long long total) {
            progress (received, total);
        })
                 : std::function<void (long long, long long)>(),
        nullptr, &token);
    registry.remove (&token);

    // A stop counts as aborted only when no status arrived; an answer that was already received is
    // still passed on.
    if (host.isStopping() && answer.statusCode == 0)
    {
        result.aborted = true;
        return result;
    }
    // Returns with status 0 and answered false, so callers must test tooLarge before they read
    // those as a network failure.
    if (answer.failure == NetworkHelper::Failure::tooLarge)
    {
        result.tooLarge = true;
        return result;
    }
    result.status = answer.statusCode;
    result.answered = answer.statusCode != 0;
    if (result.answered)
    {
        // The tag is kept for any status, the body only for 200, so an error page never reaches
        // the catalogue reader or the profile check as content.
        result.etag = answer.headers["ETag"];
        if (answer.statusCode == 200)
            result.body = std::move (answer.data);
    }
    return result;
}

//==============================================================================
void HeadphoneProfiles::fetchHeadphoneCatalog()
{
    juce::String stored, etag;
    bool fresh = false;
    {
        // The freshness test and the setting of the in-flight flag share one lock, so two calls at
        // once cannot both start a fetch. The text and tag are copied out, and the page is served
        // after the lock is released.
        const std::lock_guard<std::mutex> lock (headphoneMutex);
        if (headphoneCatalogFetchInFlight)
            return; // the running fetch answers for this call
        stored = headphoneCatalogJson;
        etag = headphoneCatalogEtag;
        fresh = stored.isNotEmpty() && clock() - headphoneCatalogFetchedAtMs < catalogLifetimeMs;
        if (! fresh)
            headphoneCatalogFetchInFlight = true;
    }

    if (fresh)
    {
        host.pushToPage (catalogEvent, parseStrictJsonOrVoid (stored));
        return;
    }
    if (! host.launchWorker ([this, etag] { runCatalogFetch (etag); }))
    {
        {
            // No worker will reach catalogArrived to clear the flag, and with it left set, later
            // calls would return above without an answer.
            const std::lock_guard<std::mutex> lock (headphoneMutex);
            headphoneCatalogFetchInFlight = false;
        }
        pushHeadphoneCatalogFailure ("thread_failed");
    }
}

void HeadphoneProfiles::runCatalogFetch (const juce::String& etag)
{
    // Leftover partial files are cleared out here, on the worker, each time the catalogue is
    // really fetched; a catalogue served from memory does not sweep.
    sweepStalePartialFiles (clock());

    const auto result = fetchHeadphoneResource (Wizard::serverBaseUrl() + catalogPath, etag, host, {});
    // An empty code means either a catalogue was read or the service answered 304; notModified
    // tells the two apart in catalogArrived.
    juce::String code;
    std::optional<HeadphoneCatalog> catalog;
    const bool notModified = ! result.aborted && ! result.tooLarge && result.status == 304;
    if (result.aborted)
        code = "aborted";
    else if (result.tooLarge)
        code = "too_large";
    else if (notModified)
        code = {};
    else if (result.status == 200 && result.answered)
        code = (catalog = readHeadphoneCatalog (result.body)) ? juce::String() : juce::String ("bad_catalog");
    else
        code = "network";

    host.post ([this, text = catalog ? catalog->eventText : juce::String(),
                files = catalog ? catalog->files : std::map<juce::String, HeadphoneCatalogEntry>(), code, notModified,
                answeredEtag = result.etag] { catalogArrived (text, files, code, notModified, answeredEtag); });
}

void HeadphoneProfiles::catalogArrived (const juce::String& eventText,
                                        const std::map<juce::String, HeadphoneCatalogEntry>& files,
                                        const juce::String& errorCode, bool notModified, const juce::String& etag)
{
    // After a failed fetch, a catalogue from an earlier one is still sent and the error code goes
    // unreported. The code reaches the page only when nothing is stored.
    juce::String stored;
    {
        const std::lock_guard<std::mutex> lock (headphoneMutex);
        headphoneCatalogFetchInFlight = false;
        // Text, file list, tag and time change together, so the list that downloads are checked
        // against matches what the page is shown. A failure leaves the old time in place, so an
        // expired catalogue is fetched again on the next call.
        if (eventText.isNotEmpty() && errorCode.isEmpty())
        {
            headphoneCatalogJson = eventText;
            headphoneCatalogFiles = files;
            headphoneCatalogEtag = etag;
            headphoneCatalogFetchedAtMs = clock();
        }
        else if (notModified && headphoneCatalogJson.isNotEmpty())
        {
            // A 304 confirms the stored text, so only its lifetime starts again; text, files and
            // tag stay.
            headphoneCatalogFetchedAtMs = clock();
        }
        stored = headphoneCatalogJson;
    }

    if (stored.isNotEmpty())
        host.pushToPage (catalogEvent, parseStrictJsonOrVoid (stored));
    else
        pushHeadphoneCatalogFailure (errorCode.isNotEmpty() ? errorCode : juce::String ("bad_catalog"));
}

void HeadphoneProfiles::sweepStalePartialFiles (juce::int64 nowMs)
{
    const auto folder = calibrationsFolder();
    if (! folder.isDirectory())
        return;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, juce::String ("*") + HeadphoneProfileFiles::partialExtension,
                                                           juce::File::findFiles))
    {
        const auto& file = entry.getFile();
        // Age decides, not the process id in the name, since partial files of other running
        // processes may lie in the same folder. One still being written has a recent modification
        // time and stays.
        if (nowMs - file.getLastModificationTime().toMilliseconds() > partialFileLifetimeMs)
            file.deleteFile();
    }
}

//==============================================================================
void HeadphoneProfiles::downloadHeadphoneProfile (const juce::String& fileName)
{
    // Past this check the name is 32 hexadecimal digits and the extension, so it cannot hold a
    // path separator when it becomes part of the address.
    if (! isHeadphoneProfileFileName (fileName))
    {
        pushHeadphoneProfileDownload (fileName, "error", {}, "bad_file", 0.0);
        return;
    }

    HeadphoneCatalogEntry expected;
    {
        const std::lock_guard<std::mutex> lock (headphoneMutex);
        if (headphoneCatalogFiles.empty())
        {
            postProfileFailure (fileName, "catalog_unavailable");
            return;
        }
        // The look-up is case-sensitive: an extension spelled differently from the catalogue's
        // passes the name check but is not found here.
        const auto found = headphoneCatalogFiles.find (fileName);
        if (found == headphoneCatalogFiles.end() || found->second.bytes < 1 || found->second.version < 1)
        {
            postProfileFailure (fileName, "not_in_catalog");
            return;
        }
        // Test and add happen under the same lock, so one file name has at most one running
        // download in this object.
        if (activeHeadphoneDownloads.contains (fileName))
            return; // the running download reports for this call
        expected = found->second;
        activeHeadphoneDownloads.add (fileName);
    }

    // Pushed before the worker starts, so the page is given the start of the download ahead of any
    // progress or result.
    pushHeadphoneProfileDownload (fileName, "download", {}, {}, 0.0);
    if (! host.launchWorker ([this, fileName, expected] { runProfileDownload (fileName, expected); }))
    {
        // Without this the name would stay listed as active and later requests for the file would
        // be dropped silently.
        forgetDownload (fileName);
        pushHeadphoneProfileDownload (fileName, "error", {}, "thread_failed", 0.0);
    }
}

// The expected size and version come as a copy, so a catalogue that arrives during the download
// does not change what the file is checked against.
void HeadphoneProfiles::runProfileDownload (const juce::String& fileName, HeadphoneCatalogEntry expected)
{
    const auto stem = fileName.upToLastOccurrenceOf (".", false, false);

    auto lastSentMs = std::make_shared<std::atomic<juce::uint32>> (0);
    const auto onProgress = [this, fileName, lastSentMs] (juce::int64 received, juce::int64 total) {
        // An unknown total gives no progress events; the test also keeps the division below away
        // from zero.
        if (total < 1)
            return;
        const auto now = juce::Time::getMillisecondCounter();
        // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 10 it gives
        // 16 ms.
        if (now - lastSentMs->load() < progressIntervalMs)
            return;
        lastSentMs->store (now);
        // 512 of 2048 bytes gives 0.25; receiving more than the announced total stays at 1.0.
        const auto share = juce::jlimit (0.0, 1.0, static_cast<double> (received) / static_cast<double> (total));
        host.post ([this, fileName, share] { pushHeadphoneProfileDownload (fileName, "download", {}, {}, share); });
    };

    const auto result = fetchHeadphoneResource (Wizard::serverBaseUrl() + profilePath + juce::URL::addEscapeChars (fileName, true),
                                                {}, host, onProgress);
    auto code = checkProfile (result, stem, expected);
    juce::String savedPath;
    if (code.isEmpty())
    {
        savedPath = saveProfile (result.body, stem);
        if (savedPath.isEmpty())
            code = "write_failed";
    }

    // Forgotten before the result is posted, so a page that asks for the file again on that event
    // starts a new download instead of being ignored.
    forgetDownload (fileName);
    host.post ([this, fileName, code, savedPath] {
        if (code.isNotEmpty())
            pushHeadphoneProfileDownload (fileName, "error", {}, code, 0.0);
        else
            pushHeadphoneProfileDownload (fileName, "idle", savedPath, {}, 1.0);
    });
}

// Gives the first failed check as an error code, or empty text when the body may be saved. The
// transport outcomes come first because they leave the body empty and would otherwise be reported
// as a wrong size.
juce::String HeadphoneProfiles::checkProfile (const HeadphoneFetchResult& result, const juce::String& stem,
                                              const HeadphoneCatalogEntry& expected)
{
    if (result.aborted)
        return "aborted";
    if (result.tooLarge)
        return "too_large";
    if (! result.answered)
        return "network";
    // This also catches an error status: a 404 counts as answered but carries no body, so 0 bytes
    // against an expected 5000 gives "size_mismatch".
    if (expected.bytes < 1 || static_cast<juce::int64> (result.body.getSize()) != expected.bytes)
        return "size_mismatch";
    const auto metadata = parseRecipeHeader (result.body.getData(), result.body.getSize());
    if (metadata.getDynamicObject() == nullptr)
        return "not_recipe";
    const auto uuid = readUuidFromMetadata (metadata);
    if (uuid.isEmpty() || stem.isEmpty() || ! uuid.equalsIgnoreCase (stem))
        return "uuid_mismatch";
    // The version is read from the recipe's own metadata, so a file that is older or newer than
    // the catalogue entry is refused even when its size agrees.
    if (expected.version < 1 || readIntegerProperty (metadata, RecipeHeader::headphoneCalibrationVersionKey) != expected.version)
        return "version_mismatch";
    return {};
}

// The body goes to a partial file first and gets its final name only once complete, so a look-up
// in the folder does not meet a half-written recipe. Returns the full path, or empty text after
// any failure, with the partial file deleted.
juce::String HeadphoneProfiles::saveProfile (const juce::MemoryBlock& body, const juce::String& stem)
{
    const auto folder = calibrationsFolder();
    Platform::ensureFolderExists (folder); // a failure shows when the file is opened
    const auto partial = folder.getChildFile (
        HeadphoneProfileFiles::partialName (stem, Platform::hostClockNanos(), static_cast<juce::int64> (::getpid())));

    bool written = false;
    {
        // The inner block closes the stream before the size on disk is compared and the file is
        // renamed.
        juce::FileOutputStream out (partial, 16384);
        if (out.openedOk())
        {
            // FileOutputStream opens an existing file at its end, so the position is set back and
            // the old content cut off before writing.
            written = out.setPosition (0) && out.truncate().wasOk() && out.write (body.getData(), body.getSize());
            out.flush();
            // Buffered bytes may fail only when flushed, so the status is read again afterwards.
            written = written && out.getStatus().wasOk();
        }
    }
    if (! written || partial.getSize() != static_cast<juce::int64> (body.getSize()))
    {
        partial.deleteFile();
        return {};
    }

    // The name's time has whole seconds, so two saves with the same first eight characters within
    // one second get the same name.
    const auto saved = folder.getChildFile (HeadphoneProfileFiles::savedName (stem, juce::Time::getCurrentTime()));
    // Renamed over an existing profile of the same name, which is replaced whole.
    if (! partial.replaceFileIn (saved))
    {
        partial.deleteFile();
        return {};
    }
    return saved.getFullPathName();
}

void HeadphoneProfiles::forgetDownload (const juce::String& fileName)
{
    const std::lock_guard<std::mutex> lock (headphoneMutex);
    activeHeadphoneDownloads.removeString (fileName);
}

//==============================================================================
void HeadphoneProfiles::pushHeadphoneCatalogFailure (const juce::String& code)
{
    // A failure has the same keys as a good catalogue, with an empty item list, and adds
    // errorCode.
    auto* record = new juce::DynamicObject();
    record->setProperty ("ok", false);
    record->setProperty ("version", 0);
    record->setProperty ("items", juce::Array<juce::var>());
    record->setProperty ("errorCode", code);
    host.pushToPage (catalogEvent, juce::var (record));
}

// The phase is "download" while running, "error" with a code, or "idle" with the saved path and
// progress 1.0 once finished.
void HeadphoneProfiles::pushHeadphoneProfileDownload (const juce::String& fileName, const juce::String& phase,
                                                      const juce::String& savedPath, const juce::String& errorCode,
                                                      double progress)
{
    auto* record = new juce::DynamicObject();
    record->setProperty ("file", fileName);
    record->setProperty ("phase", phase);
    record->setProperty ("progress", progress);
    record->setProperty ("savedPath", savedPath);
    record->setProperty ("errorCode", errorCode);
    host.pushToPage (profileEvent, juce::var (record));
}

void HeadphoneProfiles::postProfileFailure (const juce::String& fileName, const juce::String& code)
{
    // Called with headphoneMutex held in downloadHeadphoneProfile, so it only hands the push to
    // the host; the push itself does not take that mutex.
    host.post ([this, fileName, code] { pushHeadphoneProfileDownload (fileName, "error", {}, code, 0.0); });
}
} // namespace RezovErizo
