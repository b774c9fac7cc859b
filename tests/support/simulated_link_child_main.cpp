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
// reports "term"), "stamp same|other|invalid|none|links-first" (what follows the hello:
// this build's stamp, another build's, 32 bytes with a byte after the NUL, nothing, or an
// empty L_LINKS before this build's stamp), "connect" (go on to the knob service). Once
// connected it reports every frame the helper sends as "got <hex>" and takes the link
// scripting commands:
//   up <carrier> <link> / down <carrier> <link>      L_CARRIER edges
//   links <carrier>:<link>,...  (or "links -")       L_LINKS
//   rx <carrier> <start> <link> <hex bytes>          L_WIRE_RX
//   note <carrier> <kind> <id hex|-> <text...>       L_CARRIER_NOTE
//   wifi-state <key hex> <state> <pairing> <build>   L_WIFI_STATE
//   dial-result <key hex> <result> <order> <link>    L_WIFI_DIAL_RESULT
//   send <hex>                                       any bytes, unchecked
//   tcp <link> <port>                                a Wi-Fi link as a real TCP stream
// each answered "ok <command>" once sent. The control socket closing ends it with 0.
// A "tcp" link connects to 127.0.0.1:<port> (a knob of the test's, in a network namespace
// of its own), reports the up edge, relays what it reads as L_WIRE_RX chunks without
// packet starts, writes the helper's L_WIRE_TX for the link to the stream, closes on
// L_LINK_CLOSE and reports the down edge when either side ends it.
// No JUCE in the start-up path, so that nothing opens descriptors first.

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
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <map>
#include <netinet/in.h>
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

std::mutex controlLock; // the channel's queue reports frames while the main thread answers

void sendLine (const std::string& line)
{
    if (controlFd < 0)
        return;
    std::lock_guard<std::mutex> hold (controlLock);
    const auto text = line + "\n";
    [[maybe_unused]] const auto written = ::send (controlFd, text.data(), text.size(), MSG_NOSIGNAL);
}

std::string toHex (const uint8_t* bytes, size_t size)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text += std::string { hex[bytes[i] >> 4], hex[bytes[i] & 15] };
    return text;
}

std::vector<uint8_t> fromHex (const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back (static_cast<uint8_t> (std::stoi (text.substr (i, 2), nullptr, 16)));
    return bytes;
}

void putU16 (std::vector<uint8_t>& out, unsigned value)
{
    out.push_back (static_cast<uint8_t> (value & 0xFF));
    out.push_back (static_cast<uint8_t> ((value >> 8) & 0xFF));
}

