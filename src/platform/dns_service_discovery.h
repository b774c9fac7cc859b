#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace RezovErizo::Platform
{
/** Values of the DNS-SD C interface that its callers compare with. Avahi's compatibility
    header lacks the last three; they keep the values of the interface itself. */
namespace DnsSd
{
inline constexpr uint32_t flagMoreComing = 0x1;
inline constexpr uint32_t flagAdd = 0x2;
/** The shared-connection flag. Avahi refuses it (and DNSServiceCreateConnection, -65544),
    so this layer never passes it: every operation has a daemon connection of its own. */
inline constexpr uint32_t flagShareConnection = 0x4000;

inline constexpr int32_t errNoError = 0;
inline constexpr int32_t errUnknown = -65537;
inline constexpr int32_t errUnsupported = -65544;
inline constexpr int32_t errServiceNotRunning = -65563;
inline constexpr int32_t errPolicyDenied = -65570;

inline constexpr uint16_t typeA = 1;
inline constexpr uint16_t typeTxt = 16;
inline constexpr uint16_t typeSrv = 33;

/** Room for a full service name (kDNSServiceMaxDomainName) with its terminating zero. */
inline constexpr size_t fullNameCapacity = 1009;
} // namespace DnsSd

/** One answer of a browse. The texts are valid only during the call; all are null when
    the daemon went away. */
struct DnsSdBrowseAnswer
{
    uint32_t flags = 0;
    uint32_t interfaceIndex = 0;
    int32_t error = 0;
    const char* name = nullptr;
    const char* type = nullptr;
    const char* domain = nullptr;
};

/** One answer of a record query: the record's data as it stands in the DNS message
    (names in it may be compressed only against the data itself). Valid during the call. */
struct DnsSdRecordAnswer
{
    uint32_t flags = 0;
    uint32_t interfaceIndex = 0;
    int32_t error = 0;
    const char* fullName = nullptr;
    uint16_t recordType = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
};

/** One running browse or query. Destroying it ends it (DNSServiceRefDeallocate); its
    handler is never called after that.

    Threads: one thread at a time uses it; its handler runs inside processResult on the
    calling thread. */
class DnsSdOperation
{
public:
    virtual ~DnsSdOperation() = default;
    /** Becomes readable (POLLIN) when answers wait. */
    virtual int descriptor() const = 0;
    /** Runs the waiting answers through the handler. Never blocks: returns 0 at once when
        nothing waits. Non-zero when the connection to the daemon failed. */
    virtual int32_t processResult() = 0;
};

/** The DNS Service Discovery client interface, the stand-in for Bonjour's: on Linux the
    same C interface from Avahi's compatibility library (dns_sd.h), with its limits made
    good here: no shared connection (each operation has its own), and a daemon that goes
    away is reported as errServiceNotRunning (Avahi says kDNSServiceErr_Unknown with null
    names). Avahi's resolver refuses service types other than _tcp and _udp, so callers
    resolve by record queries (SRV, TXT, A) instead. Record queries run on Avahi's own
    client interface: the compatibility library's DNSServiceQueryRecord crashes when the
    daemon goes away (see the implementation).

    The system implementation reaches the daemon over the D-Bus system bus
    (DBUS_SYSTEM_BUS_ADDRESS when set). Tests put a simulated service behind this. */
class DnsServiceDiscovery
{
public:
    using BrowseHandler = std::function<void (const DnsSdBrowseAnswer&)>;
    using RecordHandler = std::function<void (const DnsSdRecordAnswer&)>;

    virtual ~DnsServiceDiscovery() = default;

    /** DNSServiceBrowse on any interface; 0 and a running operation in out, or the error. */
    virtual int32_t browse (const char* type, const char* domain, BrowseHandler handler,
                            std::unique_ptr<DnsSdOperation>& out) = 0;

    /** A record query (class IN, any interface), following the record as it changes:
        DNSServiceQueryRecord's answers (the Add flag while the record exists). */
    virtual int32_t queryRecord (const char* fullName, uint16_t recordType, RecordHandler handler,
                                 std::unique_ptr<DnsSdOperation>& out) = 0;

    /** The system's daemon (avahi-daemon); calls quietLibrary. */
    static std::unique_ptr<DnsServiceDiscovery> system();

    /** Sets AVAHI_COMPAT_NOWARN=1 unless it is set, so that the library writes nothing to
        standard error (it warns on the first call of any of its functions). It changes
        the environment: call it before other threads run, or from the thread that starts
        them. */
    static void quietLibrary();
};

/** DNSServiceConstructFullName: the escaped instance name, the type and the domain as one
    name into out (fullNameCapacity bytes). False when the parts are missing or too long. */
bool constructDnsSdFullName (const char* name, const char* type, const char* domain, char* out);
} // namespace RezovErizo::Platform
