/*
 * Watches the network for knob services and reports what it finds through callbacks. After a first
 * attempt in start, run polls the wake pipe, the clock descriptor, the route socket and one
 * descriptor per DNS-SD operation. A browse answer adds or removes a service; its SRV answer gives
 * target and port and starts the A query, TXT answers add properties, and emit reports the
 * endpoint once the needed parts are there. When the daemon is lost, the operations are dropped
 * and the browse is retried on a growing delay. stop joins the thread before it releases anything.
 */
#include "knob/link/knob_mdns_watcher.h"

#include "common/knob/knob_reconnect_curve.h"
#include "knob/link/log_text.h"
#include "platform/dns_service_discovery.h"
#include "platform/host_clock.h"
#include "platform/route_change_socket.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace RezovErizo
{
namespace
{
using Platform::DnsSdOperation;
namespace DnsSd = Platform::DnsSd;

constexpr int64_t nudgeSpacingMs = 1000;
// Caps one poll wait, so that the value fits poll's int; the loop works out the rest when it
// wakes.
constexpr int64_t longestWaitMs = 30000;
// Limits only the raw records handed on; further removed addresses still count as a change.
constexpr size_t maxAddressRecordsPerRead = 16;

/** The key of a service: its full name with A-Z lowered and without a final dot, so that
    the daemon's answers, written either way, find it. */
std::string serviceKey (const char* fullName)
{
    // "Knob._Tcp.local." and "knob._tcp.local" both end as "knob._tcp.local"; a null name gives an
    // empty key.
    std::string key (fullName != nullptr ? fullName : "");
    if (! key.empty() && key.back() == '.')
        key.pop_back();
    for (auto& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    return key;
}

// Splits TXT data, where each string follows one length byte: 03 'a' '=' '1' 00 gives "a=1" and an
// empty string. A length that runs past the end stops the split, and the strings before it are
// kept.
std::vector<std::string> txtStrings (const uint8_t* data, size_t length)
{
    std::vector<std::string> strings;
    size_t at = 0;
    while (data != nullptr && at < length)
    {
        const size_t size = data[at];
        if (at + 1 + size > length)
            break;
        strings.emplace_back (reinterpret_cast<const char*> (data + at + 1), size);
        at += 1 + size;
    }
    return strings;
}

// Cuts text to capacity - 1 bytes and always terminates it; capacity must be at least 1, or the
// subtraction wraps around.
void copyText (char* out, size_t capacity, const std::string& text)
{
    const size_t n = std::min (text.size(), capacity - 1);
    std::memcpy (out, text.data(), n);
    out[n] = '\0';
}

/** The watcher on the DNS-SD C interface (Avahi's compatibility library here) and the
    rtnetlink route socket.

    Avahi gives no shared daemon connection, so the browse and every record query are
    operations of their own, each with a socket in the watcher's poll. Its resolver
    refuses the knob's service type, so an instance is resolved by record queries: SRV
    (host target and port) and TXT on the instance's full name, then A on the target,
    which fills the endpoint's address; an instance is found once target, port and address
    are known. The browse stands for the daemon connection: it exists while the daemon is
    reached.

    Threads: start and stop on the owner's thread (start's first attempt too); the loop,
    every DNS-SD answer and all four callbacks on the watcher thread. The fields below
    are touched by one thread at a time (the owner's only while no thread runs), so they
    need no lock; stopRequested is the only field both threads touch while it runs. */
class KnobMdnsWatcherDnsSd final : public KnobMdnsWatcher
{
public:
    // Fills in what the environment leaves empty: the system's discovery and a millisecond host
    // clock. clockChanged is only borrowed; closeDescriptors leaves it open.
    KnobMdnsWatcherDnsSd (EventHandler e, NudgeHandler n, LogHandler l, NetRawHandler r, Environment environment)
        : onEvent (std::move (e)), onNudge (std::move (n)), onLog (std::move (l)), onNetRaw (std::move (r)),
          discovery (std::move (environment.discovery)), nowMs (std::move (environment.nowMs)),
          clockChanged (environment.clockChanged)
    {
        Platform::DnsServiceDiscovery::quietLibrary(); // full names are built by the library too
        if (discovery == nullptr)
            discovery = Platform::DnsServiceDiscovery::system();
        if (! nowMs)
            nowMs = [] { return static_cast<int64_t> (Platform::hostClockNanos() / 1000000u); };
    }

    // Destroying a std::thread that is still joinable ends the process, so the thread is joined
    // here if the owner did not stop it.
    ~KnobMdnsWatcherDnsSd() override { stop(); }

    // Makes the pipe, tries the browse once on this thread and then starts the loop. False can
    // mean that only the browse failed: the thread then runs and retries, unless refused for
    // privacy, and a second start returns true at once.
    bool start() override
    {
        if (worker.joinable())
            return true;
        int ends[2];
        if (::pipe2 (ends, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        wakeRead = ends[0];
        wakeWrite = ends[1];
        stopRequested = false;

        const bool ok = connectAndBrowse();
        if (! ok && ! privacyRefused)
            scheduleReconnect();
        try
        {
            worker = std::thread ([this] { run(); });
        }
        catch (const std::system_error&)
        {
            releaseEverything();
            closeDescriptors();
            return false;
        }
        return ok;
    }

    void stop() override
    {
        // The flag goes up before the byte is written, so a loop woken from poll sees it and
        // leaves.
        stopRequested = true;
        if (wakeWrite >= 0)
        {
            const uint8_t one = 1;
            [[maybe_unused]] const auto written = ::write (wakeWrite, &one, 1);
        }
        if (worker.joinable())
            worker.join();
        // Only after the join: until then the loop uses these fields without a lock.
        releaseEverything();
        closeDescriptors();
    }

    const char* name() const override { return "avahi"; }

private:
    // Filled piece by piece as answers come: txt may arrive before or after the target and
    // address, and emit judges whether enough is there. Destroying a Service ends its queries.
    struct Service
    {
        std::string name, regtype, domain;
        std::string fullName;   // as built, for the record queries
        std::string hostTarget; // from the SRV record, without the final dot
        uint16_t port = 0;
        std::string address;    // dotted IPv4 of hostTarget, empty until its A record came
        std::vector<std::string> txt;
        // The interfaces the instance is announced on; it counts as lost when the last one is
        // removed.
        std::set<uint32_t> interfaces;
        std::unique_ptr<DnsSdOperation> srvQuery, txtQuery, addressQuery;
    };

    /** One polled operation: the service it belongs to (empty for the browse) and which. */
    struct Polled
    {
        std::string key;
        int which = 0; // 0 browse, 1 SRV, 2 TXT, 3 A
        DnsSdOperation* operation = nullptr;
    };

    // ----------------------------------------------------------------------------------
    void log (const std::string& line)
    {
        if (onLog)
            onLog (line.c_str());
    }

    // Spaces nudges by time: after one at 5000, one at 5400 is dropped for good and one at 6000
    // goes out. A dropped nudge does not move lastNudgeMs, so a steady stream still gets through
    // about once a second.
    void nudge (const char* reason)
    {
        const int64_t now = nowMs();
        if (now - lastNudgeMs < nudgeSpacingMs)
            return;
        lastNudgeMs = now;
        if (onNudge)
            onNudge (reason);
    }

    void scheduleReconnect()
    {
        // The delay is read before the step moves on: step 0 waits 750 ms, step 1 waits 1500 ms,
        // and from step 5 on it stays at 22500 ms.
        reconnectAtMs = nowMs() + KnobReconnectCurve::threeQuarterMs (reconnectAttempts);
        if (reconnectAttempts <= 4)
            ++reconnectAttempts;
    }

    // A privacy refusal is logged once and sets privacyRefused, which stops every later retry;
    // other errors are logged each time.
    void reportError (int32_t error, const char* operation)
    {
        if (error == DnsSd::errPolicyDenied)
        {
            if (! privacyRefused)
                log (std::string ("wifi: ") + operation
                     + " refused by macOS Local Network privacy — mDNS events off, query-only (the query meets the same gate; said once)");
            privacyRefused = true;
            return;
        }
        log (std::string ("wifi: ") + operation + " failed (" + std::to_string (error) + ")");
    }

    // Opens the route socket first and keeps it whatever the browse does, so interface changes
    // still cause nudges while the daemon is away.
    bool connectAndBrowse()
    {
        if (! routeSocket.isOpen())
            routeSocket.open();
        const int32_t error = discovery->browse (knobServiceType, knobServiceDomain,
                                                 [this] (const Platform::DnsSdBrowseAnswer& a) { browseAnswer (a); },
                                                 browseOp);
        if (error == DnsSd::errNoError)
            return true;
        browseOp.reset();
        // Avahi has no separate connection step: a daemon that cannot be reached fails
        // the browse itself.
        if (error == DnsSd::errUnknown || error == DnsSd::errServiceNotRunning)
            log ("wifi: Bonjour (mDNSResponder) is not answering — mDNS events off, query-only");
        else
            reportError (error, "DNSServiceBrowse");
        releaseEverything();
        return false;
    }

    // Sends no lost events for the services it drops; when the daemon is lost, the nudge of
    // daemonLostSteps stands in for them.
    void releaseEverything()
    {
        for (auto& [key, service] : services)
        {
            service.srvQuery.reset();
            service.txtQuery.reset();
            service.addressQuery.reset();
        }
        services.clear();
        browseOp.reset();
    }

    void daemonLostSteps()
    {
        log ("wifi: mDNSResponder went away — dropping the browse, one safety-net query, retrying on the reconnect curve");
        releaseEverything();
        nudge ("the Bonjour connection was lost");
        scheduleReconnect();
    }

    void closeDescriptors()
    {
        routeSocket.close();
        if (wakeRead >= 0)
            ::close (wakeRead);
        if (wakeWrite >= 0)
            ::close (wakeWrite);
        // -1 marks them closed, so a second stop, or the destructor after stop, does not close a
        // number since reused.
        wakeRead = wakeWrite = -1;
    }

    // Empties the descriptor so that poll does not report it again at once. It must be
    // non-blocking, or the last read would hang the watcher thread; this goes for clockChanged
    // too, which comes from the environment.
    static void drain (int fd)
    {
        uint8_t chunk[32];
        while (::read (fd, chunk, sizeof (chunk)) > 0)
        {
        }
    }

    // ----------------------------------------------------------------------------------
    void run()
    {
        std::vector<pollfd> descriptors;
        std::vector<Polled> polled;
        while (! stopRequested)
        {
            int64_t now = nowMs();
            if (reconnectAtMs != 0 && now >= reconnectAtMs && browseOp == nullptr && ! privacyRefused)
            {
                reconnectAtMs = 0;
                // A failed retry nudges and books the next one with a longer wait; the step goes
                // back to 0 only after a browse was accepted.
                if (connectAndBrowse())
                    reconnectAttempts = 0;
                else if (! privacyRefused)
                    daemonLostSteps();
                now = nowMs();
            }

            descriptors.clear();
            polled.clear();
            // These three keep fixed places even when a descriptor is -1: poll ignores negative
            // ones and reports no events for them. Operations follow from index 3, so polled[i]
            // belongs to descriptors[3 + i].
            descriptors.push_back ({ wakeRead, POLLIN, 0 });
            descriptors.push_back ({ clockChanged, POLLIN, 0 });
            descriptors.push_back ({ routeSocket.descriptor(), POLLIN, 0 });
            constexpr size_t firstOperation = 3;
            auto addOperation = [&] (const std::string& key, int which, DnsSdOperation* operation)
            {
                if (operation == nullptr)
                    return;
                descriptors.push_back ({ operation->descriptor(), POLLIN, 0 });
                polled.push_back ({ key, which, operation });
            };
            addOperation ({}, 0, browseOp.get());
            for (auto& [key, service] : services)
            {
                addOperation (key, 1, service.srvQuery.get());
                addOperation (key, 2, service.txtQuery.get());
                addOperation (key, 3, service.addressQuery.get());
            }

            int timeout = -1;
            // With reconnectAtMs 5000 and now 4250 poll waits 750 ms; a time already past gives 0.
            // While the browse stands, or after a privacy refusal, there is no timeout.
            if (browseOp == nullptr && ! privacyRefused && reconnectAtMs != 0)
                timeout = static_cast<int> (std::clamp<int64_t> (reconnectAtMs - now, 0, longestWaitMs));

            const int ready = ::poll (descriptors.data(), descriptors.size(), timeout);
            if (stopRequested)
                break;
            if (ready <= 0)
                continue;

            if ((descriptors[0].revents & POLLIN) != 0)
                drain (wakeRead);
            // A clock change needs no handling of its own: waking makes the loop read nowMs and
            // work out the timeout afresh.
            if (clockChanged >= 0 && (descriptors[1].revents & POLLIN) != 0)
                drain (clockChanged);
            if ((descriptors[2].revents & (POLLIN | POLLERR)) != 0)
                readRouteNotices();

            for (size_t i = 0; i < polled.size(); ++i)
            {
                if ((descriptors[firstOperation + i].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
                    continue;
                // An earlier answer of this pass may have ended the operation.
                DnsSdOperation* operation = current (polled[i]);
                if (operation == nullptr)
                    continue;
                const int32_t error = operation->processResult();
                if (error != DnsSd::errNoError || daemonLost)
                {
                    daemonLost = false;
                    daemonLostSteps();
                    // daemonLostSteps destroyed the operations listed in polled, so this pass ends
                    // and the lists are built anew.
                    break;
                }
            }
        }
    }

    // Looks the operation up again by key and slot and compares addresses without following the
    // old pointer. Null when the service was removed or the query was replaced, as srvAnswer does
    // with addressQuery.
    DnsSdOperation* current (const Polled& entry)
    {
        if (entry.which == 0)
            return browseOp.get() == entry.operation ? entry.operation : nullptr;
        const auto found = services.find (entry.key);
        if (found == services.end())
            return nullptr;
        const auto& service = found->second;
        const DnsSdOperation* now = entry.which == 1   ? service.srvQuery.get()
                                    : entry.which == 2 ? service.txtQuery.get()
                                                       : service.addressQuery.get();
        return now == entry.operation ? entry.operation : nullptr;
    }

    // ----------------------------------------------------------------------------------
    void readRouteNotices()
    {
        // Gathered over all waiting reads, so a burst of notices makes one nudge at the end.
        bool changed = false;
        while (routeSocket.readOnce (notices))
        {
            records.clear();
            for (const auto& notice : notices)
            {
                switch (notice.type)
                {
                    case Platform::RouteChangeNotice::newAddress:
                        changed = true;
                        break;
                    case Platform::RouteChangeNotice::deletedAddress:
                        changed = true;
                        if (onNetRaw && records.size() < maxAddressRecordsPerRead)
                        {
                            KnobCarrier::NetRawEvent record;
                            record.source = KnobCarrier::NetRawEvent::routingSocket;
                            record.osEventType = KnobCarrier::NetRawEvent::addressDeleted;
                            record.family = notice.family;
                            // Other families are reported without address bytes; family 4 copies 4
                            // bytes and family 6 copies 16.
                            record.hasAddress = (notice.family == 4 || notice.family == 6) ? 1 : 0;
                            if (record.hasAddress != 0)
                                std::memcpy (record.address, notice.address, notice.family == 4 ? 4 : 16);
                            record.ifIndex = notice.interfaceIndex;
                            records.push_back (record);
                        }
                        break;
                    case Platform::RouteChangeNotice::interfaceInfo:
                    {
                        const auto index = static_cast<uint16_t> (notice.interfaceIndex);
                        const auto known = interfaceFlags.find (index);
                        // The exclusive or leaves the bits that differ: 0x1003 and then 0x1043
                        // gives 0x40, IFF_RUNNING, a change. For an index not seen before the
                        // flags themselves count, so an interface first seen up is a change.
                        const uint32_t difference
                            = known == interfaceFlags.end() ? notice.flags : (notice.flags ^ known->second);
                        interfaceFlags[index] = notice.flags;
                        if ((difference & (IFF_UP | IFF_RUNNING)) != 0)
                            changed = true;
                        break;
                    }
                    default: // notices were lost: anything may have changed
                        changed = true;
                        break;
                }
            }
            notices.clear();
            for (const auto& record : records)
                onNetRaw (record);
        }
        if (changed)
            nudge ("a network interface changed");
    }

    // ----------------------------------------------------------------------------------
    void browseAnswer (const Platform::DnsSdBrowseAnswer& answer)
    {
        if (answer.error != DnsSd::errNoError)
        {
            reportError (answer.error, "the Bonjour browse");
            // Only a flag, because this runs inside browseOp's processResult, and releasing the
            // browse here would destroy the operation in use. run tests the flag after the call
            // returns.
            if (answer.error == DnsSd::errServiceNotRunning)
                daemonLost = true;
            return;
        }
        char fullName[DnsSd::fullNameCapacity];
        if (! Platform::constructDnsSdFullName (answer.name, answer.type, answer.domain, fullName))
            return;
        const std::string key = serviceKey (fullName);

        if ((answer.flags & DnsSd::flagAdd) != 0)
        {
            // An Add for the same instance on another interface lands in the same entry and starts
            // no second query; a query that failed to start is tried again by the next Add.
            auto& service = services[key];
            service.name = answer.name;
            service.regtype = answer.type;
            service.domain = answer.domain;
            service.fullName = fullName;
            service.interfaces.insert (answer.interfaceIndex);
            ++addCount;
            log ("wifi: bonjour browse Add #" + std::to_string (addCount) + " \"" + escapedForLog (answer.name) + "\"");
            if (service.srvQuery == nullptr && browseOp != nullptr)
                if (discovery->queryRecord (fullName, DnsSd::typeSrv,
                                            [this, key] (const Platform::DnsSdRecordAnswer& a) { srvAnswer (key, a); },
                                            service.srvQuery) != DnsSd::errNoError)
                    service.srvQuery.reset();
            if (service.txtQuery == nullptr && browseOp != nullptr)
                if (discovery->queryRecord (fullName, DnsSd::typeTxt,
                                            [this, key] (const Platform::DnsSdRecordAnswer& a) { txtAnswer (key, a); },
                                            service.txtQuery) != DnsSd::errNoError)
                    service.txtQuery.reset();
            return;
        }

        ++removeCount;
        log ("wifi: bonjour browse Remove #" + std::to_string (removeCount) + " \"" + escapedForLog (answer.name) + "\"");
        const auto found = services.find (key);
        if (found == services.end())
            return;
        // Added on interfaces 2 and 3, the instance survives the removal on 2 and is dropped with
        // 3.
        found->second.interfaces.erase (answer.interfaceIndex);
        if (! found->second.interfaces.empty())
            return;
        // Copied first, since erase destroys the service that owns it. Without a target no found
        // event was sent, so no lost event is needed.
        const std::string hostTarget = found->second.hostTarget;
        services.erase (found); // ends its queries
        if (! hostTarget.empty() && onEvent)
        {
            Event event;
            event.kind = Event::lost;
            // A target over 63 bytes is not named in the event, which then carries a zeroed
            // endpoint with an unknown state.
            if (hostTarget.size() <= 63)
                copyText (event.endpoint.host, sizeof (event.endpoint.host), hostTarget);
            else
                event.endpoint = lostUnnamedEndpoint();
            onEvent (event);
        }
    }

    static KnobCarrier::Endpoint lostUnnamedEndpoint()
    {
        KnobCarrier::Endpoint endpoint;
        std::memset (&endpoint, 0, sizeof (endpoint));
        endpoint.state = knobStateUnknown;
        return endpoint;
    }

    Service* serviceFor (const std::string& key)
    {
        const auto found = services.find (key);
        return found == services.end() ? nullptr : &found->second;
    }

    /** The SRV record stands for the resolve: host target and port. */
    void srvAnswer (const std::string& key, const Platform::DnsSdRecordAnswer& answer)
    {
        // Only an Add counts: a withdrawn record changes nothing here, and the browse's Remove
        // ends the service.
        if (answer.error != DnsSd::errNoError || answer.fullName == nullptr || (answer.flags & DnsSd::flagAdd) == 0)
            return;
        Service* service = serviceFor (key);
        // SRV data is priority, weight and port in two bytes each, then the target name at byte 6,
        // so 7 bytes is the least, with the one-byte root name. The key check drops answers for
        // another name.
        if (service == nullptr || serviceKey (answer.fullName) != key || answer.data == nullptr || answer.length < 7)
            return;
        char target[256];
        size_t next = 0;
        // An empty target is the root name, by which SRV says that the service is not offered.
        if (! readDnsName (answer.data, answer.length, 6, target, next) || target[0] == '\0')
            return;
        // Big-endian: bytes 0x1F 0x90 give 8080.
        const auto port = static_cast<uint16_t> ((answer.data[4] << 8) | answer.data[5]);
        ++answerCount;
        // Compared as keys, so a target that differs only in case or a final dot keeps its address
        // and running query.
        const bool newTarget = serviceKey (target) != serviceKey (service->hostTarget.c_str());
        service->hostTarget = target;
        service->port = port;
        if (newTarget || service->addressQuery == nullptr)
        {
            // The old target's address must not go out with the new name; emit stays silent until
            // an A answer fills it.
            service->address.clear();
            service->addressQuery.reset();
            if (discovery->queryRecord (target, DnsSd::typeA,
                                        [this, key] (const Platform::DnsSdRecordAnswer& a) { addressAnswer (key, a); },
                                        service->addressQuery) != DnsSd::errNoError)
                service->addressQuery.reset();
        }
        emit (*service, "resolve");
    }

    void addressAnswer (const std::string& key, const Platform::DnsSdRecordAnswer& answer)
    {
        if (answer.error != DnsSd::errNoError || answer.fullName == nullptr || (answer.flags & DnsSd::flagAdd) == 0
            || answer.data == nullptr || answer.length != 4)
            return;
        Service* service = serviceFor (key);
        if (service == nullptr || serviceKey (answer.fullName) != serviceKey (service->hostTarget.c_str()))
            return;
        char text[16];
        formatIPv4 (answer.data, text);
        // A repeat of the known address sends no second found event.
        if (service->address == text)
            return;
        service->address = text;
        ++answerCount;
        emit (*service, "resolve");
    }

    void txtAnswer (const std::string& key, const Platform::DnsSdRecordAnswer& answer)
    {
        if (answer.error != DnsSd::errNoError || answer.fullName == nullptr || answer.data == nullptr
            || (answer.flags & DnsSd::flagAdd) == 0)
            return;
        Service* service = serviceFor (key);
        if (service == nullptr || serviceKey (answer.fullName) != key)
            return;
        // Replaces the whole set, so keys gone from the record do not linger.
        service->txt = txtStrings (answer.data, answer.length);
        ++answerCount;
        emit (*service, "TXT");
    }

    // Sends found each time an answer leaves the service complete, so the owner can get the same
    // endpoint more than once. Missing TXT data does not hold it back.
    void emit (const Service& service, const char* word)
    {
        if (service.hostTarget.empty() || service.port == 0 || service.address.empty())
            return;
        KnobCarrier::Endpoint endpoint;
        endpoint.port = service.port;
        bool unusable = service.hostTarget.size() > 63;
        if (! unusable)
            copyText (endpoint.host, sizeof (endpoint.host), service.hostTarget);
        copyText (endpoint.address, sizeof (endpoint.address), service.address);
        for (const auto& text : service.txt)
        {
            const auto equals = text.find ('=');
            // Splits at the first '=': "a=b=c" gives key "a" and value "b=c". A string without one
            // is skipped.
            if (equals == std::string::npos)
                continue;
            parseKnobTxtRecord (endpoint, unusable, text.data(), equals, text.data() + equals + 1,
                                text.size() - equals - 1);
        }
        if (unusable)
            return;
        log ("wifi: bonjour " + std::string (word) + " #" + std::to_string (answerCount) + " "
             + escapedForLog (service.hostTarget) + " (st " + std::to_string (endpoint.state) + ")");
        if (onEvent)
        {
            Event event;
            event.kind = Event::found;
            event.endpoint = endpoint;
            onEvent (event);
        }
    }

    // ----------------------------------------------------------------------------------
    EventHandler onEvent;
    NudgeHandler onNudge;
    LogHandler onLog;
    NetRawHandler onNetRaw;
    std::unique_ptr<Platform::DnsServiceDiscovery> discovery;
    std::function<int64_t()> nowMs;
    int clockChanged = -1;

    std::thread worker;
    std::atomic<bool> stopRequested { false };
    int wakeRead = -1, wakeWrite = -1;
    Platform::RouteChangeSocket routeSocket;
    std::map<uint16_t, uint32_t> interfaceFlags; // last flags seen per interface index
    std::unique_ptr<DnsSdOperation> browseOp;     // null while the daemon is not reached
    std::map<std::string, Service> services;      // browsed instances by key
    uint32_t addCount = 0, removeCount = 0;       // browse answers (log lines only)
    uint32_t answerCount = 0;                     // SRV, A and TXT answers (log lines only)
    int64_t lastNudgeMs = 0;
    bool privacyRefused = false;                  // said once; never cleared
    int32_t reconnectAttempts = 0;                // position on the curve, 0 to 5
    int64_t reconnectAtMs = 0;                    // 0: no attempt scheduled
    bool daemonLost = false;                      // a browse answer said the daemon went away
    std::vector<Platform::RouteChangeNotice> notices;  // one read's notices
    std::vector<KnobCarrier::NetRawEvent> records;     // one read's removed addresses
};
} // namespace

std::unique_ptr<KnobMdnsWatcher> KnobMdnsWatcher::create (EventHandler onEvent, NudgeHandler onNudge, LogHandler onLog,
                                                          NetRawHandler onNetRaw, Environment environment)
{
    return std::make_unique<KnobMdnsWatcherDnsSd> (std::move (onEvent), std::move (onNudge), std::move (onLog),
                                                   std::move (onNetRaw), std::move (environment));
}
} // namespace RezovErizo

namespace RezovErizo
{
// An empty Environment makes the constructor choose the system's discovery and the host clock.
std::unique_ptr<KnobMdnsWatcher> KnobMdnsWatcher::create (EventHandler onEvent, NudgeHandler onNudge, LogHandler onLog,
                                                          NetRawHandler onNetRaw)
{
    return create (std::move (onEvent), std::move (onNudge), std::move (onLog), std::move (onNetRaw), Environment {});
}
} // namespace RezovErizo
