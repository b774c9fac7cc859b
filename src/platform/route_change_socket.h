#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo::Platform
{
/** One notice of the kernel's, in the terms of a BSD routing socket's messages, which its
    readers were written for: the message type, the interface, its IFF_ flags (the same
    bits on Linux) and, for address messages, the address. */
struct RouteChangeNotice
{
    /** Messages were lost (the socket's buffer overflowed): anything may have changed. */
    static constexpr uint16_t lostNotices = 0;
    static constexpr uint16_t newAddress = 12;     // RTM_NEWADDR
    static constexpr uint16_t deletedAddress = 13; // RTM_DELADDR
    static constexpr uint16_t interfaceInfo = 14;  // RTM_IFINFO

    uint16_t type = lostNotices;
    uint32_t interfaceIndex = 0;
    /** interfaceInfo: the interface's flags (0 when the interface went away). */
    uint32_t flags = 0;
    /** Address messages: 4 or 6 with the address (IPv4 in the first 4 bytes, network
        order), 0 when the message carried none. */
    uint8_t family = 0;
    uint8_t address[16] {};
};

/** The stand-in for the BSD routing socket: an rtnetlink socket in the groups of link
    changes and IPv4 and IPv6 address changes (RTMGRP_LINK, RTMGRP_IPV4_IFADDR,
    RTMGRP_IPV6_IFADDR), non-blocking. RTM_NEWLINK and RTM_DELLINK become interfaceInfo,
    RTM_NEWADDR and RTM_DELADDR newAddress and deletedAddress.

    Threads: one thread at a time. The socket belongs to the network namespace of the
    thread that opened it. */
class RouteChangeSocket
{
public:
    RouteChangeSocket() = default;
    ~RouteChangeSocket();
    RouteChangeSocket (const RouteChangeSocket&) = delete;
    RouteChangeSocket& operator= (const RouteChangeSocket&) = delete;

    /** True when open (also when it already was). */
    bool open();
    void close();
    bool isOpen() const noexcept { return fd >= 0; }
    /** Becomes readable when notices wait; -1 when closed. */
    int descriptor() const noexcept { return fd; }

    /** Reads one waiting datagram without blocking and appends its notices (other
        messages are skipped). False when nothing waited (or the socket is closed). */
    bool readOnce (std::vector<RouteChangeNotice>& notices);

private:
    int fd = -1;
    std::vector<uint8_t> buffer;
};
} // namespace RezovErizo::Platform
