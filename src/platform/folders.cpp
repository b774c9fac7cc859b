/*
 * Maps each NamedFolder to a path and makes folders on request, parents first. The two jobs are
 * separate: looking a folder up creates nothing.
 */
#include "platform/folders.h"

#include "platform/folder_paths.h"

#include <cerrno>

#include <sys/stat.h>

namespace RezovErizo::Platform
{
namespace
{
juce::File folderAt (const std::string& path)
{
    // An empty path stays an invalid juce::File, which ensureFolderExists refuses by its empty
    // path name.
    return path.empty() ? juce::File() : juce::File (juce::String::fromUTF8 (path.c_str()));
}
} // namespace

juce::File namedFolder (NamedFolder which)
{
    switch (which)
    {
        case NamedFolder::ApplicationSupport:
            return folderAt (applicationSupportFolderPath());
        case NamedFolder::UserLibrary:
            return folderAt (userLibraryFolderPath());
        case NamedFolder::Calibrations:
            return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                .getChildFile (productFolderName)
                .getChildFile ("Calibrations");
        case NamedFolder::MachineWide:
            return folderAt (machineWideFolderPath());
        case NamedFolder::Cache:
            return folderAt (cacheFolderPath());
    }
    return {};
}
bool ensureFolderExists (const juce::File& folder, int mode)
{
    if (folder.getFullPathName().isEmpty())
        return false;
    if (folder.isDirectory())
        return true;

    // A root folder is its own parent, so the comparison ends the recursion there.
    const auto parent = folder.getParentDirectory();
    if (parent != folder && ! ensureFolderExists (parent, mode))
        return false;

    if (::mkdir (folder.getFullPathName().toRawUTF8(), static_cast<mode_t> (mode)) == 0)
        return true;

    // EEXIST also comes back when a plain file has the name, hence the second look.
    return errno == EEXIST && folder.isDirectory();
}
} // namespace RezovErizo::Platform
