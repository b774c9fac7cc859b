#include "wizard/session_files/session_housekeeping.h"

#include "platform/folders.h"
#include "platform/private_folders.h"

namespace RezovErizo::Wizard
{
namespace
{
void deleteOldChildren (const juce::File& folder, const juce::String& keptName, juce::int64 nowMs)
{
    if (! Platform::isOwnedRealFolder (folder))
        return;
    for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
    {
        // Child folders only; a link that stands for one goes as a link.
        if (! (child.isDirectory() || child.isSymbolicLink()) || (keptName.isNotEmpty() && child.getFileName() == keptName))
            continue;
        const auto modified = Platform::entryModificationTimeMs (child);
        if (! modified.has_value() || nowMs - *modified > sessionFolderMaximumAgeMs)
            Platform::deleteWithoutFollowingLinks (child);
    }
}
} // namespace

juce::File sessionTemporaryRoot()
{
    const auto cache = Platform::namedFolder (Platform::NamedFolder::Cache);
    return cache == juce::File() ? juce::File() : cache.getChildFile ("RezovErizoWizard");
}

void runSessionHousekeeping (const juce::File& root, const juce::String& sessionId, juce::int64 nowMs)
{
    // An earlier run's root is tightened to 0700 (and checked again through its own
    // descriptor) before anything in it is touched.
    if (root == juce::File() || ! Platform::isOwnedRealFolder (root) || ! Platform::makePrivateFolder (root))
        return;

    for (const char* legacy : { "Positions", "Envelopes", "Arrivals", "Geo" })
        Platform::deleteWithoutFollowingLinks (root.getChildFile (legacy));

    deleteOldChildren (root.getChildFile ("BundleIngest"), {}, nowMs);
    deleteOldChildren (root.getChildFile ("Sessions"), sessionId, nowMs);
}
} // namespace RezovErizo::Wizard
