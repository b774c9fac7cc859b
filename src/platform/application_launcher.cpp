#include "platform/application_launcher.h"

#include <mutex>
#include <string>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace RezovErizo::Platform
{
namespace
{
struct LauncherSeam
{
    std::mutex mutex;
    std::function<bool (const juce::File&)> launcher;
};

LauncherSeam& seam()
{
    static LauncherSeam instance;
    return instance;
}

} // namespace

bool spawnDetachedProgram (const std::string& program, bool quietOutput)
{
    std::string path = program;
    char* argv[] = { path.data(), nullptr };

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init (&actions) != 0)
        return false;
    ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quietOutput)
    {
        ::posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    }

    pid_t child = -1;
    const int result = ::posix_spawn (&child, path.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy (&actions);
    if (result != 0)
        return false;

    // The program runs on its own; only its exit status is collected here.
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

bool launchApplication (const juce::File& program)
{
    if (! juce::File::isAbsolutePath (program.getFullPathName()) || ! program.existsAsFile())
        return false;

    std::function<bool (const juce::File&)> launcher;
    {
        std::lock_guard<std::mutex> guard (seam().mutex);
        launcher = seam().launcher;
    }
    return launcher ? launcher (program) : spawnDetachedProgram (program.getFullPathName().toStdString(), false);
}

void setApplicationLauncherForTesting (std::function<bool (const juce::File&)> launcher)
{
    std::lock_guard<std::mutex> guard (seam().mutex);
    seam().launcher = std::move (launcher);
}
} // namespace RezovErizo::Platform
