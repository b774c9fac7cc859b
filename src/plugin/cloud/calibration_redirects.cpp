/*
 * Turns superseded recipe files into redirect records and keeps those records pointing at real
 * calibrations. The state is the folder itself: each function reads it afresh, and all records are
 * written through writeRedirectRecord. The sweep first follows a record's chain, then looks for
 * its target by uuid, and deletes only after a second look at the chain.
 */
#include "plugin/cloud/calibration_redirects.h"

#include "common/files/atomic_file_writer.h"
#include "plugin/calibration/calibration_paths.h"
#include "plugin/calibration/recipe_header.h"
#include "plugin/cloud/downloaded_calibration_files.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace RezovErizo::CalibrationRedirects
{
namespace
{
using Format = ConfigurationManager::RedirectRecordFormat;

// Ids are written to records and indexed by the sweep in this one form, so a difference in case or
// outer blanks does not hide a match.
juce::String normalisedId (const juce::String& text)
{
    return text.trim().toLowerCase();
}

juce::String uuidOf (const juce::File& file)
{
    return normalisedId (readCalibrationFileUuid (file));
}

// A record keeps the name of the file it replaced, so a listing can hold both kinds and only the
// content tells them apart.
bool isRecord (const juce::File& file)
{
    return ConfigurationManager::readRedirectRecord (file).has_value();
}

std::vector<juce::File> listRecipes (const juce::File& folder)
{
    // The list is complete before a caller rewrites or deletes anything, so the iterator does not
    // run over a folder its own caller is changing.
    std::vector<juce::File> files;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, LocalCalibrationFiles::wildcard, juce::File::findFiles))
        files.push_back (entry.getFile());
    return files;
}
} // namespace

bool writeRedirectRecord (const juce::File& superseded, const juce::File& replacement, const juce::String& fromUuid,
                          const juce::String& toUuid, const juce::String& calibrationKey)
{
    // The record stores only the replacement's file name, which is why both must share a folder. A
    // file pointing at itself would lose its content and lead nowhere.
    if (! replacement.existsAsFile() || ! superseded.existsAsFile()
        || superseded.getFullPathName() == replacement.getFullPathName()
        || superseded.getParentDirectory() != replacement.getParentDirectory()
        || ! replacement.hasFileExtension (Format::replacementExtension))
        return false;

    auto* object = new juce::DynamicObject();
    object->setProperty (Format::toKey, replacement.getFileName());
    object->setProperty (Format::fromUuidKey, normalisedId (fromUuid));
    object->setProperty (Format::toUuidKey, normalisedId (toUuid));
    object->setProperty (Format::calibrationIdKey, normalisedId (calibrationKey));
    object->setProperty (Format::writtenKey, juce::Time::getCurrentTime().toISO8601 (true));
    const auto json = juce::JSON::toString (juce::var (object), true, 15);
    // The limit counts UTF-8 bytes, not characters, so accented names use it up faster. 1018 bytes
    // pass and 1019 are refused.
    const auto jsonBytes = json.getNumBytesAsUTF8();
    if (jsonBytes >= static_cast<std::size_t> (maxJsonBytes))
        return false;

    juce::MemoryBlock bytes;
    bytes.append (Format::magic, sizeof (Format::magic));
    bytes.append (&Format::version, 1);
    bytes.append (json.toRawUTF8(), jsonBytes);

    // The time is read before the write, because replacing the content gives the file a new one.
    // Zero means no time could be read, and then none is restored.
    const auto modified = superseded.getLastModificationTime();
    if (! AtomicFileWriter::replaceContent (superseded, bytes.getData(), bytes.getSize(), AtomicFileWriter::Access::shared))
        return false;
    if (modified.toMilliseconds() != 0)
        superseded.setLastModificationTime (modified);
    return true;
}

void supersedeOlderLocalCopies (const juce::String& calibrationId, const juce::File& keep, int keepVersion)
{
    // A record as the target would only lengthen chains, and without a positive version the other
    // copies cannot be ranked against it.
    if (! keep.existsAsFile() || keepVersion <= 0 || isRecord (keep))
        return;

    const auto key = calibrationFileKey (calibrationId);
    const auto folder = ConfigurationManager::getDefaultCalibrationsFolder();
    if (! folder.isDirectory())
        return;

    const auto keepUuid = uuidOf (keep);
    for (const auto& candidate : listRecipes (folder))
    {
        if (candidate == keep || fileNameKey (candidate.getFileName()) != key || ! candidate.existsAsFile())
            continue;

        // An existing record is re-pointed whatever its version and keeps its fromUuid, which
        // still names the calibration that first stood there. A real file is replaced only up to
        // keepVersion: with 3, versions 2 and 3 become records and 4 stays.
        if (const auto record = ConfigurationManager::readRedirectRecord (candidate))
            writeRedirectRecord (candidate, keep, record->fromUuid, keepUuid, key);
        else if (calibrationFileVersion (candidate) <= keepVersion)
            writeRedirectRecord (candidate, keep, uuidOf (candidate), keepUuid, key);
    }
}

