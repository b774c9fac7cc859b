#pragma once

#include "knob/link/knob_advertisement.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace RezovErizo
{
namespace Platform
{
class DnsServiceDiscovery;
}

namespace KnobCarrier
{
/** A notice of the operating system's about the network, as the watcher passes it on:
    here always a removed local address from the route socket. */
struct NetRawEvent
{
    static constexpr uint8_t routingSocket = 3;
    static constexpr uint16_t addressDeleted = 13; // RTM_DELADDR of the routing socket

    uint8_t source = 0;       // 3: a routing-socket message, the only kind made here
    uint16_t osEventType = 0; // 13: an address was deleted
    uint8_t family = 0;       // 4, 6, or 0 when the message carried no address
    uint8_t hasLocal = 0;     // always 0 here
    uint8_t local[16] {};     // always zero here
    uint8_t hasAddress = 0;   // address holds the removed interface address
    uint8_t address[16] {};   // IPv4 in the first 4 bytes (network order), or IPv6
    uint32_t ifIndex = 0;
    uint32_t reserved32 = 0;
    uint8_t reserved8 = 0;
};
} // namespace KnobCarrier

/** Finds knobs on the local network: it browses the knob service type in "local.",
    follows every instance's address, port and TXT record and reports them as `found`
    and `lost` events; it watches the kernel's route notices, turning interface and
    address changes into nudges (the Wi-Fi carrier then asks the network itself once) and
    every removed local address into a NetRawEvent; and it retries a daemon that cannot be
    reached on the reconnect curve (750, 1500, 3000, 6000, 12000, then 22500 ms).

    Threads: start and stop on the owner's thread; every callback on the watcher's own
    thread, one at a time, never after stop has returned. */
class KnobMdnsWatcher
{
public:
    struct Event
    {
        static constexpr uint8_t found = 0; // resolved, or its TXT changed
        static constexpr uint8_t lost = 1;  // it left every interface
        uint8_t kind = found;
        KnobCarrier::Endpoint endpoint;
    };

    using EventHandler = std::function<void (const Event&)>;
    using NudgeHandler = std::function<void (const char* reason)>;
    using LogHandler = std::function<void (const char* line)>;
    using NetRawHandler = std::function<void (const KnobCarrier::NetRawEvent&)>;

    /** What the watcher runs on; the defaults are the system's. */
    struct Environment
    {
        /** The DNS-SD service; null: the system's daemon. */
        std::unique_ptr<Platform::DnsServiceDiscovery> discovery;
        /** Milliseconds of a monotonic clock; empty: the host's monotonic clock. */
        std::function<int64_t()> nowMs;
        /** A descriptor that becomes readable whenever nowMs jumps (a test's clock), so
            that a waiting watcher looks at the time again; -1: none. */
        int clockChanged = -1;
    };

    virtual ~KnobMdnsWatcher() = default;

    /** True when a browse runs after the first attempt, or when already started. False
        when the watcher cannot run, or when the first attempt failed (it then retries
        on its thread unless the daemon refused it for good). */
    virtual bool start() = 0;
    /** Ends the thread and closes everything; it may be started again. */
    virtual void stop() = 0;
    /** The implementation's short name. */
    virtual const char* name() const = 0;

    /** The Linux watcher: DNS-SD through the given environment (Avahi by default) and the
        rtnetlink route socket. Each callback may be empty. Nothing runs before start(). */
    static std::unique_ptr<KnobMdnsWatcher> create (EventHandler onEvent, NudgeHandler onNudge, LogHandler onLog,
                                                    NetRawHandler onNetRaw, Environment environment);
    /** The same on the system's daemon and clock. */
    static std::unique_ptr<KnobMdnsWatcher> create (EventHandler onEvent, NudgeHandler onNudge, LogHandler onLog,
                                                    NetRawHandler onNetRaw);
};
} // namespace RezovErizo
