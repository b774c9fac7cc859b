#include "plugin/cloud/pending_calibration_update.h"

#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"
#include "common/named_lock/named_file_lock.h"
#include "common/text/strict_json.h"
#include "plugin/cloud/json_numbers.h"
#include "platform/folders.h"

namespace RezovErizo
{
namespace
{
using Record = PendingCalibrationUpdate;

/** A record is a few hundred bytes; anything far larger is not one. */
constexpr std::uint64_t maxRecordBytes = 65536;
} // namespace

juce::File pendingCalibrationUpdateFile()
{
    return Platform::namedFolder (Platform::NamedFolder::ApplicationSupport).getChildFile (Record::fileName);
}

PendingCalibrationUpdate readPendingCalibrationUpdate()
{
    Record record;
    juce::String text;
    if (OutsideFile::readText (pendingCalibrationUpdateFile(), maxRecordBytes, text).failed())
        return record;
    juce::var parsed;
    if (parseStrictJson (text, parsed).failed())
        return record;
    auto* object = parsed.getDynamicObject();
    if (object == nullptr)
        return record;

    const auto textOf = [object] (const char* key) {
        const auto value = object->getProperty (key);
        return value.isVoid() ? juce::String() : value.toString();
    };
    record.jobId = textOf (Record::jobIdKey);
    record.calibrationId = textOf (Record::calibrationIdKey);
    record.autoLoad = static_cast<bool> (object->getProperty (Record::autoLoadKey));
    record.userId = intFromJson (object->getProperty (Record::userIdKey));
    record.createdAt = integerFromJson (object->getProperty (Record::createdAtKey));
    record.ownerPid = integerFromJson (object->getProperty (Record::ownerPidKey));
    record.ownerNonce = textOf (Record::ownerNonceKey);
    record.heartbeatMs = integerFromJson (object->getProperty (Record::heartbeatKey));
    record.valid = record.jobId.isNotEmpty();
    return record;
}

bool writePendingCalibrationUpdate (const PendingCalibrationUpdate& record)
{
    auto* object = new juce::DynamicObject();
    object->setProperty (Record::jobIdKey, record.jobId);
    object->setProperty (Record::calibrationIdKey, record.calibrationId);
    object->setProperty (Record::autoLoadKey, record.autoLoad);
    object->setProperty (Record::userIdKey, record.userId);
    object->setProperty (Record::createdAtKey, record.createdAt);
    object->setProperty (Record::ownerPidKey, record.ownerPid);
    object->setProperty (Record::ownerNonceKey, record.ownerNonce);
    object->setProperty (Record::heartbeatKey, record.heartbeatMs);
    const auto text = juce::JSON::toString (juce::var (object), true);

    const auto file = pendingCalibrationUpdateFile();
    if (! Platform::ensureFolderExists (file.getParentDirectory()))
        return false;
    const auto utf8 = text.toUTF8();
    return AtomicFileWriter::replaceContent (file, utf8.getAddress(), utf8.sizeInBytes() - 1, AtomicFileWriter::Access::shared);
}

namespace PendingCalibrationUpdateSteps
{
bool create (const PendingCalibrationUpdate& record)
{
    const NamedFileLock lock (lockName, lockWaitMs, false);
    return writePendingCalibrationUpdate (record);
}

bool claim (const PendingCalibrationUpdate& claimed, const std::optional<PendingCalibrationUpdate>& seen)
{
    const NamedFileLock lock (lockName, lockWaitMs, false);
    if (seen)
    {
        const auto now = readPendingCalibrationUpdate();
        if (! now.valid || ! now.sameOwnerAndHeartbeat (*seen))
            return false;
    }
    if (! writePendingCalibrationUpdate (claimed))
        return false;
    const auto readBack = readPendingCalibrationUpdate();
    return readBack.valid && readBack.isOwnedBy ({ claimed.ownerNonce, claimed.ownerPid });
}

std::optional<PendingCalibrationUpdate> beat (const UpdateOwner& owner, juce::int64 nowMs)
{
    const NamedFileLock lock (lockName, lockWaitMs, false);
    auto record = readPendingCalibrationUpdate();
    if (! record.valid || ! record.isOwnedBy (owner))
        return record;
    record.heartbeatMs = nowMs;
    writePendingCalibrationUpdate (record);
    return std::nullopt;
}

void clear (int lockWait)
{
    const NamedFileLock lock (lockName, lockWait, false);
    const auto file = pendingCalibrationUpdateFile();
    if (file.existsAsFile())
        file.deleteFile();
}
} // namespace PendingCalibrationUpdateSteps
} // namespace RezovErizo
