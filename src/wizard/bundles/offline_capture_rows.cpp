/*
 * Keeps the list of captured files in recording order, with one row for each trimmed server name.
 * Rows enter through add, which accepts only regular files, and the other methods remove them or
 * change their paths without touching the files on disk.
 */
#include "wizard/bundles/offline_capture_rows.h"

#include <sys/stat.h>

namespace RezovErizo::Wizard
{
namespace
{
bool isRegularFileNotLink (const juce::String& path)
{
    struct stat info
    {};
    return path.isNotEmpty() && ::lstat (path.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}
} // namespace

bool OfflineCaptureRows::add (const juce::String& localPath, const juce::String& serverBasename,
                              const juce::String& positionId, const juce::String& channelName)
{
    const auto name = serverBasename.trim();
    if (name.isEmpty() || ! isRegularFileNotLink (localPath))
        return false;
    const OfflineCaptureRow row { localPath, name, positionId, channelName };
    // A repeated name overwrites its row in place, so a retake keeps the original position: adding
    // b again to a, b, c still gives a, b, c, with b's new path.
    for (auto& existing : rows_)
        if (existing.serverBasename == name)
        {
            existing = row;
            return true;
        }
    rows_.add (row);
    return true;
}

int OfflineCaptureRows::removeByPath (const juce::String& localPath)
{
    if (localPath.isEmpty())
        return 0;
    const int before = rows_.size();
    rows_.removeIf ([&] (const OfflineCaptureRow& row) { return row.localPath == localPath; });
    return before - rows_.size();
}

int OfflineCaptureRows::repointPath (const juce::String& localPath, const juce::String& newPath)
{
    // Zero also covers a move to the same path, where nothing would change.
    if (localPath.isEmpty() || newPath.isEmpty() || localPath == newPath)
        return 0;
    int moved = 0;
    for (auto& row : rows_)
        if (row.localPath == localPath)
        {
            row.localPath = newPath;
            ++moved;
        }
    return moved;
}

juce::Array<OfflineCaptureRow> OfflineCaptureRows::drop (const juce::StringArray& names, const juce::String& positionId)
{
    const auto goes = [&] (const OfflineCaptureRow& row) {
        // An empty positionId must match nothing; otherwise dropping by names alone would also
        // take the rows that have no position.
        return names.contains (row.serverBasename) || (positionId.isNotEmpty() && row.positionId == positionId);
    };
    // Collected in recording order first: removeIf visits the rows from the end.
    juce::Array<OfflineCaptureRow> dropped;
    for (const auto& row : rows_)
        if (goes (row))
            dropped.add (row);
    // Uses the same test as the loop above, so the rows returned are exactly those removed.
    rows_.removeIf (goes);
    return dropped;
}

juce::String offlineRowsClearedLine (int count)
{
    return juce::String::fromUTF8 ("WebWizard: offline capture \xe2\x80\x94 cleared all ") + juce::String (count) + " row(s)";
}
} // namespace RezovErizo::Wizard
