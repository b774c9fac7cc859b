#include "common/web/web_view_child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velko
{
namespace
{
int commandChannel = -1; // set once, before the hang-up signal can arrive

thread_local int forkScopes = 0; // the scopes open on this thread
pid_t forkingParent = 0;         // written by the parent just before it forks inside a scope

extern "C" void exitOnSignal (int)
{
    _exit (0);
}

bool channelHungUp()
{
    pollfd entry { commandChannel, 0, 0 };
    return commandChannel >= 0 && poll (&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

extern "C" void exitOnHangUp (int)
{
    const int saved = errno;
    if (channelHungUp())
        _exit (0);
    errno = saved;
}
} // namespace

bool WebViewChild::isLaunch (int argc, const char* const* argv)
{
    return argc >= 2 && argv[1] != nullptr && std::strcmp (argv[1], "--juce-gtkwebkitfork-child") == 0;
}

void WebViewChild::exitOnTerminate()
{
    struct sigaction action {};
    action.sa_handler = exitOnSignal;
    sigemptyset (&action.sa_mask);
    sigaction (SIGTERM, &action, nullptr);
    // A mask inherited from the parent's thread must not hold the signal back.
    sigset_t terminate;
    sigemptyset (&terminate);
    sigaddset (&terminate, SIGTERM);
    sigprocmask (SIG_UNBLOCK, &terminate, nullptr);
}

void WebViewChild::exitWithParent()
{
    const pid_t parent = getppid();
    prctl (PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before the request was made sends nothing: the process has been
    // handed to a reaper by then.
    if (getppid() != parent)
        _exit (0);
}

void WebViewChild::exitWhenChannelCloses (int argc, const char* const* argv)
{
    if (argc < 3 || argv[2] == nullptr)
        return;
    char* end = nullptr;
    const long fd = std::strtol (argv[2], &end, 10);
    struct stat facts {};
    if (end == argv[2] || *end != 0 || fd < 0 || fstat ((int) fd, &facts) != 0 || ! S_ISFIFO (facts.st_mode))
        return;
    commandChannel = (int) fd;
    struct sigaction action {};
    action.sa_handler = exitOnHangUp;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction (SIGIO, &action, nullptr);
    sigset_t io;
    sigemptyset (&io);
    sigaddset (&io, SIGIO);
    sigprocmask (SIG_UNBLOCK, &io, nullptr);
    // The kernel signals the channel's owner at every write to it and when its last writer
    // closes it; the flags set later by the child's own code keep O_ASYNC.
    fcntl (commandChannel, F_SETOWN, getpid());
    fcntl (commandChannel, F_SETFL, fcntl (commandChannel, F_GETFL) | O_ASYNC);
    // A writer gone before the signal was asked for sends none.
    if (channelHungUp())
        _exit (0);
}

WebViewChild::ForkScope::ForkScope()
{
    static const bool registered = [] {
        pthread_atfork (
            [] {
                if (forkScopes > 0)
                    forkingParent = getpid();
            },
            nullptr,
            [] {
                // The child, before anything else runs in it: async-signal-safe calls only.
                if (forkScopes == 0)
                    return;
                forkScopes = 0;
                exitOnTerminate();
                prctl (PR_SET_PDEATHSIG, SIGTERM);
                if (getppid() != forkingParent)
                    _exit (0);
            });
        return true;
    }();
    (void) registered;
    ++forkScopes;
}

void WebViewChild::ForkScope::end()
{
    if (std::exchange (open, false))
        --forkScopes;
}

WebViewChild::ForkScope::~ForkScope()
{
    end();
}
} // namespace velko
