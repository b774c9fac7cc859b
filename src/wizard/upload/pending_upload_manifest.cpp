/*
 * Keeps a record of one measurement's upload both in UploadManager's memory and in a JSON file.
 * Writing turns the in-memory record into text and replaces the file in one step; reading fills a
 * local record and hands it over only once every check has passed. beginPendingManifest has to
 * name the measurement first, because writePendingManifest writes nothing without an id and at
 * least one row. discardPendingManifest clears memory and file separately, each only when it holds
 * the given id. Code on other threads passes its edits through manifestOnMessageThread.
 */
#include "wizard/upload/pending_upload_manifest.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"
#include "common/text/line_ends.h"
#include "platform/folders.h"

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
// Written into each file and compared on reading; a file with a different number is refused whole,
// not converted.
constexpr int manifestVersion = 1;

/** A JSON number as a 64-bit integer: truncated when finite and in range, else nullopt. */
std::optional<juce::int64> wholeNumber (const juce::var& value)
{
    // A missing property arrives as void and counts as 0. A row without "mtimeMs" is therefore
    // kept with time 0, while a file without "version" gives 0, which is not 1, and is refused.
    if (value.isVoid())
        return 0;
    // Texts and booleans are not converted: "12" in quotes gives nullopt, not 12.
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return std::nullopt;
    const auto number = static_cast<double> (value);
    // 2^63 is the first double out of range; every smaller one truncates into it.
    constexpr double limit = 9223372036854775808.0;
    // The lower bound is inclusive, since -2^63 fits a 64-bit integer. The finite test covers NaN,
    // which would pass both comparisons. In range the fraction is cut towards zero: 1.9 gives 1
    // and -1.9 gives -1.
    if (! std::isfinite (number) || number >= limit || number < -limit)
        return std::nullopt;
    return static_cast<juce::int64> (number);
}
} // namespace

juce::File pendingUploadManifestFile()
{
    return Platform::namedFolder (Platform::NamedFolder::UserLibrary).getChildFile ("pending-upload.json");
}

void deletePendingUploadManifestFile()
{
    const auto file = pendingUploadManifestFile();
    if (file.existsAsFile())
        file.deleteFile();
}

juce::String pendingManifestText (const UploadManager::PendingUploadManifest& manifest)
{
    // A bare pointer until it is wrapped in a juce::var at the end, which then holds the counted
    // reference and frees the object. The row objects below pass into their own var in the same
    // way.
    auto* root = new juce::DynamicObject();
    root->setProperty ("version", manifestVersion);
    root->setProperty ("measurementId", manifest.measurementId);
    root->setProperty ("baseUrl", manifest.baseUrl);
    root->setProperty ("userEmailHash", manifest.userEmailHash);
    root->setProperty ("createdAtIso", manifest.createdAtIso);
    root->setProperty ("updatedAtIso", manifest.updatedAtIso);
    root->setProperty ("wizardVersion", manifest.wizardVersion);
    juce::Array<juce::var> rows;
    for (const auto& file : manifest.files)
    {
        auto* row = new juce::DynamicObject();
        row->setProperty ("localPath", file.localPath);
        row->setProperty ("serverBasename", file.serverBasename);
        row->setProperty ("positionId", file.positionId);
        row->setProperty ("channelName", file.channelName);
        // A double holds whole numbers exactly up to 2^53, far above real file sizes, and
        // wholeNumber accepts this form when the file is read back.
        row->setProperty ("sizeBytes", static_cast<double> (file.sizeBytes));
        row->setProperty ("mtimeMs", static_cast<double> (file.mtimeMs));
        row->setProperty ("uploaded", file.uploaded);
        rows.add (juce::var (row));
    }
    root->setProperty ("files", rows);
    return withLineEnds (juce::JSON::toString (juce::var (root)));
}

