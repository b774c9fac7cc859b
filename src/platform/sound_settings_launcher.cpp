#include "platform/sound_settings_launcher.h"

#include "platform/application_launcher.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
constexpr const char* settingName = "REZOVERIZO_SOUND_SETTINGS";
constexpr const char* defaultProgram = "pavucontrol";

bool isExecutableFile (const std::string& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0 && S_ISREG (info.st_mode) && ::access (path.c_str(), X_OK) == 0;
}

/** The program's path: itself when it holds a '/', else the first executable of that name
    in PATH. Empty when there is none: spawning an unresolved name would make a child that
    fails only after the fork, which would count as started. */
std::string resolveProgram (const std::string& program)
{
    if (program.empty())
        return {};
    if (program.find ('/') != std::string::npos)
        return isExecutableFile (program) ? program : std::string();

    const char* pathVariable = std::getenv ("PATH");
    const std::string path = pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size())
    {
        const auto end = std::min (path.find (':', start), path.size());
        const auto folder = path.substr (start, end - start);
        const auto candidate = (folder.empty() ? std::string (".") : folder) + "/" + program;
        if (isExecutableFile (candidate))
            return candidate;
        start = end + 1;
    }
    return {};
}
} // namespace

juce::String soundSettingsProgram()
{
    const char* value = std::getenv (settingName);
    return value != nullptr && *value != '\0' ? juce::String::fromUTF8 (value) : juce::String (defaultProgram);
}

bool openSoundSettings()
{
    const auto path = resolveProgram (soundSettingsProgram().toStdString());
    if (path.empty())
        return false;

    return spawnDetachedProgram (path, true);
}
} // namespace RezovErizo::Platform
