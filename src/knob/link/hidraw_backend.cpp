/*
 * Watches the kernel for hidraw nodes that come and go, lists those already present, and moves HID
 * reports through them. openWatch opens the socket that readWatch drains, with parseUevent turning
 * each kernel message into a Hotplug; enumerate covers the nodes that were there before.
 * isHidrawName filters the names from both sources, and openDevice checks again before it builds a
 * path. The watch socket is the only changing state: device descriptors are held by the caller and
 * go back through closeDevice.
 */
#include "knob/link/hidraw_backend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
constexpr int writeWaitMs = 1000;
}

HidrawBackend::HidrawBackend (std::string classes, std::string nodes) : classRoot (std::move (classes)), deviceRoot (std::move (nodes))
{
}

HidrawBackend::~HidrawBackend()
{
    closeWatch();
}

bool HidrawBackend::isHidrawName (const std::string& name) noexcept
{
    // At least one digit must follow the six letters: "hidraw0" passes, "hidraw" does not. With
    // only digits after the prefix, no slash or dot can enter a path.
    if (name.size() <= 6 || name.size() > 16 || name.compare (0, 6, "hidraw") != 0)
        return false;
    for (size_t i = 6; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

bool HidrawBackend::openWatch()
{
    if (netlinkFd >= 0)
        return true;
    const int fd = ::socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return false;
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1; // the kernel's own events
    if (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return false;
    }
    netlinkFd = fd;
    return true;
}

void HidrawBackend::closeWatch()
{
    if (netlinkFd >= 0)
        ::close (netlinkFd);
    netlinkFd = -1;
}

bool HidrawBackend::parseUevent (const char* message, size_t length, Hotplug& event)
{
    // "ACTION@DEVPATH\0KEY=VALUE\0...": only the kernel's form, never a udev relay.
    std::string action, subsystem, devName;
    size_t at = 0;
    bool header = true;
    while (at < length)
    {
        const size_t end = std::find (message + at, message + length, '\0') - message;
        const std::string field (message + at, end - at);
        if (header)
        {
            if (field.find ('@') == std::string::npos)
                return false;
            header = false;
        }
        else if (field.rfind ("ACTION=", 0) == 0)
            action = field.substr (7);
        else if (field.rfind ("SUBSYSTEM=", 0) == 0)
            subsystem = field.substr (10);
        else if (field.rfind ("DEVNAME=", 0) == 0)
            devName = field.substr (8);
        // When the last field lacks its NUL, end equals length, so at passes length and the loop
        // stops.
        at = end + 1;
    }
    if (subsystem != "hidraw" || (action != "add" && action != "remove"))
        return false;
    const auto slash = devName.rfind ('/');
    if (slash != std::string::npos)
        devName = devName.substr (slash + 1);
    if (! isHidrawName (devName))
        return false;
    event.added = action == "add";
    event.deviceName = devName;
    return true;
}

void HidrawBackend::readWatch (std::vector<Hotplug>& out)
{
    char buffer[8192];
    // At most 64 messages a call, so a flood of events cannot hold the carrier thread here.
    for (int i = 0; i < 64 && netlinkFd >= 0; ++i)
    {
        sockaddr_nl from {};
        socklen_t fromLength = sizeof (from);
        const ssize_t n = ::recvfrom (netlinkFd, buffer, sizeof (buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*> (&from), &fromLength);
        if (n <= 0)
            return;
        if (from.nl_pid != 0) // not from the kernel
            continue;
        Hotplug event;
        if (parseUevent (buffer, static_cast<size_t> (n), event))
            out.push_back (event);
    }
}

bool HidrawBackend::enumerate (std::vector<Found>& out)
{
    // Gathered apart, so that out stays untouched when the scan fails.
    std::vector<Found> found;
    if (! scanHidrawTree (classRoot, found))
        return false;
    for (auto& f : found)
        if (isHidrawName (f.deviceName))
            out.push_back (f);
    return true;
}

int HidrawBackend::openDevice (const std::string& deviceName)
{
    if (! isHidrawName (deviceName))
        return -1;
    const int fd = ::open ((deviceRoot + "/" + deviceName).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A node that vanished between its discovery and this open gives deviceGone, apart from the -1
    // of other failures such as a refused permission.
    if (fd < 0 && (errno == ENOENT || errno == ENODEV || errno == ENXIO))
        return deviceGone;
    return fd;
}

void HidrawBackend::closeDevice (int fd)
{
    if (fd >= 0)
        ::close (fd);
}

bool HidrawBackend::writeReport (int fd, const uint8_t* report, size_t length)
{
    // openDevice makes descriptors non-blocking, so the wait for room happens here, for at most a
    // second. A report counts as sent only when write took its whole length.
    pollfd p { fd, POLLOUT, 0 };
    if (::poll (&p, 1, writeWaitMs) <= 0 || (p.revents & POLLOUT) == 0)
        return false;
    const ssize_t n = ::write (fd, report, length);
    return n == static_cast<ssize_t> (length);
}

ssize_t HidrawBackend::readReport (int fd, uint8_t* buffer, size_t capacity)
{
    const ssize_t n = ::read (fd, buffer, capacity);
    if (n > 0)
        return n;
    // 0 means nothing to read just now; end of file and every other error give -1.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}
} // namespace RezovErizo
