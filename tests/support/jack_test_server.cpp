#include "support/jack_test_server.h"

#include "platform/audio/jack_server.h"
#include "support/wait_until.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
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
bool isJackd (const std::string& procEntry)
{
    char comm[32] = {};
    const int fd = open ((procEntry + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto got = read (fd, comm, sizeof (comm) - 1);
    close (fd);
    return got > 0 && std::string (comm, (size_t) got) == "jackd\n";
}

/** The processes named jackd on this machine (any user's). */
std::vector<std::string> jackServersRunning()
{
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it ("/proc", error), end; ! error && it != end; it.increment (error))
    {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of ("0123456789") != std::string::npos)
            continue;
        if (isJackd (it->path().string()))
            found.push_back (it->path().string());
    }
    return found;
}

bool anyJackServerRuns()
{
    return ! jackServersRunning().empty();
}

/** One of these jackd processes has ended (its /proc entry is gone or is another program). */
bool oneHasEnded (const std::vector<std::string>& servers)
{
    return std::any_of (servers.begin(), servers.end(), [] (const std::string& entry) { return ! isJackd (entry); });
}

/** jackd's words when the machine's registry of servers is full. */
bool saysTooManyServers (const std::string& words)
{
    std::string lower;
    for (const char c : words)
        lower += static_cast<char> (std::tolower (static_cast<unsigned char> (c)));
    return lower.find ("too many servers already active") != std::string::npos;
}

std::string oneLine (std::string words)
{
    while (! words.empty() && (words.back() == '\n' || words.back() == ' '))
        words.pop_back();
    for (auto& c : words)
        if (c == '\n')
            c = ' ';
    return words.empty() ? std::string ("(no output)") : words;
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

    char path[] = "/tmp/rezoverizo-jackd-XXXXXX";
    const int outputFd = mkstemp (path);
    if (outputFd >= 0)
    {
        close (outputFd);
        outputPath = path;
    }

    std::vector<std::string> args { "jackd", "-n", serverName, "-t", "10000", "-d", "dummy", "-r", "48000", "-p", "256" };
    args.insert (args.end(), moreDriverOptions.begin(), moreDriverOptions.end());

    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds (slotWaitMs);
    for (int attempt = 1;; ++attempt)
    {
        if (startOnce (args))
        {
            failureText = "JACK server " + serverName + " answered";
            return;
        }
        const auto words = oneLine (output());
        if (pid != -1) // up as a process but never answering: the destructor stops it
        {
            failureText = "JACK server " + serverName + " did not answer: jackd said: " + words;
            return;
        }
        if (! saysTooManyServers (words))
        {
            failureText = "JACK server " + serverName + " did not start: jackd said: " + words;
            return;
        }
        const auto busy = jackServersRunning();
        failureText = "JACK server " + serverName + " did not start: the machine has as many JACK servers as JACK takes ("
                      + std::to_string (busy.size()) + " jackd running), and jackd said: " + words;
        if (std::chrono::steady_clock::now() >= giveUpAt)
        {
            failureText += "; no slot came free within " + std::to_string (slotWaitMs / 1000) + " s ("
                           + std::to_string (attempt) + " starts)";
            return;
        }
        // A slot comes free when one of the machine's servers ends; with none running the
        // registry holds only entries of killed servers, and is dropped.
        while (! busy.empty() && ! oneHasEnded (busy) && std::chrono::steady_clock::now() < giveUpAt)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        dropStaleJackRegistry();
        if (busy.empty())
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
}

bool JackTestServer::startOnce (const std::vector<std::string>& args)
{
    std::vector<std::string> argsCopy = args;
    std::vector<char*> argv;
    for (auto& arg : argsCopy)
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

    const char* log = outputPath.empty() ? "/dev/null" : outputPath.c_str();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, log, O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawnp (&pid, "jackd", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    if (spawned != 0)
    {
        pid = -1;
        return false;
    }
    bool ended = false; // reaped: its pid is free for any process of the machine
    // A busy machine can keep a new server from answering for many seconds.
    running = waitUntil ([this, &ended] {
        ended = ended || waitpid (pid, nullptr, WNOHANG) == pid;
        return ended || Platform::Audio::queryJackServer (serverName).has_value();
    }, answerWaitMs) && ! ended && Platform::Audio::queryJackServer (serverName).has_value();
    if (ended)
        pid = -1;
    return running;
}

std::string JackTestServer::output() const
{
    std::string words;
    const int fd = outputPath.empty() ? -1 : open (outputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return words;
    char buffer[4096];
    for (ssize_t got; (got = read (fd, buffer, sizeof (buffer))) > 0 && words.size() < 16384;)
        words.append (buffer, static_cast<size_t> (got));
    close (fd);
    return words;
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
    if (! outputPath.empty())
        unlink (outputPath.c_str());
    if (lockFd >= 0)
        close (lockFd);
}
} // namespace RezovErizo::Testing
