/*
 * Runs DNS-SD browses and record queries against the Avahi daemon and delivers their answers on
 * whichever thread calls processResult. Browses go through the dns_sd.h functions, where the
 * library calls browseReply from inside DNSServiceProcessResult. Record queries go through
 * AvahiRecordQuery, where Avahi's own thread queues copies of the answers and signals an eventfd.
 * Both kinds are used alike: poll descriptor(), call processResult() when it is readable, and
 * destroy the operation to end it.
 */
#include "platform/dns_service_discovery.h"

#include <dns_sd.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/defs.h>
#include <avahi-common/thread-watch.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Platform
{
namespace
{
/** The handler lives beside the reference, at a fixed address the library's callback gets
    as its context. */
template <typename Handler>
struct OperationCore
{
    DNSServiceRef ref = nullptr;
    Handler handler;
};

// Owns one library reference and the core that the library's callback points at. The core is held
// by pointer, so handing it over after the browse has begun leaves the context address unchanged.
template <typename Handler>
class SystemOperation final : public DnsSdOperation
{
public:
    explicit SystemOperation (std::unique_ptr<OperationCore<Handler>> c) : core (std::move (c)) {}

    ~SystemOperation() override
    {
        // This runs before the core member is destroyed, so the library lets go of the context
        // while the handler still exists.
        if (core->ref != nullptr)
            DNSServiceRefDeallocate (core->ref);
    }

    int descriptor() const override { return DNSServiceRefSockFD (core->ref); }

    int32_t processResult() override
    {
        // DNSServiceProcessResult blocks until an answer comes; callers poll several
        // operations at once, so only a readable one is read.
        pollfd entry { descriptor(), POLLIN, 0 };
        if (entry.fd < 0)
            return DnsSd::errServiceNotRunning;
        // A timeout of 0 makes this a check, not a wait. An interrupted poll counts as nothing
        // waiting, and the next call looks again. POLLERR and POLLHUP go on to the read, so that a
        // broken connection comes back as the library's error code.
        if (::poll (&entry, 1, 0) <= 0 || (entry.revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            return DnsSd::errNoError;
        return DNSServiceProcessResult (core->ref);
    }

private:
    std::unique_ptr<OperationCore<Handler>> core;
};

using BrowseCore = OperationCore<DnsServiceDiscovery::BrowseHandler>;

/** Avahi reports a daemon that went away as kDNSServiceErr_Unknown without names. */
int32_t daemonAwareError (DNSServiceErrorType error, const char* name)
{
    // Both conditions are needed: -65537 with a null name becomes -65563, while -65537 with a name
    // is passed on unchanged.
    if (error == kDNSServiceErr_Unknown && name == nullptr)
        return DnsSd::errServiceNotRunning;
    return error;
}

void DNSSD_API browseReply (DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex, DNSServiceErrorType error,
                            const char* name, const char* type, const char* domain, void* context)
{
    auto* core = static_cast<BrowseCore*> (context);
    DnsSdBrowseAnswer answer;
    answer.flags = flags;
    answer.interfaceIndex = interfaceIndex;
    answer.error = daemonAwareError (error, name);
    answer.name = name;
    answer.type = type;
    answer.domain = domain;
    // Calling an empty std::function would throw, and the exception would have to pass through the
    // C library's frames.
    if (core->handler)
        core->handler (answer);
}

/** A record query on Avahi's own client interface. The compatibility library's
    DNSServiceQueryRecord cannot be used: its references leave the browse callback field
    uninitialised, and when the daemon goes away its client callback calls through that
    field (a crash on every daemon restart). This follows the record with an
    AvahiRecordBrowser on a threaded poll of its own and hands the answers to the caller's
    thread through an eventfd, as the library's references do.

    Threads: Avahi's poll thread queues answers under `lock`; processResult runs the
    handler on the caller's thread. */
class AvahiRecordQuery final : public DnsSdOperation
{
public:
    static int32_t start (const char* fullName, uint16_t recordType, DnsServiceDiscovery::RecordHandler handler,
                          std::unique_ptr<DnsSdOperation>& out)
    {
        // From here on the destructor releases whatever has been built, so each early return may
        // leave at its own stage. The caller's out is written only on success.
        std::unique_ptr<AvahiRecordQuery> query (new AvahiRecordQuery (std::move (handler)));
        if (query->wake < 0 || (query->poll = avahi_threaded_poll_new()) == nullptr)
            return DnsSd::errUnknown;
        int error = 0;
        // The client and the browser are made before the poll thread starts, so nothing else uses
        // the poll object yet and its lock is not needed. avahi_client_new may already call
        // clientChanged; queue works by then, because the mutex, the list and the eventfd exist
        // since construction.
        query->client = avahi_client_new (avahi_threaded_poll_get (query->poll), AvahiClientFlags (0), clientChanged,
                                          query.get(), &error);
        if (query->client == nullptr)
            return DnsSd::errUnknown;
        query->browser = avahi_record_browser_new (query->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, fullName,
                                                   AVAHI_DNS_CLASS_IN, recordType, AvahiLookupFlags (0), recordChanged,
                                                   query.get());
        if (query->browser == nullptr || avahi_threaded_poll_start (query->poll) != 0)
            return DnsSd::errUnknown;
        query->started = true;
        out = std::move (query);
        return DnsSd::errNoError;
    }

    ~AvahiRecordQuery() override
    {
        if (started)
            avahi_threaded_poll_stop (poll); // joins its thread: no callback after this
        // The browser belongs to the client and the client uses the poll object, so each is freed
        // before the thing it depends on. After a failed start some of them are still null.
        if (browser != nullptr)
            avahi_record_browser_free (browser);
        if (client != nullptr)
            avahi_client_free (client);
        if (poll != nullptr)
            avahi_threaded_poll_free (poll);
        if (wake >= 0)
            ::close (wake);
    }

    int descriptor() const override { return wake; }

    int32_t processResult() override
    {
        std::vector<Answer> answers;
        {
            // The swap and the read share one lock with queue. Otherwise an answer queued between
            // them would lose its signal while it stayed in pending, and the descriptor would not
            // become readable for it.
            std::lock_guard<std::mutex> held (lock);
            answers.swap (pending);
            uint64_t count = 0;
            // One read sets the eventfd counter back to zero: three queued answers leave it at 3,
            // and this pass hands over all three. With nothing queued the nonblocking read fails
            // at once and the loop below has no work.
            [[maybe_unused]] const auto got = ::read (wake, &count, sizeof (count));
        }
        // The lock is released by now, so a slow handler does not hold up Avahi's thread. The
        // pointers it receives lead into the local list, which outlives each call.
        for (const auto& a : answers)
        {
            DnsSdRecordAnswer answer;
            answer.flags = a.flags;
            answer.interfaceIndex = a.interfaceIndex;
            answer.error = a.error;
            answer.fullName = a.hasName ? a.name.c_str() : nullptr;
            answer.recordType = a.recordType;
            answer.data = a.data.data();
            answer.length = a.data.size();
            if (handler)
                handler (answer);
        }
        // Loss of the daemon reaches the handler as an answer with errServiceNotRunning; the
        // return value stays 0.
        return DnsSd::errNoError;
    }

private:
    // An owned copy of one callback's arguments: Avahi's pointers last only for the callback, but
    // the answer waits for another thread.
    struct Answer
    {
        uint32_t flags = 0;
        uint32_t interfaceIndex = 0;
        int32_t error = 0;
        // Keeps a null name apart from an empty one, which the string alone cannot do.
        bool hasName = false;
        std::string name;
        uint16_t recordType = 0;
        std::vector<uint8_t> data;
    };

    explicit AvahiRecordQuery (DnsServiceDiscovery::RecordHandler h)
        : handler (std::move (h)), wake (::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
    }

    void queue (Answer answer)
    {
        std::lock_guard<std::mutex> held (lock);
        pending.push_back (std::move (answer));
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wake, &one, sizeof (one));
    }

    static void clientChanged (AvahiClient*, AvahiClientState state, void* context)
    {
        // The client is created without AVAHI_CLIENT_NO_FAIL, so a daemon that goes away leads to
        // this state and not to a silent wait for its return.
        if (state != AVAHI_CLIENT_FAILURE)
            return;
        Answer answer;
        answer.error = DnsSd::errServiceNotRunning;
        static_cast<AvahiRecordQuery*> (context)->queue (std::move (answer));
    }

    static void recordChanged (AvahiRecordBrowser*, AvahiIfIndex interfaceIndex, AvahiProtocol, AvahiBrowserEvent event,
                               const char* name, uint16_t, uint16_t type, const void* data, size_t size,
                               AvahiLookupResultFlags, void* context)
    {
        Answer answer;
        if (event == AVAHI_BROWSER_NEW || event == AVAHI_BROWSER_REMOVE)
        {
            // An appearing record carries 0x2 and a vanishing one 0, which is how the handler
            // tells them apart.
            answer.flags = event == AVAHI_BROWSER_NEW ? DnsSd::flagAdd : 0;
            // Avahi's unspecified interface is -1; it becomes 0, the DNS-SD value for any
            // interface.
            answer.interfaceIndex = interfaceIndex < 0 ? 0u : static_cast<uint32_t> (interfaceIndex);
            answer.hasName = name != nullptr;
            answer.name = name != nullptr ? name : "";
            answer.recordType = type;
            const auto* bytes = static_cast<const uint8_t*> (data);
            if (bytes != nullptr)
                answer.data.assign (bytes, bytes + size);
        }
        else if (event == AVAHI_BROWSER_FAILURE)
            answer.error = DnsSd::errUnknown;
        else
            return; // all for now, cache exhausted
        static_cast<AvahiRecordQuery*> (context)->queue (std::move (answer));
    }

    DnsServiceDiscovery::RecordHandler handler;
    int wake = -1;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiRecordBrowser* browser = nullptr;
    bool started = false;
    std::mutex lock;
    std::vector<Answer> pending; // answers not yet handed over
};

class SystemDnsServiceDiscovery final : public DnsServiceDiscovery
{
public:
    int32_t browse (const char* type, const char* domain, BrowseHandler handler,
                    std::unique_ptr<DnsSdOperation>& out) override
    {
        // Ends an operation the caller still holds in out, even if the new browse then fails.
        out.reset();
        auto core = std::make_unique<BrowseCore>();
        core->handler = std::move (handler);
        const DNSServiceErrorType error
            = DNSServiceBrowse (&core->ref, 0, kDNSServiceInterfaceIndexAny, type, domain, browseReply, core.get());
        if (error != kDNSServiceErr_NoError)
            return error;
        out = std::make_unique<SystemOperation<BrowseHandler>> (std::move (core));
        return DnsSd::errNoError;
    }

    int32_t queryRecord (const char* fullName, uint16_t recordType, RecordHandler handler,
                         std::unique_ptr<DnsSdOperation>& out) override
    {
        out.reset();
        return AvahiRecordQuery::start (fullName, recordType, std::move (handler), out);
    }
};
} // namespace

void DnsServiceDiscovery::quietLibrary()
{
    ::setenv ("AVAHI_COMPAT_NOWARN", "1", 0);
}

std::unique_ptr<DnsServiceDiscovery> DnsServiceDiscovery::system()
{
    quietLibrary();
    return std::make_unique<SystemDnsServiceDiscovery>();
}

bool constructDnsSdFullName (const char* name, const char* type, const char* domain, char* out)
{
    if (out == nullptr)
        return false;
    // Written first, so that a refused name leaves an empty string in the buffer and not old text.
    out[0] = '\0';
    if (name == nullptr || type == nullptr || domain == nullptr)
        return false;
    // A part of 255 bytes passes and one of 256 is refused.
    if (std::strlen (name) >= 256 || std::strlen (type) >= 256 || std::strlen (domain) >= 256)
        return false;
    if (DNSServiceConstructFullName (out, name, type, domain) != 0)
    {
        out[0] = '\0';
        return false;
    }
    return true;
}
} // namespace RezovErizo::Platform
