/*
 * Starts programs as separate processes and finds them on PATH. launchApplication checks the file,
 * then hands it to the replacement launcher if one is set, else to spawnDetachedProgram, which
 * creates the child and leaves a detached thread waiting for it. That replacement is the only
 * state kept between calls, and a mutex guards it.
 */
#include "platform/application_launcher.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <cerrno>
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
    return spawnDetachedProgram (program, {}, quietOutput);
}

bool spawnDetachedProgram (const std::string& program, const std::vector<std::string>& arguments, bool quietOutput)
{
    // argv needs writable char pointers, so it points into these local copies; neither path nor
    // words may change between here and the spawn.
    std::string path = program;
    std::vector<std::string> words (arguments);
    std::vector<char*> argv { path.data() };
    for (auto& word : words)
        argv.push_back (word.data());
    argv.push_back (nullptr);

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
    const int result = ::posix_spawn (&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy (&actions);
    if (result != 0)
        return false;

    // The program runs on its own; only its exit status is collected here.
    try
    {
        // The thread captures just the pid, by value, because it outlives this call. waitpid is
        // repeated when a signal interrupts it.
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

std::string findProgramOnPath (const std::string& program)
{
    const auto isExecutableFile = [] (const std::string& candidate) {
        struct stat info {};
        return ::stat (candidate.c_str(), &info) == 0 && S_ISREG (info.st_mode) && ::access (candidate.c_str(), X_OK) == 0;
    };
    if (program.empty())
        return {};
    if (program.find ('/') != std::string::npos)
        return isExecutableFile (program) ? program : std::string();

    const char* pathVariable = std::getenv ("PATH");
    const std::string path = pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // An empty PATH entry means the current folder: "/bin::/usr/bin" tries "/bin", "." and
    // "/usr/bin". The <= lets a trailing colon yield its last empty entry; after that start is
    // size + 1 and the loop ends.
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

bool launchApplication (const juce::File& program)
{
    if (! juce::File::isAbsolutePath (program.getFullPathName()) || ! program.existsAsFile())
        return false;

    // Copied under the lock but called outside it, so a slow launcher, or one that sets another
    // launcher, does not block on the mutex.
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