bool readPendingManifestFile (const juce::File& file, UploadManager::PendingUploadManifest& out)
{
    if (! file.existsAsFile())
        return false;
    juce::var parsed;
    // Any process of the user can write this file: a FIFO, a link or a deeply nested text is refused, not followed.
    if (OutsideFile::readJson (file, (std::uint64_t) maxManifestBytes, parsed).failed())
        return false;
    // The number is truncated before it is compared, so 1.0 passes as version 1, while 2 or a
    // quoted "1" is refused.
    if (! parsed.isObject() || wholeNumber (parsed.getProperty ("version", {})) != std::optional<juce::int64> (manifestVersion))
        return false;

    UploadManager::PendingUploadManifest manifest;
    // The three identity texts are trimmed before the emptiness test, so a value of blanks alone
    // is refused like a missing one.
    manifest.measurementId = parsed.getProperty ("measurementId", {}).toString().trim();
    manifest.baseUrl = parsed.getProperty ("baseUrl", {}).toString().trim();
    manifest.userEmailHash = parsed.getProperty ("userEmailHash", {}).toString().trim();
    if (manifest.measurementId.isEmpty() || manifest.baseUrl.isEmpty() || manifest.userEmailHash.isEmpty())
        return false;
    manifest.createdAtIso = parsed.getProperty ("createdAtIso", {}).toString();
    manifest.updatedAtIso = parsed.getProperty ("updatedAtIso", {}).toString();
    manifest.wizardVersion = parsed.getProperty ("wizardVersion", {}).toString();

    // getArray gives null when "files" is missing or is not an array. The row limit is tested
    // before any row is copied: 9900 rows pass, 9901 do not.
    const auto* rows = parsed.getProperty ("files", {}).getArray();
    if (rows == nullptr || rows->size() > maxManifestRows)
        return false;
    for (const auto& row : *rows)
    {
        if (! row.isObject())
            return false;
        UploadManager::PendingUploadManifest::FileRow entry;
        // The path is kept exactly as written, because blanks can belong to a file name; in a row
        // only the server name is trimmed.
        entry.localPath = row.getProperty ("localPath", {}).toString();
        entry.serverBasename = row.getProperty ("serverBasename", {}).toString().trim();
        entry.positionId = row.getProperty ("positionId", {}).toString();
        entry.channelName = row.getProperty ("channelName", {}).toString();
        const auto sizeBytes = wholeNumber (row.getProperty ("sizeBytes", {}));
        const auto mtimeMs = wholeNumber (row.getProperty ("mtimeMs", {}));
        // A size or time that is no whole 64-bit number makes the row unusable.
        if (! sizeBytes.has_value() || ! mtimeMs.has_value())
            return false;
        entry.sizeBytes = *sizeBytes;
        entry.mtimeMs = *mtimeMs;
        // A row without the flag counts as not uploaded yet.
        entry.uploaded = static_cast<bool> (row.getProperty ("uploaded", false));
        // One unusable row refuses the whole file, so a caller never gets a partial list. The
        // channel name may be empty.
        if (entry.localPath.isEmpty() || entry.serverBasename.isEmpty() || entry.positionId.isEmpty())
            return false;
        manifest.files.push_back (entry);
    }
    out = std::move (manifest);
    return true;
}
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard
{
// Runs `edit` on the message thread: at once when called there, otherwise later from the message
// queue. A caller on another thread gets control back before the edit has run, so whatever `edit`
// captures must stay valid until then.
void UploadManager::manifestOnMessageThread (std::function<void (UploadManager&)> edit)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        edit (*this);
        return;
    }
    // getInstance would create a message manager here and tie it to the calling thread. With none
    // present, or with the loop already stopping, the edit is dropped.
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || messages->hasStopMessageBeenSent())
        return;
    // The manager can be destroyed while the message is still queued; the weak reference is then
    // null and the edit is skipped.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<UploadManager> (this), edit = std::move (edit)] {
        if (auto* self = weak.get())
            edit (*self);
    });
}

// Makes `id` the current measurement. For the id already held, the rows stay and only address and
// owner are renewed; for a new id a fresh record is built, taking over rows from the file if it
// describes the same measurement.
void UploadManager::beginPendingManifest (const juce::String& id)
{
    const auto measurement = id.trim();
    if (measurement.isEmpty())
        return;
    if (pendingManifest.measurementId == measurement)
    {
        pendingManifest.baseUrl = baseUrl;
        pendingManifest.userEmailHash = manifestOwner;
        writePendingManifest();
        return;
    }
    PendingUploadManifest fresh;
    fresh.measurementId = measurement;
    fresh.baseUrl = baseUrl;
    fresh.userEmailHash = manifestOwner;
    fresh.createdAtIso = juce::Time::getCurrentTime().toISO8601 (true);
    fresh.wizardVersion = manifestWizardVersion;
    PendingUploadManifest stored;
    // Only the rows and the creation time come from the file; address, owner and wizard version
    // are the current ones. This way a resumed upload keeps its progress and its original start
    // time.
    if (readPendingUploadManifest (stored) && stored.measurementId == measurement)
    {
        fresh.files = stored.files;
        if (stored.createdAtIso.isNotEmpty())
            fresh.createdAtIso = stored.createdAtIso;
    }
    // Only memory changes on this path. The file keeps its old content, possibly of another
    // measurement, until the next writePendingManifest that has rows.
    pendingManifest = std::move (fresh);
}

void UploadManager::writePendingManifest()
{
    // Without an owner, an id or rows there is nothing that could be resumed, so an existing file
    // is left alone.
    if (! manifestOwnerBound || manifestOwner.isEmpty() || pendingManifest.measurementId.isEmpty() || pendingManifest.files.empty())
        return;
    pendingManifest.updatedAtIso = juce::Time::getCurrentTime().toISO8601 (true);
    const auto file = pendingUploadManifestFile();
    const auto text = pendingManifestText (pendingManifest);
    // The folder must exist before the file can be replaced in it; if it cannot be created, the &&
    // skips the write. The record names local paths and the account's hash, hence the owner-only
    // access.
    const bool written = file.getParentDirectory().createDirectory()
                         && AtomicFileWriter::replaceContent (file, text.toRawUTF8(), text.getNumBytesAsUTF8(),
                                                              AtomicFileWriter::Access::ownerOnly);
    // A failure is only logged. The record stays in memory, and the next call writes it again in
    // full.
    if (! written)
        log (WizardDebugLogger::error, "Failed to write pending-upload manifest at " + file.getFullPathName());
}

bool UploadManager::readPendingUploadManifest (PendingUploadManifest& manifest) const
{
    return readPendingManifestFile (pendingUploadManifestFile(), manifest);
}

// `id` is compared as given, so pass the trimmed form that beginPendingManifest stored.
void UploadManager::discardPendingManifest (const juce::String& id)
{
    if (id.isEmpty())
        return;
    if (pendingManifest.measurementId == id)
    {
        // All but the owner's hash returns to its default. With no id and no rows left,
        // writePendingManifest does nothing until a new measurement begins.
        PendingUploadManifest empty;
        empty.userEmailHash = manifestOwner;
        pendingManifest = empty;
    }
    // The file may already describe another measurement; that one is not ours to delete.
    PendingUploadManifest stored;
    if (readPendingUploadManifest (stored) && stored.measurementId == id)
        deletePendingUploadManifestFile();
}
} // namespace RezovErizo::Wizard
