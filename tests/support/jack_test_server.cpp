#include "support/jack_test_server.h"

#include "platform/audio/jack_server.h"
#include "support/wait_until.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace RezovErizo::Testing
{
namespace
{
std::atomic<int> serverCount { 0 };

/** Process ids wrap within one test run, and a server's clients can leave their
    semaphores behind under the server's name; a name of the pid alone could meet them
    again. The clock's nanoseconds make it unique. */
std::string uniqueServerName()
{
    // Short: libjack builds socket paths (at most 108 bytes) from the server and client names.
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000;
    return "rezoverizo-test-" + std::to_string (getpid()) + "-" + std::to_string (++serverCount) + "-" + std::to_string (ns);
}

/** Removes what the server's clients left in /dev/shm (libjack's semaphores carry the
    server's name), once the server is gone. */
void removeLeftoverSemaphores (const std::string& serverName)
{
    const std::filesystem::path shm ("/dev/shm");
    std::error_code error;
    const std::string marker = "_" + serverName + "_";
    for (std::filesystem::directory_iterator it (shm, error), end; ! error && it != end; it.increment (error))
    {
        const auto name = it->path().filename().string();
        if (name.rfind ("jack_sem.", 0) == 0 && name.find (marker) != std::string::npos)
            std::filesystem::remove (it->path(), error);
    }
}
/** True when a process named jackd runs on this machine (any user's). */
bool anyJackServerRuns()
{
    std::error_code error;
    for (std::filesystem::directory_iterator it ("/proc", error), end; ! error && it != end; it.increment (error))
    {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of ("0123456789") != std::string::npos)
            continue;
        char comm[32] = {};
        const int fd = open ((it->path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const auto got = read (fd, comm, sizeof (comm) - 1);
        close (fd);
        if (got > 0 && std::string (comm, (size_t) got) == "jackd\n")
            return true;
    }
    return false;
}

/** JACK keeps its servers in one registry per machine, eight at most, and frees the
    entry of a server that was killed only when a server of the same name starts again.
    With no JACK server running at all, a registry left full of such entries is dropped,
    and JACK makes a new one. */
void dropStaleJackRegistry()
{
    if (anyJackServerRuns())
        return;
    std::error_code error;
    std::filesystem::remove ("/dev/shm/jack-shm-registry", error);
}
} // namespace

JackTestServer::JackTestServer (std::vector<std::string> moreDriverOptions)
    : serverName (uniqueServerName())
{
    // tools/run_in_lv2_host.sh takes the same lock around its server.
    lockFd = open ("/tmp/rezoverizo-jack-test-server.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd >= 0)
        flock (lockFd, LOCK_EX);
    dropStaleJackRegistry();

    std::vector<std::string> args { "jackd", "-n", serverName, "-t", "10000", "-d", "dummy", "-r", "48000", "-p", "256" };
    args.insert (args.end(), moreDriverOptions.begin(), moreDriverOptions.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back (arg.data());
    argv.push_back (nullptr);

    // No session bus here: the server must not ask for the device reservation.
    std::vector<std::string> env { "JACK_NO_AUDIO_RESERVATION=1" };
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back (*e);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back (entry.data());
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp (&pid, "jackd", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    if (spawned != 0)
    {
        pid = -1;
        return;
    }
    bool ended = false; // reaped: its pid is free for any process of the machine
    running = waitUntil ([this, &ended] {
        ended = ended || waitpid (pid, nullptr, WNOHANG) == pid;
        return ended || Platform::Audio::queryJackServer (serverName).has_value();
    }) && ! ended && Platform::Audio::queryJackServer (serverName).has_value();
    if (ended)
        pid = -1;
}

JackTestServer::~JackTestServer()
{
    if (pid > 0)
    {
        kill (pid, SIGTERM);
        // A server that does not stop on its own within the wait is killed.
        if (! waitUntil ([this] { return waitpid (pid, nullptr, WNOHANG) == pid; }, 20000))
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
        removeLeftoverSemaphores (serverName);
    }
    if (lockFd >= 0)
        close (lockFd);
}
} // namespace RezovErizo::Testing
