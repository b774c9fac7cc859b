/*
 * Maps a bundle's name to one folder below the wizard's temporary root and deletes that folder,
 * building a path only after the name has passed the plain-name check.
 */
#include "wizard/bundles/bundle_ingest_folder.h"

#include "platform/private_folders.h"

namespace RezovErizo::Wizard
{
bool isPlainBundleFolderName (const juce::String& name)
{
    if (name.isEmpty() || name == "." || name.contains ("..") || name.containsAnyOf ("/\\"))
        return false;
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

juce::File bundleIngestFolder (const juce::File& root, const juce::String& name)
{
    if (root == juce::File() || ! isPlainBundleFolderName (name))
        return {};
    return root.getChildFile ("BundleIngest").getChildFile (name);
}

bool removeBundleIngestFolder (const juce::File& root, const juce::String& name)
{
    const auto folder = bundleIngestFolder (root, name);
    // A refused name arrives here as an empty file.
    if (folder == juce::File() || ! Platform::isOwnedRealFolder (root)
        || ! Platform::isOwnedRealFolder (folder.getParentDirectory()))
        return false;
    // A link whose target is gone is not a directory, so the link test is what lets it be removed
    // too.
    if (! folder.isSymbolicLink() && ! folder.isDirectory())
        return false;
    return Platform::deleteWithoutFollowingLinks (folder);
}
} // namespace RezovErizo::Wizard
