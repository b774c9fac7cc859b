/*
 * Takes a program name from the environment or the default, resolves it to a path and starts it
 * detached, returning false when the lookup finds nothing.
 */
#include "platform/sound_settings_launcher.h"

#include "platform/application_launcher.h"

#include <cstdlib>
#include <string>

namespace RezovErizo::Platform
{
namespace
{
constexpr const char* settingName = "REZOVERIZO_SOUND_SETTINGS";
constexpr const char* defaultProgram = "pavucontrol";
} // namespace

juce::String soundSettingsProgram()
{
    const char* value = std::getenv (settingName);
    // A variable set to an empty string counts as unset.
    return value != nullptr && *value != '\0' ? juce::String::fromUTF8 (value) : juce::String (defaultProgram);
}

bool openSoundSettings()
{
    const auto path = findProgramOnPath (soundSettingsProgram().toStdString());
    if (path.empty())
        return false;

    return spawnDetachedProgram (path, true);
}
} // namespace RezovErizo::Platform
