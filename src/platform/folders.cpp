#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

namespace RezovErizo::Platform
{
namespace
{
constexpr const char* productFolderName = "RezovErizo";

// An XDG base folder: the variable when it holds an absolute path, otherwise
// the fallback below the home folder (as the XDG base-directory rules say).
juce::File xdgBaseFolder (const char* variable, const char* fallbackBelowHome)
{
    if (const char* value = std::getenv (variable); value != nullptr && value[0] == '/')
        return juce::File (juce::String::fromUTF8 (value));

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fallbackBelowHome);
}
} // namespace

juce::File namedFolder (NamedFolder which)
{
    switch (which)
    {
        case NamedFolder::ApplicationSupport:
            return xdgBaseFolder ("XDG_CONFIG_HOME", ".config").getChildFile (productFolderName);
        case NamedFolder::UserLibrary:
            return xdgBaseFolder ("XDG_DATA_HOME", ".local/share").getChildFile (productFolderName);
        case NamedFolder::Calibrations:
            return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                .getChildFile (productFolderName)
                .getChildFile ("Calibrations");
    }
    return {};
}
bool ensureFolderExists (const juce::File& folder, int mode)
{
    if (folder.getFullPathName().isEmpty())
        return false;
    if (folder.isDirectory())
        return true;

    const auto parent = folder.getParentDirectory();
    if (parent != folder && ! ensureFolderExists (parent, mode))
        return false;

    if (::mkdir (folder.getFullPathName().toRawUTF8(), static_cast<mode_t> (mode)) == 0)
        return true;

    return errno == EEXIST && folder.isDirectory();
}
} // namespace RezovErizo::Platform
