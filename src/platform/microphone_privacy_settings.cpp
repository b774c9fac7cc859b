#include "platform/microphone_privacy_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace RezovErizo::Platform
{
namespace
{
struct Candidate
{
    const char* program;
    const char* argument;
};

// In the order of preference: GNOME's own panel, else PulseAudio's mixer on its
// input-devices tab.
constexpr Candidate candidates[] = {
    { "gnome-control-center", "sound" },
    { "pavucontrol", "--tab=4" },
};

struct OpenerSeam
{
    std::mutex mutex;
    std::function<bool()> opener;
};

OpenerSeam& seam()
{
    static OpenerSeam instance;
    return instance;
}

bool isExecutableFile (const std::string& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0 && S_ISREG (info.st_mode) && ::access (path.c_str(), X_OK) == 0;
}

bool onPath (const std::string& program)
{
    const char* pathVariable = std::getenv ("PATH");
    const std::string path = pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size())
    {
        const auto end = std::min (path.find (':', start), path.size());
        const auto folder = path.substr (start, end - start);
        if (isExecutableFile ((folder.empty() ? std::string (".") : folder) + "/" + program))
            return true;
        start = end + 1;
    }
    return false;
}

const Candidate* firstCandidateOnPath()
{
    for (const auto& candidate : candidates)
        if (onPath (candidate.program))
            return &candidate;
    return nullptr;
}

bool spawnSettings (const Candidate& candidate)
{
    std::string program (candidate.program);
    std::string argument (candidate.argument);
    char* argv[] = { program.data(), argument.data(), nullptr };

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init (&actions) != 0)
        return false;
    ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);

    pid_t child = -1;
    const int result = ::posix_spawnp (&child, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy (&actions);
    if (result != 0)
        return false;

    // The settings window lives as long as the user keeps it; only its exit is collected.
    try
    {
        std::thread ([child] {
            int status = 0;
            while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
            {
            }
        }).detach();
    }
    catch (...)
    {
        // No reaper: the ended child stays a zombie until this process ends.
    }
    return true;
}
} // namespace

juce::StringArray microphonePrivacySettingsCommand()
{
    if (const auto* candidate = firstCandidateOnPath())
        return { candidate->program, candidate->argument };
    return {};
}

bool openMicrophonePrivacySettings()
{
    std::function<bool()> opener;
    {
        std::lock_guard<std::mutex> guard (seam().mutex);
        opener = seam().opener;
    }
    if (opener)
        return opener();

    const auto* candidate = firstCandidateOnPath();
    return candidate != nullptr && spawnSettings (*candidate);
}

void setMicrophonePrivacyOpenerForTesting (std::function<bool()> opener)
{
    std::lock_guard<std::mutex> guard (seam().mutex);
    seam().opener = std::move (opener);
}
} // namespace RezovErizo::Platform
