#include "platform/folders.h"

#include <cstdlib>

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
} // namespace RezovErizo::Platform
