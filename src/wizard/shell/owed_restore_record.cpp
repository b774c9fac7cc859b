/*
 * Stores the owed restore record as a small JSON file in the user's library folder and reads it
 * back with checks on each field. A reader has to look at the valid flag, since a damaged file
 * yields a partly filled record instead of an error.
 */
#include "wizard/shell/owed_restore_record.h"

#include "platform/folders.h"

#include <mutex>

namespace RezovErizo::Wizard
{
namespace
{
// Accepts whole numbers only: 12 and 12.0 pass, while 12.5, true and "12" fail and leave out
// unchanged. The limit of 9.0e15 lies below 2^53, so the detour through double loses no digits.
bool readInteger (const juce::var& object, const char* key, std::int64_t& out)
{
    const auto value = object.getProperty (key, {});
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return false;
    const double number = value;
    if (number != std::floor (number) || std::abs (number) > 9.0e15)
        return false;
    out = static_cast<std::int64_t> (number);
    return true;
}
} // namespace

juce::File owedRestoreRecordFile()
{
    // An unknown library folder gives an empty File, which writeOwedRestoreRecord refuses.
    const auto folder = Platform::namedFolder (Platform::NamedFolder::UserLibrary);
    return folder == juce::File() ? juce::File() : folder.getChildFile (OwedRestoreRecord::fileName);
}

OwedRestoreRecord readOwedRestoreRecord (const juce::File& file)
{
    OwedRestoreRecord record;
    if (! file.existsAsFile())
        return record;

    const auto parsed = juce::JSON::parse (file.loadFileAsString());
    if (! parsed.isObject())
        return record;

    const auto holdId = parsed.getProperty ("hold_id", {});
    if (! holdId.isString() || holdId.toString().isEmpty())
        return record;
    record.holdId = holdId.toString();

    std::int64_t version = 1;
    // A missing or unreadable version keeps the record's default and doesn't make it invalid.
    if (parsed.hasProperty ("v") && readInteger (parsed, "v", version))
        record.v = static_cast<int> (version);

    // All three numbers must be read; the first failure skips the rest, which keep their defaults.
    record.valid = readInteger (parsed, "wizard_pid", record.wizardPid)
                   && readInteger (parsed, "wizard_start_epoch_ms", record.wizardStartEpochMs)
                   && readInteger (parsed, "written_epoch_ms", record.writtenEpochMs);
    return record;
}

bool writeOwedRestoreRecord (const juce::File& file, const OwedRestoreRecord& record)
{
    juce::DynamicObject::Ptr object = new juce::DynamicObject();
    object->setProperty ("v", record.v);
    object->setProperty ("hold_id", record.holdId);
    object->setProperty ("wizard_pid", (juce::int64) record.wizardPid);
    object->setProperty ("wizard_start_epoch_ms", (juce::int64) record.wizardStartEpochMs);
    object->setProperty ("written_epoch_ms", (juce::int64) record.writtenEpochMs);
    if (file == juce::File() || ! file.getParentDirectory().createDirectory())
        return false;
    // JUCE writes a temporary file and then swaps it in, so a failed write doesn't leave half a
    // record.
    return file.replaceWithText (juce::JSON::toString (juce::var (object.get()), true));
}

void deleteOwedRestoreRecord (const juce::File& file)
{
    // Shared by all calls, so that threads deleting at once take turns and the check and the
    // delete stay together.
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock (mutex);
    if (file.existsAsFile())
        file.deleteFile();
}

bool owedRecordIsRecent (const OwedRestoreRecord& record, std::int64_t nowEpochMs)
{
    // An age of exactly maxAgeMs still counts as recent.
    return nowEpochMs - record.writtenEpochMs <= OwedRestoreRecord::maxAgeMs;
}
} // namespace RezovErizo::Wizard