/** The frame a link scripting command stands for; empty for a command it does not know. */
std::vector<uint8_t> scriptedFrame (const std::string& line)
{
    namespace LocalFrame = RezovErizo::LocalFrame;
    std::istringstream in (line);
    std::string word;
    in >> word;
    std::vector<uint8_t> p;
    uint8_t type = 0;
    if (word == "up" || word == "down")
    {
        unsigned carrier = 0, link = 0;
        in >> carrier >> link;
        p = { static_cast<uint8_t> (carrier), static_cast<uint8_t> (word == "up" ? 1 : 0) };
        putU16 (p, link);
        type = LocalFrame::L_CARRIER;
    }
    else if (word == "links")
    {
        std::string list;
        in >> list;
        std::vector<uint8_t> entries;
        size_t count = 0;
        for (std::istringstream items (list == "-" ? "" : list); std::getline (items, word, ',');)
        {
            const auto colon = word.find (':');
            entries.push_back (static_cast<uint8_t> (std::stoi (word.substr (0, colon))));
            putU16 (entries, static_cast<unsigned> (std::stoi (word.substr (colon + 1))));
            ++count;
        }
        p = { static_cast<uint8_t> (count), 0 };
        p.insert (p.end(), entries.begin(), entries.end());
        type = LocalFrame::L_LINKS;
    }
    else if (word == "rx")
    {
        unsigned carrier = 0, start = 0, link = 0;
        std::string bytes;
        in >> carrier >> start >> link >> bytes;
        p = { static_cast<uint8_t> (carrier), static_cast<uint8_t> (start) };
        putU16 (p, link);
        const auto data = fromHex (bytes);
        p.insert (p.end(), data.begin(), data.end());
        type = LocalFrame::L_WIRE_RX;
    }
    else if (word == "note")
    {
        unsigned carrier = 0, kind = 0;
        std::string id, text;
        in >> carrier >> kind >> id;
        std::getline (in, text);
        if (! text.empty() && text[0] == ' ')
            text.erase (0, 1);
        const bool hasId = id != "-";
        p = { static_cast<uint8_t> (carrier), static_cast<uint8_t> (kind), static_cast<uint8_t> (hasId ? 1 : 0), 0 };
        putU16 (p, hasId ? static_cast<unsigned> (std::stoi (id, nullptr, 16)) : 0);
        p.insert (p.end(), text.begin(), text.end());
        type = LocalFrame::L_CARRIER_NOTE;
    }
    else if (word == "wifi-state")
    {
        std::string key;
        unsigned state = 0, pairing = 0, build = 0;
        in >> key >> state >> pairing >> build;
        p = fromHex (key);
        p.push_back (static_cast<uint8_t> (state));
        p.push_back (static_cast<uint8_t> (pairing));
        p.push_back (0);
        putU16 (p, build & 0xFFFF);
        putU16 (p, build >> 16);
        type = LocalFrame::L_WIFI_STATE;
    }
    else if (word == "dial-result")
    {
        std::string key;
        unsigned result = 0, order = 0, link = 0;
        in >> key >> result >> order >> link;
        p = fromHex (key);
        p.push_back (static_cast<uint8_t> (result));
        putU16 (p, order);
        putU16 (p, link);
        type = LocalFrame::L_WIFI_DIAL_RESULT;
    }
    else if (word == "send")
    {
        std::string bytes;
        in >> bytes;
        return fromHex (bytes);
    }
    if (type == 0)
        return {};
    return LocalFrame::makeFrame (type, 0, p.data(), p.size());
}
// Wi-Fi links carried over real TCP streams, by link id. The channel's queue writes to
// them; the main thread reads, connects and ends them.
std::mutex tcpLock;
std::map<uint16_t, int> tcpLinks;

void onHelperFrameForTcp (const uint8_t* bytes, size_t size)
{
    namespace LocalFrame = RezovErizo::LocalFrame;
    if (size < 8 + 4)
        return;
    const uint8_t type = bytes[2];
    const uint8_t* p = bytes + 8;
    std::lock_guard<std::mutex> hold (tcpLock);
    if (type == LocalFrame::L_WIRE_TX && p[0] == 1)
    {
        const auto found = tcpLinks.find (static_cast<uint16_t> (p[2] | (p[3] << 8)));
        if (found != tcpLinks.end())
            [[maybe_unused]]
            const auto written = ::send (found->second, p + 4, size - 12, MSG_NOSIGNAL);
    }
    else if (type == LocalFrame::L_LINK_CLOSE && p[0] == 1)
    {
        const auto link = static_cast<uint16_t> (p[2] | (p[3] << 8));
        if (const auto found = tcpLinks.find (link); found != tcpLinks.end())
        {
            ::shutdown (found->second, SHUT_RDWR); // the main thread reports the down edge
        }
    }
}

/** Connects a TCP link; false when nothing listens there. */
bool openTcpLink (uint16_t link, unsigned port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (fd < 0 || ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        if (fd >= 0)
            ::close (fd);
        return false;
    }
    std::lock_guard<std::mutex> hold (tcpLock);
    tcpLinks[link] = fd;
    return true;
}

