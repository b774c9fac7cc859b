/*
 * Reads and rewrites one small JSON record and turns it into two answers: whether a new check is
 * allowed now, and what became of a reported version. Both go through the same read and the same
 * freshness test, so the gate and the report judge a record alike. A failed read gives the empty
 * record, which is not fresh and so allows a check. Only reporting takes the locks, and it decides
 * again inside them.
 */
#include "plugin/ui/update_check_record.h"

#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"
#include "common/named_lock/named_file_lock.h"
#include "common/text/strict_json.h"
#include "platform/folders.h"

#include <mutex>

namespace RezovErizo
{
namespace
{
std::mutex& reportMutex()
{
    // Built on the first call; the language makes that first construction thread-safe.
    static std::mutex mutex;
    return mutex;
}
} // namespace

bool UpdateCheckRecord::isFresh (juce::int64 nowMs) const noexcept
{
    // Without the last test a clock set back would give a negative age, which would pass as fresh
    // until the clock caught up.
    if (checkedAtMs <= 0 || latestVersion.isEmpty() || nowMs < checkedAtMs)
        return false;
    // The limit itself is stale: a record of time 1000 is fresh up to 21600999 and stale at
    // 21601000.
    return nowMs - checkedAtMs < freshForMs;
}

juce::File updateCheckFilePath()
{
    return Platform::namedFolder (Platform::NamedFolder::ApplicationSupport).getChildFile (UpdateCheckRecord::fileName);
}

UpdateCheckRecord readUpdateCheckRecord (const juce::File& file)
{
    UpdateCheckRecord record;
    juce::String text;
    if (OutsideFile::readText (file, UpdateCheckRecord::maxFileBytes, text).failed())
        return record;
    juce::var root;
    if (parseStrictJson (text, root).failed() || root.getDynamicObject() == nullptr)
        return record;

    // Each field is judged alone, so a bad version still leaves the time in place; isFresh then
    // rejects the pair.
    if (const auto& version = root[UpdateCheckRecord::latestVersionKey]; version.isString())
        record.latestVersion = version.toString();
    // The strict reader gives whole numbers as int or int64 and everything else (a
    // fraction, an exponent, a number beyond int64) as double, which does not count.
    if (const auto& checkedAt = root[UpdateCheckRecord::checkedAtKey]; checkedAt.isInt() || checkedAt.isInt64())
        record.checkedAtMs = juce::jmax ((juce::int64) 0, static_cast<juce::int64> (checkedAt));
    return record;
}

bool writeUpdateCheckRecord (const juce::File& file, const UpdateCheckRecord& record)
{
    auto* object = new juce::DynamicObject();
    object->setProperty (UpdateCheckRecord::latestVersionKey, record.latestVersion);
    object->setProperty (UpdateCheckRecord::checkedAtKey, record.checkedAtMs);
    // The var takes over the reference-counted object, so nothing here deletes it.
    const auto text = juce::JSON::toString (juce::var (object), true);

    if (! Platform::ensureFolderExists (file.getParentDirectory()))
        return false;
    return AtomicFileWriter::replaceContent (file, text.toRawUTF8(), text.getNumBytesAsUTF8(), AtomicFileWriter::Access::shared);
}

juce::var updateCheckGateAnswer (juce::int64 nowMs)
{
    const auto record = readUpdateCheckRecord (updateCheckFilePath());
    const bool fresh = record.isFresh (nowMs);
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("allowed", ! fresh);
    answer->setProperty ("latest", fresh ? record.latestVersion : juce::String());
    return juce::var (answer);
}

UpdateCheckReportOutcome reportUpdateCheck (const juce::String& version, juce::int64 nowMs)
{
    if (version.isEmpty())
        return UpdateCheckReportOutcome::nothingToReport;

    const std::lock_guard<std::mutex> inProcess (reportMutex());
    const NamedFileLock crossProcess (NamedFileLock::updateCheckLockName, NamedFileLock::standardWaitMs, false);
    if (! crossProcess.isHeld())
        return UpdateCheckReportOutcome::lockNotGranted;

    const auto file = updateCheckFilePath();
    // Read again inside the locks, because another process may have stored a fresh record while
    // this one waited.
    if (readUpdateCheckRecord (file).isFresh (nowMs))
        return UpdateCheckReportOutcome::keptFresh;

    // Under the lock every writer takes: what a writer left when it died goes.
    AtomicFileWriter::removeStrayTemporaryFiles (file);
    return writeUpdateCheckRecord (file, { version, nowMs }) ? UpdateCheckReportOutcome::recorded
                                                             : UpdateCheckReportOutcome::notWritten;
}
} // namespace RezovErizo
