/*
 * Keeps one small JSON record on disk that a Restore is still owed to the desktop host, so that it
 * outlives the process. Writing replaces the whole file, and reading accepts it only after checks
 * on the file, the text, the nesting and each typed field, giving nothing at the first mismatch.
 * Writing and both ways of deleting share one process-wide lock; reading alone does not take it.
 */
#include "wizard/handshake/owed_restore_record.h"

#include "common/files/atomic_file_writer.h"
#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"
#include "common/wizard_channel/json_nesting_depth.h"
#include "platform/folders.h"
#include "wizard/handshake/wizard_channel_client.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Wizard
{
namespace
{
std::recursive_mutex& owedFileLock()
{
    static auto* lock = new std::recursive_mutex(); // never destroyed: writers may run until the process ends
    return *lock;
}

// Takes integers only: a missing key, a string or a double such as 1.0 returns false and leaves
// out unchanged.
bool readInteger (const juce::DynamicObject& object, const char* key, std::int64_t& out)
{
    const auto value = object.getProperty (key);
    if (! (value.isInt() || value.isInt64()))
        return false;
    out = (juce::int64) value;
    return true;
}

/** The record's text: opened without following a symbolic link and without blocking, checked on
    the open descriptor to be a regular file of 1 to maxFileBytes bytes, and decoded as strict
    UTF-8. False on any failure. */
bool readRecordText (const juce::File& file, juce::String& text)
{
    if (file.getFullPathName().isEmpty())
        return false;
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat info {};
    // The size is bounded before the buffer is allocated, so an oversized file costs no memory.
    bool good = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_size >= 1 && info.st_size <= OwedRestoreRecord::maxFileBytes;
    juce::MemoryBlock bytes;
    if (good)
    {
        bytes.setSize ((size_t) info.st_size);
        size_t got = 0;
        while (good && got < bytes.getSize())
        {
            const auto n = ::read (fd, static_cast<char*> (bytes.getData()) + got, bytes.getSize() - got);
            if (n < 0 && errno == EINTR)
                continue;
            // An end of file here means the file became shorter than fstat reported, which fails
            // the read rather than leaving part of the buffer unfilled.
            good = n > 0;
            if (good)
                got += (size_t) n;
        }
        char extra;
        good = good && ::read (fd, &extra, 1) == 0; // it did not grow while being read
    }
    ::close (fd);
    return good && decodeStrictUtf8 (bytes.getData(), bytes.getSize(), text).wasOk();
}
} // namespace

juce::File owedRestoreRecordFile()
{
    const auto folder = Platform::namedFolder (Platform::NamedFolder::UserLibrary);
    // An empty result is a valid answer for a missing library folder; writeOwedRestoreRecord
    // returns false for it and the read finds nothing.
    return folder == juce::File() ? juce::File() : folder.getChildFile (OwedRestoreRecord::fileName);
}

juce::String owedRestoreRecordText (const OwedRestoreRecord& record)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("v", record.v);
    object->setProperty ("hold_id", record.holdId);
    object->setProperty ("wizard_pid", (juce::int64) record.wizardPid);
    object->setProperty ("wizard_start_epoch_ms", (juce::int64) record.wizardStartEpochMs);
    object->setProperty ("written_epoch_ms", (juce::int64) record.writtenEpochMs);
    // JUCE prints an undefined var as the bare word undefined, which is not JSON and would make
    // the strict reader reject the whole record. A void var is printed as null.
    object->setProperty ("changed", record.changed.isUndefined() ? juce::var() : record.changed);
    return juce::JSON::toString (juce::var (object), juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::singleLine));
}

bool writeOwedRestoreRecord (const juce::File& file, const OwedRestoreRecord& record)
{
    const std::lock_guard<std::recursive_mutex> lock (owedFileLock());
    if (file == juce::File() || ! Platform::ensureFolderExists (file.getParentDirectory(), 0700))
        return false;
    const auto text = owedRestoreRecordText (record);
    return AtomicFileWriter::replaceContent (file, text.toRawUTF8(), text.getNumBytesAsUTF8(), AtomicFileWriter::Access::ownerOnly);
}

std::optional<OwedRestoreRecord> readOwedRestoreRecord (const juce::File& file)
{
    juce::String text;
    if (! readRecordText (file, text) || text.isEmpty())
        return std::nullopt;
    if ((std::int64_t) text.getNumBytesAsUTF8() > OwedRestoreRecord::maxFileBytes)
        return std::nullopt;
    // Measured on the raw text, so a too deeply nested record is turned away before the parser
    // builds anything from it.
    if (VasqWizard::jsonNestingDepth (text.toRawUTF8()) > OwedRestoreRecord::maxNesting)
        return std::nullopt;

    juce::var parsed;
    if (parseStrictJson (text, parsed, (std::size_t) OwedRestoreRecord::maxFileBytes).failed())
        return std::nullopt;
    const auto* object = parsed.getDynamicObject();
    if (! parsed.isObject() || object == nullptr)
        return std::nullopt;

    OwedRestoreRecord record;
    std::int64_t version = 0;
    // Any version but 1 is rejected whole, so a change of the format needs a new number and a
    // branch here.
    if (! readInteger (*object, "v", version) || version != 1)
        return std::nullopt;
    record.v = 1;

    const auto holdId = object->getProperty ("hold_id");
    // An empty id is accepted as a record without a hold id; a non-empty one must have the valid
    // form. A missing key is not a string and fails.
    if (! holdId.isString() || (holdId.toString().isNotEmpty() && ! VasqWizard::isValidHoldId (holdId.toString())))
        return std::nullopt;
    record.holdId = holdId.toString();

    if (! readInteger (*object, "wizard_pid", record.wizardPid) || ! readInteger (*object, "wizard_start_epoch_ms", record.wizardStartEpochMs)
        || ! readInteger (*object, "written_epoch_ms", record.writtenEpochMs))
        return std::nullopt;
    // Taken without a check: a missing key gives a void var, the same as a stored null.
    record.changed = object->getProperty ("changed");
    return record;
}

void deleteOwedRestoreRecord (const juce::File& file)
{
    // Held so that the delete cannot fall between the comparison and the unlink of
    // deleteOwedIfOurs on another thread.
    const std::lock_guard<std::recursive_mutex> lock (owedFileLock());
    struct stat info {};
    // A symbolic link at the path is removed itself, never what it points to.
    if (file.getFullPathName().isNotEmpty() && ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && ! S_ISDIR (info.st_mode))
        ::unlink (file.getFullPathName().toRawUTF8());
}

// Removes the record only while it is still the copy the caller knows. If a newer one was written
// meanwhile, isSameCopy fails and the file stays, so a late finisher cannot erase a newer debt.
bool deleteOwedIfOurs (const juce::File& file, const OwedRestoreRecord& expected)
{
    const std::lock_guard<std::recursive_mutex> lock (owedFileLock());
    const auto found = readOwedRestoreRecord (file);
    if (! found.has_value() || ! found->isSameCopy (expected))
        return false;
    // A file that vanished after the read counts as deleted, since the result is the same.
    return ::unlink (file.getFullPathName().toRawUTF8()) == 0 || errno == ENOENT;
}

bool owedRecordIsRecent (const OwedRestoreRecord& record, std::int64_t nowEpochMs)
{
    // The limit is inclusive: a record exactly maxAgeMs old is still recent, and one millisecond
    // more makes it too old.
    return nowEpochMs - record.writtenEpochMs <= OwedRestoreRecord::maxAgeMs;
}
} // namespace RezovErizo::Wizard
