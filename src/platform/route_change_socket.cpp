/*
 * Turns the kernel's rtnetlink messages about links and addresses into RouteChangeNotice entries.
 * open binds the socket and sizes the buffer that readOnce receives into; close gives up the
 * descriptor and keeps the buffer, so the object can be opened again. readOnce walks the messages
 * packed in one datagram and lets readAddress fill in the address ones. Lost messages are reported
 * in the same list, as a default-constructed notice.
 */
#include "platform/route_change_socket.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace RezovErizo::Platform
{
namespace
{
/** Large enough for any rtnetlink datagram of these groups (a link message with its
    statistics is over 1 KB; the kernel sends up to a page). */
constexpr size_t datagramCapacity = 16384;

// The caller has already checked that the message holds a whole ifaddrmsg. Without a usable
// address the notice keeps family 0 but still gets its interface index.
void readAddress (const nlmsghdr* header, RouteChangeNotice& notice)
{
    const auto* message = static_cast<const ifaddrmsg*> (NLMSG_DATA (header));
    notice.interfaceIndex = message->ifa_index;
    // Signed, because RTA_NEXT subtracts each attribute's aligned size and may take it below zero,
    // which RTA_OK must see as the end.
    int length = static_cast<int> (IFA_PAYLOAD (header));
    const rtattr* local = nullptr;
    const rtattr* address = nullptr;
    for (auto* attribute = IFA_RTA (message); RTA_OK (attribute, length); attribute = RTA_NEXT (attribute, length))
    {
        if (attribute->rta_type == IFA_LOCAL)
            local = attribute;
        else if (attribute->rta_type == IFA_ADDRESS)
            address = attribute;
    }
    // IFA_LOCAL is this computer's address; IFA_ADDRESS is the peer's on a point-to-point
    // link and the same address elsewhere.
    const rtattr* chosen = local != nullptr ? local : address;
    if (chosen == nullptr)
        return;
    const size_t size = RTA_PAYLOAD (chosen);
    // The size test keeps memcpy from reading past a short attribute; such a message is reported
    // with family 0.
    if (message->ifa_family == AF_INET && size >= 4)
    {
        notice.family = 4;
        std::memcpy (notice.address, RTA_DATA (chosen), 4);
    }
    else if (message->ifa_family == AF_INET6 && size >= 16)
    {
        notice.family = 6;
        std::memcpy (notice.address, RTA_DATA (chosen), 16);
    }
}
} // namespace

RouteChangeSocket::~RouteChangeSocket()
{
    close();
}

bool RouteChangeSocket::open()
{
    if (fd >= 0)
        return true;
    const int s = ::socket (AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0)
        return false;
    // nl_pid stays 0, so the kernel picks a unique port id at bind and several of these sockets
    // can live in one process.
    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind (s, reinterpret_cast<sockaddr*> (&local), sizeof (local)) != 0)
    {
        ::close (s);
        return false;
    }
    // Stored only after bind succeeded, so isOpen is never true for a socket that joined no
    // groups.
    fd = s;
    buffer.resize (datagramCapacity);
    return true;
}

void RouteChangeSocket::close()
{
    if (fd >= 0)
        ::close (fd);
    // Makes a second close, or the destructor after close, do nothing.
    fd = -1;
}

bool RouteChangeSocket::readOnce (std::vector<RouteChangeNotice>& notices)
{
    if (fd < 0)
        return false;
    sockaddr_nl sender {};
    iovec part { buffer.data(), buffer.size() };
    msghdr message {};
    message.msg_name = &sender;
    message.msg_namelen = sizeof (sender);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t got;
    do
        got = ::recvmsg (fd, &message, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got < 0)
    {
        // The kernel reports an overflowed receive queue as an error on the read. Returning true
        // lets a caller that loops until false go on to the datagrams still queued.
        if (errno == ENOBUFS)
        {
            notices.push_back (RouteChangeNotice {});
            return true;
        }
        return false;
    }
    if (got == 0)
        return false;
    // Only the kernel's own messages count.
    if (sender.nl_pid != 0)
        return true;
    // The lost-notices entry goes in first, then the messages that arrived whole are still read;
    // NLMSG_OK stops at the one that was cut off.
    if ((message.msg_flags & MSG_TRUNC) != 0)
        notices.push_back (RouteChangeNotice {});

    int remaining = static_cast<int> (got);
    // The kernel's own NLMSG_OK compares its unsigned length with the signed remainder.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wsign-compare"
    for (auto* header = reinterpret_cast<const nlmsghdr*> (buffer.data()); NLMSG_OK (header, remaining);
         header = NLMSG_NEXT (header, remaining))
    {
        // Built anew for each message, so no address or flags carry over from the one before.
        RouteChangeNotice notice;
        switch (header->nlmsg_type)
        {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            {
                // Here continue moves on to the next message without a notice, while break leaves
                // the switch and appends one.
                if (header->nlmsg_len < NLMSG_LENGTH (sizeof (ifinfomsg)))
                    continue;
                const auto* info = static_cast<const ifinfomsg*> (NLMSG_DATA (header));
                notice.type = RouteChangeNotice::interfaceInfo;
                notice.interfaceIndex = static_cast<uint32_t> (info->ifi_index);
                notice.flags = header->nlmsg_type == RTM_DELLINK ? 0u : info->ifi_flags;
                break;
            }
            case RTM_NEWADDR:
            case RTM_DELADDR:
                if (header->nlmsg_len < NLMSG_LENGTH (sizeof (ifaddrmsg)))
                    continue;
                notice.type = header->nlmsg_type == RTM_NEWADDR ? RouteChangeNotice::newAddress
                                                                : RouteChangeNotice::deletedAddress;
                readAddress (header, notice);
                break;
            case NLMSG_OVERRUN:
                break; // a lost-notices notice, as constructed
            default:
                continue;
        }
        notices.push_back (notice);
    }
#pragma clang diagnostic pop
    // True means a datagram was consumed, even if it added no notice.
    return true;
}
} // namespace RezovErizo::Platform