std::vector<uint8_t> carrierEdge (uint16_t link, bool up)
{
    namespace LocalFrame = RezovErizo::LocalFrame;
    const uint8_t p[4] = { 1, uint8_t (up ? 1 : 0), uint8_t (link & 0xFF), uint8_t (link >> 8) };
    return LocalFrame::makeFrame (LocalFrame::L_CARRIER, 0, p, sizeof (p));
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
    std::string stampMode = "same";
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
            // A command already read with the one before it must not wait for more input.
            const int wait = buffer.find ('\n') == std::string::npos ? -1 : 0;
            if (::poll (fds, parentFd >= 0 ? 2 : 1, wait) < 0)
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
            if (line.rfind ("stamp ", 0) == 0)
                stampMode = line.substr (6);
            connectNow = line == "connect";
            sendLine ("ok " + line);
        }
    }

    // The channel to Tilmet, as the real child opens it.
    const int lost = ::eventfd (0, EFD_CLOEXEC);
    // Every order of the helper is reported, so that a test sees what the child was told;
    // device frames for a TCP link are written to its stream, and a close ends it.
    RezovErizo::KnobLocalClient client ([] (const uint8_t* bytes, size_t size) {
                                            sendLine ("got " + toHex (bytes, size));
                                            onHelperFrameForTcp (bytes, size); },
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

    if (stampMode == "links-first")
    {
        const uint8_t none[2] = { 0, 0 };
        const auto links = LocalFrame::makeFrame (LocalFrame::L_LINKS, 0, none, sizeof (none));
        client.send (links.data(), links.size());
    }
    uint8_t stamp[32] {};
    const char* scripted = std::getenv ("REZOVERIZO_TEST_LINK_CHILD_STAMP");
    RezovErizo::KnobBuildStamp::copyBuildStamp (stampMode == "other"   ? std::string_view ("0.0.1 2000-01-01 00:00:00")
                                                : scripted != nullptr ? std::string_view (scripted)
                                                                      : RezovErizo::KnobBuildStamp::thisBuild(),
                                                stamp);
    if (stampMode == "invalid")
        stamp[30] = 'x'; // a byte after the terminating zero
    const auto stampFrame = LocalFrame::makeFrame (LocalFrame::L_BUILD_STAMP, 0, stamp, sizeof (stamp));
    if (stampMode != "none")
        client.send (stampFrame.data(), stampFrame.size());

    for (;;)
    {
        std::vector<pollfd> fds { { lost, POLLIN, 0 }, { parentFd, POLLIN, 0 }, { controlFd, POLLIN, 0 } };
        std::vector<uint16_t> tcpOrder;
        {
            std::lock_guard<std::mutex> hold (tcpLock);
            for (const auto& [link, fd] : tcpLinks)
            {
                fds.push_back ({ fd, POLLIN, 0 });
                tcpOrder.push_back (link);
            }
        }
        const bool buffered = buffer.find ('\n') != std::string::npos;
        if (::poll (fds.data(), fds.size(), buffered ? 0 : -1) < 0)
            continue;
        if ((fds[0].revents & POLLIN) != 0 || (fds[1].revents & POLLIN) != 0)
            break; // the channel closed, or the parent is gone
        for (size_t i = 0; i < tcpOrder.size(); ++i)
        {
            if ((fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            uint8_t chunk[48];
            const auto got = ::read (fds[3 + i].fd, chunk, sizeof (chunk));
            const uint16_t link = tcpOrder[i];
            if (got > 0)
            {
                std::vector<uint8_t> p { 1, 0, uint8_t (link & 0xFF), uint8_t (link >> 8) };
                p.insert (p.end(), chunk, chunk + got);
                const auto rx = LocalFrame::makeFrame (LocalFrame::L_WIRE_RX, 0, p.data(), p.size());
                client.send (rx.data(), rx.size());
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            {
                std::lock_guard<std::mutex> hold (tcpLock);
                ::close (tcpLinks[link]);
                tcpLinks.erase (link);
            }
            const auto down = carrierEdge (link, false);
            client.send (down.data(), down.size());
            sendLine ("tcp-down " + std::to_string (link));
        }
        if (buffered || (fds[2].revents & (POLLIN | POLLHUP)) != 0)
        {
            std::string line;
            if (! readLine (controlFd, buffer, line))
                break;
            if (line.rfind ("exit ", 0) == 0)
            {
                client.close();
                return std::atoi (line.c_str() + 5);
            }
            if (line.rfind ("tcp ", 0) == 0)
            {
                std::istringstream in (line.substr (4));
                unsigned link = 0, port = 0;
                in >> link >> port;
                if (! openTcpLink (static_cast<uint16_t> (link), port))
                {
                    sendLine ("failed " + line);
                    continue;
                }
                const auto up = carrierEdge (static_cast<uint16_t> (link), true);
                client.send (up.data(), up.size());
                sendLine ("ok " + line);
            }
            else if (const auto scripted = scriptedFrame (line); ! scripted.empty())
            {
                client.send (scripted.data(), scripted.size());
                sendLine ("ok " + line);
            }
            else
                sendLine ("unknown " + line);
        }
    }
    client.close();
    return 0;
}
