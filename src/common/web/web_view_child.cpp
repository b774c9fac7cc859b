#include "common/web/web_view_child.h"

#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace velko
{
namespace
{
extern "C" void exitOnSignal (int)
{
    _exit (0);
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
} // namespace velko