bool compressRedirectChain (const juce::File& stub, const ConfigurationManager::RedirectRecord& record)
{
    const auto chain = ConfigurationManager::applyRedirects (stub, ConfigurationManager::maxRedirectHops);
    const auto& end = chain.finalFile;
    if (chain.failed || end == juce::File() || ! end.existsAsFile())
        return false;

    // One hop is already direct. With A to B to C there are two, and A is rewritten to name C. The
    // result is true even if that write fails, since the old chain still reaches its end.
    if (chain.hops >= 2)
        writeRedirectRecord (stub, end, record.fromUuid, uuidOf (end), record.calibrationId);
    return true;
}

void sweepCalibrationRedirects (const juce::StringArray& protectedPaths)
{
    // Paths are compared in full and in lower case, so a slot that spells the path in another case
    // still protects its record. Relative entries are skipped because juce::File needs an absolute
    // path.
    juce::StringArray kept;
    for (const auto& path : protectedPaths)
        if (path.startsWith ("~") || path.startsWith ("/"))
            kept.addIfNotAlreadyThere (juce::File (path).getFullPathName().toLowerCase());

    const auto folder = ConfigurationManager::getDefaultCalibrationsFolder();
    if (! folder.isDirectory())
        return;

    auto files = listRecipes (folder);
    // Directory order is arbitrary; sorting makes the sweep's order, and its choice between equal
    // candidates, repeatable.
    std::stable_sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b) {
        return a.getFullPathName().toLowerCase() < b.getFullPathName().toLowerCase();
    });

    // uuid -> the files that carry it, in list order; built on first need.
    std::optional<std::map<juce::String, std::vector<juce::File>>> byUuid;
    // Headers are read only once a record has lost its target. Records are left out, so a
    // re-pointed record aims at a real calibration. The map does not change after it is built,
    // which keeps the iterators and the best pointer below valid.
    const auto index = [&files, &byUuid]() -> const std::map<juce::String, std::vector<juce::File>>& {
        if (! byUuid)
        {
            byUuid.emplace();
            for (const auto& file : files)
                if (file.existsAsFile() && ! isRecord (file))
                    if (const auto uuid = uuidOf (file); uuid.isNotEmpty())
                        (*byUuid)[uuid].push_back (file);
        }
        return *byUuid;
    };

    std::vector<std::pair<juce::File, ConfigurationManager::RedirectRecord>> dangling;
    for (const auto& file : files)
    {
        const auto record = ConfigurationManager::readRedirectRecord (file);
        if (! record || compressRedirectChain (file, *record))
            continue;

        if (record->toUuid.isEmpty())
        {
            dangling.emplace_back (file, *record);
            continue;
        }

        const auto found = index().find (record->toUuid);
        const auto wantedKey = record->calibrationId.substring (0, LocalCalibrationFiles::keyLength).toLowerCase();
        const juce::File* best = nullptr;
        bool bestKeyMatches = false;
        juce::int64 bestModified = 0;
        if (found != index().end())
            for (const auto& candidate : found->second)
            {
                const bool keyMatches = wantedKey.isNotEmpty() && calibrationIdFromFileName (candidate.getFileName()) == wantedKey;
                const auto modified = candidate.getLastModificationTime().toMilliseconds();
                // A matching key beats a newer time: a match modified at 100 wins over a non-match
                // at 200. Among equals in key the later time wins, and on a tie the first in
                // sorted order stays.
                if (best == nullptr || (keyMatches && ! bestKeyMatches) || (keyMatches == bestKeyMatches && modified > bestModified))
                {
                    best = &candidate;
                    bestKeyMatches = keyMatches;
                    bestModified = modified;
                }
            }

        if (best != nullptr)
            writeRedirectRecord (file, *best, record->fromUuid, uuidOf (*best), record->calibrationId);
        else
            dangling.emplace_back (file, *record);
    }

    // The second look is needed because a record may have pointed at another one that was repaired
    // later in the pass. If A names B and B's target is gone, A fails first; once B is re-pointed,
    // A resolves through it and is shortened.
    for (const auto& [stub, record] : dangling)
        if (! compressRedirectChain (stub, record) && ! kept.contains (stub.getFullPathName().toLowerCase()))
            stub.deleteFile();
}
} // namespace RezovErizo::CalibrationRedirects
