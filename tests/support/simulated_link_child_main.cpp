// A simulated link child, installed as "Orskel" beside a test copy of Tilmet (and beside
// the knob engine's test program). It keeps the real child's start contract:
//
//   - reads the 16-byte token from standard input (exit 2 when the input ends short);
//   - connects to the knob service (exit 3 without a channel), sends L_CHILD_HELLO (the
//     token and its process id) and L_BUILD_STAMP ($REZOVERIZO_TEST_LINK_CHILD_STAMP, else
//     this build's stamp);
//   - exits 0 when the channel closes and when its parent process is gone.
//
// With $REZOVERIZO_TEST_LINK_CHILD_CONTROL naming a Unix stream socket, it first connects
// there and reports, before doing anything else, one line
//   "hello pid=<pid> ppid=<pid> token=<32 hex digits> eof=<0|1> fds=<n:what,...>"
// (eof=1 when standard input held nothing after the token; fds as found at its start)
// and then takes commands, one a line: "exit <code>", "ignore-term" (SIGTERM then only
// reports "term"), "connect" (go on to the knob service). The control socket closing
// ends it with 0. No JUCE in the start-up path, so that nothing opens descriptors first.

#include "common/knob/knob_build_stamp.h"
#include "common/knob/knob_local_client.h"
#include "common/knob/knob_local_frame.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
int controlFd = -1;

void onTerm (int)
{
    if (controlFd >= 0)
    {
        static const char line[] = "term\n";
        [[maybe_unused]] const auto written = ::write (controlFd, line, sizeof (line) - 1);
    }
}

/** "0:pipe,1:/dev/null,..." of the descriptors open now. */
std::string openDescriptors()
{
    std::string result;
    DIR* listing = ::opendir ("/proc/self/fd");
    if (listing == nullptr)
        return "?";
    const int own = ::dirfd (listing);
    while (const dirent* item = ::readdir (listing))
    {
        if (item->d_name[0] == '.' || std::atoi (item->d_name) == own)
            continue;
        char target[256] = {};
        const auto link = "/proc/self/fd/" + std::string (item->d_name);
        const auto length = ::readlink (link.c_str(), target, sizeof (target) - 1);
        std::string what = length > 0 ? std::string (target, static_cast<size_t> (length)) : "?";
        if (what.rfind ("pipe:", 0) == 0)
            what = "pipe";
        result += (result.empty() ? "" : ",") + std::string (item->d_name) + ":" + what;
    }
    ::closedir (listing);
    return result;
}

bool readLine (int fd, std::string& buffer, std::string& line)
{
    for (;;)
    {
        if (const auto end = buffer.find ('\n'); end != std::string::npos)
        {
            line = buffer.substr (0, end);
            buffer.erase (0, end + 1);
            return true;
        }
        char chunk[256];
        const auto got = ::read (fd, chunk, sizeof (chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer.append (chunk, static_cast<size_t> (got));
    }
}

void sendLine (const std::string& line)
{
    const auto text = line + "\n";
    [[maybe_unused]] const auto written = ::send (controlFd, text.data(), text.size(), MSG_NOSIGNAL);
}
} // namespace

int main()
{
    const auto descriptors = openDescriptors();

    std::array<uint8_t, 16> token {};
    size_t got = 0;
    while (got < token.size())
    {
        const auto n = ::read (0, token.data() + got, token.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 2;
        got += static_cast<size_t> (n);
    }
    char extra = 0;
    const bool eof = ::read (0, &extra, 1) == 0;

    const pid_t parent = ::getppid();
    const int parentFd = static_cast<int> (::syscall (SYS_pidfd_open, parent, 0));

    std::string buffer;
    if (const char* control = std::getenv ("REZOVERIZO_TEST_LINK_CHILD_CONTROL"); control != nullptr && control[0] != '\0')
    {
        controlFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy (address.sun_path, control, sizeof (address.sun_path) - 1);
        if (controlFd < 0 || ::connect (controlFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
            return 70;
        static constexpr char hex[] = "0123456789abcdef";
        std::string tokenHex;
        for (const auto byte : token)
            tokenHex += std::string { hex[byte >> 4], hex[byte & 15] };
        sendLine ("hello pid=" + std::to_string (::getpid()) + " ppid=" + std::to_string (parent) + " token=" + tokenHex
                  + " eof=" + (eof ? "1" : "0") + " fds=" + descriptors);

        for (bool connectNow = false; ! connectNow;)
        {
            pollfd fds[2] = { { controlFd, POLLIN, 0 }, { parentFd, POLLIN, 0 } };
            if (::poll (fds, parentFd >= 0 ? 2 : 1, -1) < 0)
                continue;
            if ((fds[1].revents & POLLIN) != 0)
                return 0; // the parent is gone
            std::string line;
            if (buffer.find ('\n') == std::string::npos && (fds[0].revents & (POLLIN | POLLHUP)) == 0)
                continue;
            if (! readLine (controlFd, buffer, line))
                return 0;
            if (line.rfind ("exit ", 0) == 0)
                return std::atoi (line.c_str() + 5);
            if (line == "ignore-term")
            {
                struct sigaction action {};
                action.sa_handler = onTerm;
                ::sigaction (SIGTERM, &action, nullptr);
            }
            connectNow = line == "connect";
            sendLine ("ok " + line);
        }
    }

    // The channel to Tilmet, as the real child opens it.
    const int lost = ::eventfd (0, EFD_CLOEXEC);
    RezovErizo::KnobLocalClient client ([] (const uint8_t*, size_t) {},
                                        [lost] {
                                            const uint64_t one = 1;
                                            [[maybe_unused]] const auto written = ::write (lost, &one, sizeof (one));
                                        },
                                        [] (const juce::String&) {}, 2000, 32);
    juce::String error;
    if (! client.connect (error))
        return 3;

    namespace LocalFrame = RezovErizo::LocalFrame;
    uint8_t hello[20] {};
    std::memcpy (hello, token.data(), token.size());
    LocalFrame::writeU32 (hello + 16, static_cast<uint32_t> (::getpid()));
    const auto helloFrame = LocalFrame::makeFrame (LocalFrame::L_CHILD_HELLO, 0, hello, sizeof (hello));
    client.send (helloFrame.data(), helloFrame.size());

    uint8_t stamp[32] {};
    const char* scripted = std::getenv ("REZOVERIZO_TEST_LINK_CHILD_STAMP");
    RezovErizo::KnobBuildStamp::copyBuildStamp (scripted != nullptr ? std::string_view (scripted)
                                                                     : RezovErizo::KnobBuildStamp::thisBuild(),
                                                stamp);
    const auto stampFrame = LocalFrame::makeFrame (LocalFrame::L_BUILD_STAMP, 0, stamp, sizeof (stamp));
    client.send (stampFrame.data(), stampFrame.size());

    for (;;)
    {
        pollfd fds[3] = { { lost, POLLIN, 0 }, { parentFd, POLLIN, 0 }, { controlFd, POLLIN, 0 } };
        if (::poll (fds, 3, -1) < 0)
            continue;
        if ((fds[0].revents & POLLIN) != 0 || (fds[1].revents & POLLIN) != 0)
            break; // the channel closed, or the parent is gone
        if ((fds[2].revents & (POLLIN | POLLHUP)) != 0)
        {
            std::string line;
            if (! readLine (controlFd, buffer, line))
                break;
            if (line.rfind ("exit ", 0) == 0)
            {
                client.close();
                return std::atoi (line.c_str() + 5);
            }
        }
    }
    client.close();
    return 0;
}
