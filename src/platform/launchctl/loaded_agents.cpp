#include "platform/launchctl/loaded_agents.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace RezovErizo::Platform
{
namespace
{
/** The descriptor the agent's process holds the lock on. */
constexpr int kLockDescriptor = 3;

/** Opens the label's lock file without following a link; -1 on failure (errno set). */
int openLockFile (const std::string& path)
{
    return ::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}
} // namespace

std::string LoadedAgents::pathOf (const std::string& label, const char* suffix) const
{
    return folder + "/" + label + suffix;
}

bool LoadedAgents::writeRecord (const std::string& path, const std::string& text) const
{
    const auto temporary = path + ".tmp." + std::to_string (::getpid());
    const int fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool written = ::write (fd, text.data(), text.size()) == static_cast<ssize_t> (text.size());
    written = ::close (fd) == 0 && written;
    if (! written || ::rename (temporary.c_str(), path.c_str()) != 0)
    {
        ::unlink (temporary.c_str());
        return false;
    }
    return true;
}

std::string LoadedAgents::readRecord (const std::string& path) const
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[1024];
    struct stat info
    {};
    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode))
    {
        ssize_t got = 0;
        while (text.size() < 8192 && ((got = ::read (fd, buffer, sizeof (buffer))) > 0 || (got < 0 && errno == EINTR)))
            if (got > 0)
                text.append (buffer, static_cast<std::size_t> (got));
    }
    ::close (fd);
    while (! text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string LoadedAgents::agentPathOf (const std::string& label) const
{
    return AgentFile::isValidLabel (label) ? readRecord (pathOf (label, ".agent")) : std::string();
}

int LoadedAgents::load (const std::string& label, const std::string& path)
{
    if (! agentPathOf (label).empty())
        return EEXIST;
    return writeRecord (pathOf (label, ".agent"), path + "\n") ? 0 : (errno != 0 ? errno : EIO);
}

int LoadedAgents::unload (const std::string& label)
{
    if (agentPathOf (label).empty())
        return ENOENT;
    if (::unlink (pathOf (label, ".agent").c_str()) != 0 && errno != ENOENT)
        return errno;
    ::unlink (pathOf (label, ".pid").c_str());
    return 0;
}

pid_t LoadedAgents::runningPid (const std::string& label) const
{
    const int fd = ::open (pathOf (label, ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    const bool free = ::flock (fd, LOCK_EX | LOCK_NB) == 0;
    ::close (fd); // also lets go of the lock taken just now
    if (free)
        return 0;
    const auto pid = std::atol (readRecord (pathOf (label, ".pid")).c_str());
    return pid > 0 ? static_cast<pid_t> (pid) : 0;
}

int LoadedAgents::start (const AgentFile& agent)
{
    const int lock = openLockFile (pathOf (agent.label, ".lock"));
    if (lock < 0)
        return errno;
    if (::flock (lock, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        ::close (lock);
        return error == EWOULDBLOCK ? 0 : error; // held: the agent runs
    }

    // The child gets the locked descriptor as 3 and nothing else of ours: an inherited
    // pipe would keep the caller of launchctl waiting for the agent to end.
    const int inherited = ::fcntl (lock, F_DUPFD, 10);
    if (inherited < 0)
    {
        const int error = errno;
        ::close (lock);
        return error;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawnattr_init (&attributes);
    ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2 (&actions, 1, 2);
    ::posix_spawn_file_actions_adddup2 (&actions, inherited, kLockDescriptor);
    ::posix_spawn_file_actions_addclosefrom_np (&actions, kLockDescriptor + 1);
    ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    for (const auto& word : agent.command)
        argv.push_back (const_cast<char*> (word.c_str()));
    argv.push_back (nullptr);

    pid_t child = -1;
    const int error = ::posix_spawnp (&child, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy (&actions);
    ::posix_spawnattr_destroy (&attributes);
    ::close (inherited);

    if (error == 0)
        writeRecord (pathOf (agent.label, ".pid"), std::to_string (child) + "\n");
    ::close (lock); // the child's copy keeps the lock
    return error;
}

int LoadedAgents::stop (const std::string& label, int killAfterMs)
{
    const pid_t pid = runningPid (label);
    if (pid == 0)
        return 0;
    if (::kill (pid, SIGTERM) != 0 && errno != ESRCH)
        return errno;

    // The agent is gone once its lock is free (its pid may be reused meanwhile).
    constexpr int pollMs = 20;
    const timespec pause { 0, pollMs * 1000000L };
    bool killed = false;
    for (int waited = 0; runningPid (label) != 0; waited += pollMs)
    {
        if (waited >= killAfterMs && ! killed)
        {
            ::kill (pid, SIGKILL);
            killed = true;
        }
        if (waited >= killAfterMs + 5000)
            return ETIMEDOUT;
        ::nanosleep (&pause, nullptr);
    }
    return 0;
}
} // namespace RezovErizo::Platform
