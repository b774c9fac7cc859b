/*
 * Starts xdg-open as a child process with one address as its argument, or calls a replacement
 * function when one is installed. openUrlExternally refuses unsuitable addresses first, then
 * copies the replacement out under the seam's mutex and makes the call with the mutex released.
 */
#include "platform/url_opener.h"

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
constexpr const char* openerProgram = "xdg-open";

struct OpenerSeam
{
    std::mutex mutex;
    std::function<bool (const juce::String&)> opener;
};

OpenerSeam& seam()
{
    static OpenerSeam instance;
    return instance;
}

bool spawnOpener (const juce::String& url)
{
    std::string program (openerProgram);
    std::string argument = url.toStdString();
    // posix_spawnp wants mutable char pointers and a closing null entry, hence the local string
    // copies.
    char* argv[] = { program.data(), argument.data(), nullptr };

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init (&actions) != 0)
        return false;
    ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);

    pid_t child = -1;
    const int result = ::posix_spawnp (&child, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy (&actions);

    if (result != 0)
        return false;

    // The opener usually hands the address to a running browser and ends at once.
    std::thread ([child] {
        int status = 0;
        // Without this wait the ended child would stay behind as a zombie; a signal that
        // interrupts waitpid only repeats it.
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }).detach();

    return true;
}
} // namespace

bool openUrlExternally (const juce::String& url)
{
    if (url.isEmpty() || url.startsWithChar ('-'))
        return false;

    // Called from a copy, a replacement may itself call setUrlOpenerForTesting without
    // deadlocking.
    std::function<bool (const juce::String&)> opener;
    {
        std::lock_guard<std::mutex> guard (seam().mutex);
        opener = seam().opener;
    }

    return opener ? opener (url) : spawnOpener (url);
}

void setUrlOpenerForTesting (std::function<bool (const juce::String&)> opener)
{
    std::lock_guard<std::mutex> guard (seam().mutex);
    seam().opener = std::move (opener);
}
} // namespace RezovErizo::Platform
