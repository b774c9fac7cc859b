// The Wi-Fi carrier's own question to the local network: one multicast DNS query for the
// knob service from every IPv4 address of this computer, then 600 ms of answers turned
// into sightings. It is the safety net under the DNS-SD watcher and the only discovery
// when the system's DNS-SD service cannot be used.
#include "knob/link/knob_wifi_link.h"
#include "knob/link/knob_wifi_query.h"

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace RezovErizo
{
namespace
{
// Sends one question from each usable local IPv4 address and turns the replies into endpoints. The
// parser first gathers instances and address records from the whole datagram and joins them only
// at the end, because records may come in any order. The query routine opens one socket per
// address, publishes the descriptors under the querySockets mutex, sends, then polls the sockets
// until the time is up, a close is seen or an endpoint is refused. Numbers on the wire are
// big-endian, so 0x14 0xE9 reads as 5353.
uint16_t readU16 (const uint8_t* at)
{
    return static_cast<uint16_t> ((at[0] << 8) | at[1]);
}

struct Instance
{
    char name[128] {};
    KnobCarrier::Endpoint endpoint;
    bool locationSeen = false;
    bool error = false;
};

struct AddressRecordText
{
    char owner[64] {};
    char address[16] {};
};
} // namespace

// The layout is fixed: 12 header bytes, the 23-byte name at 12 to 34, the type at 35 and 36, the
// class at 37 and 38, which makes 39. A name of another length would move the last four bytes and
// change knobServiceQueryLength.
size_t buildKnobServiceQuery (uint16_t id, bool unicastResponse, uint8_t* out)
{
    static const uint8_t name[] = { 10, '_', 'd', 'o', 'r', 'i', 'd', 'a', 'z', 'i', 'r', 4, '_', 'o', 'r', 'u',
                                    5, 'l', 'o', 'c', 'a', 'l', 0 };
    std::memset (out, 0, knobServiceQueryLength);
    out[0] = static_cast<uint8_t> (id >> 8);
    out[1] = static_cast<uint8_t> (id & 0xFF);
    out[5] = 1; // one question
    std::memcpy (out + 12, name, sizeof (name));
    out[35] = 0;
    out[36] = 12; // PTR
    out[37] = unicastResponse ? 0x80 : 0;
    out[38] = 1; // IN
    return knobServiceQueryLength;
}

// Endpoints are merged into out only after the last record has been read, so a return from either
// loop leaves the list empty.
void parseKnobServiceReply (const uint8_t* message, size_t length, KnobCarrier::EndpointList& out)
{
    out.count = 0;
    if (message == nullptr || length < 12 || (message[2] & 0x80) == 0)
        return;
    const size_t questions = readU16 (message + 4);
    // Answer, authority and additional records share one format, so their counts are added and one
    // loop reads them all.
    const size_t records = static_cast<size_t> (readU16 (message + 6)) + readU16 (message + 8) + readU16 (message + 10);
    char name[256];
    size_t at = 12;
    for (size_t q = 0; q < questions; ++q)
    {
        size_t next = 0;
        // The 4 bytes after a question's name are its type and class.
        if (! readDnsName (message, length, at, name, next) || next + 4 > length)
            return;
        at = next + 4;
    }
    static constexpr size_t maxInstances = 8, maxAddresses = 16;
    Instance instances[maxInstances];
    size_t instanceCount = 0;
    AddressRecordText addresses[maxAddresses];
    size_t addressCount = 0;

    // Finds the instance or adds it, ignoring case. Null means the name is too long for the field
    // or the table is full; instances already in the table are still found then.
    const auto instanceFor = [&] (const char* instanceName) -> Instance* {
        if (std::strlen (instanceName) >= 128)
            return nullptr;
        for (size_t i = 0; i < instanceCount; ++i)
            if (equalsIgnoringCase (instances[i].name, instanceName))
                return &instances[i];
        if (instanceCount >= maxInstances)
            return nullptr;
        Instance& added = instances[instanceCount++];
        std::strcpy (added.name, instanceName);
        return &added;
    };

    for (size_t r = 0; r < records; ++r)
    {
        size_t next = 0;
        if (! readDnsName (message, length, at, name, next) || next + 10 > length)
            return;
        const uint16_t type = readU16 (message + next);
        // The top bit of the class is multicast DNS's cache-flush flag, not part of the class:
        // 0x8001 becomes 1 and is accepted as IN.
        const uint16_t recordClass = readU16 (message + next + 2) & 0x7FFF;
        const size_t dataLength = readU16 (message + next + 8);
        const size_t data = next + 10;
        if (data + dataLength > length)
            return;
        // Set before the record is examined, so each continue below moves on to the next record.
        at = data + dataLength;
        if (recordClass != 1)
            continue;
        const uint8_t* bytes = message + data;
        // Addresses are put aside with their owner name, since the record that names this host may
        // come later.
        if (type == 1 && dataLength == 4)
        {
            if (addressCount < maxAddresses && std::strlen (name) < 64)
            {
                std::strcpy (addresses[addressCount].owner, name);
                formatIPv4 (bytes, addresses[addressCount].address);
                ++addressCount;
            }
            continue;
        }
        if (type == 12)
        {
            char target[256];
            size_t end = 0;
            // The target is read against the whole message because a DNS name may point back to
            // earlier bytes; the end check keeps the name inside this record. The entry only
            // reserves a slot and yields nothing unless a location record follows.
            if (equalsIgnoringCase (name, knobServiceDnsName) && readDnsName (message, length, data, target, end)
                && end <= data + dataLength && isKnobServiceName (target))
                instanceFor (target);
            continue;
        }
        if ((type != 33 && type != 16) || ! isKnobServiceName (name))
            continue;
        Instance* instance = instanceFor (name);
        if (instance == nullptr)
            continue;
        if (type == 33)
        {
            char target[256];
            size_t end = 0;
            // A location record holds priority, weight and port, 2 bytes each, and then the host
            // name, hence the port at 4 and the name at 6.
            if (dataLength < 6 || ! readDnsName (message, length, data + 6, target, end) || end > data + dataLength)
                continue;
            instance->endpoint.port = readU16 (bytes + 4);
            // A host that does not fit marks the whole instance as bad, so it is dropped below
            // rather than kept with a cut name.
            if (std::strlen (target) >= 64)
                instance->error = true;
            else
                std::strcpy (instance->endpoint.host, target);
            instance->locationSeen = true;
        }
        else if (dataLength > 0)
        {
            size_t i = 0;
            while (i < dataLength)
            {
                // Each string has a length byte in front. For "a=12" that is 4: the key length is
                // 1, the value starts at offset 2 and has 4 - 1 - 1 = 2 characters. A string
                // running past the record ends the reading but keeps the pairs before it.
                const size_t stringLength = bytes[i];
                if (i + 1 + stringLength > dataLength)
                    break;
                const char* text = reinterpret_cast<const char*> (bytes + i + 1);
                const void* equals = std::memchr (text, '=', stringLength);
                if (equals != nullptr)
                {
                    const size_t keyLength = static_cast<size_t> (static_cast<const char*> (equals) - text);
                    parseKnobTxtRecord (instance->endpoint, instance->error, text, keyLength, text + keyLength + 1,
                                        stringLength - keyLength - 1);
                }
                i += 1 + stringLength;
            }
        }
    }
    for (size_t i = 0; i < instanceCount; ++i)
    {
        Instance& instance = instances[i];
        if (! instance.locationSeen || instance.error)
            continue;
        // The first address record of the host wins. Without one the endpoint is still merged and
        // can be reached by its host name.
        for (size_t a = 0; a < addressCount; ++a)
            if (equalsIgnoringCase (addresses[a].owner, instance.endpoint.host))
            {
                if (std::strlen (addresses[a].address) < 16)
                    std::strcpy (instance.endpoint.address, addresses[a].address);
                break;
            }
        mergeEndpoint (out, instance.endpoint);
    }
}

std::vector<std::string> localIPv4Addresses()
{
    std::vector<std::string> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs (&list) != 0)
        return result;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*> (entry->ifa_addr);
        const uint32_t host = ntohl (v4->sin_addr.s_addr);
        if (host == 0 || host == 0xFFFFFFFFu || (host >> 24) == 127)
            continue;
        char text[16];
        formatIPv4 (reinterpret_cast<const uint8_t*> (&v4->sin_addr), text);
        // An address listed twice would otherwise get two sockets and two queries.
        if (std::find (result.begin(), result.end(), text) == result.end())
            result.emplace_back (text);
    }
    ::freeifaddrs (list);
    return result;
}

// True only if at least one query went out, the sightings all fitted and no close was seen, so
// false means the findings cannot be taken as complete.
bool KnobWifiLinkTransport::runSafetyNetQuery()
{
    struct QuerySocket
    {
        std::unique_ptr<juce::DatagramSocket> socket;
        std::string address;
    };
    std::vector<QuerySocket> sockets;
    for (const auto& address : localIPv4Addresses())
    {
        auto socket = std::make_unique<juce::DatagramSocket> (false);
        socket->setEnablePortReuse (true);
        if (! socket->bindToPort (0, address))
            continue;
        // The bind does not choose the interface a multicast datagram leaves by.
        in_addr interfaceAddress {};
        ::inet_pton (AF_INET, address.c_str(), &interfaceAddress);
        ::setsockopt (socket->getRawSocketHandle(), IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof (interfaceAddress));
        sockets.push_back ({ std::move (socket), address });
    }
    {
        std::lock_guard guard (querySockets.mutex);
        if (querySockets.closed)
            return false;
        querySockets.descriptors.clear();
        for (auto& entry : sockets)
            querySockets.descriptors.push_back (entry.socket->getRawSocketHandle());
    }
    uint8_t query[knobServiceQueryLength];
    ++queryId;
    buildKnobServiceQuery (queryId, queryId == 1, query);
    std::vector<QuerySocket*> sent;
    {
        std::lock_guard guard (querySockets.mutex);
        for (auto& entry : sockets)
            if (! querySockets.closed
                && entry.socket->write ("224.0.0.251", 5353, query, static_cast<int> (sizeof (query))) == static_cast<int> (sizeof (query)))
            {
                // These pointers lead into the sockets vector, which must not grow from here on.
                // The address is noted only after a complete write, so an interface whose send
                // failed does not count as asked.
                sent.push_back (&entry);
                noteQueriedInterface (entry.address.c_str());
            }
    }
    const auto isClosed = [this] {
        std::lock_guard guard (querySockets.mutex);
        return querySockets.closed;
    };
    bool refused = false;
    if (! sent.empty())
    {
        const uint32_t end = webSocketNow() + 600;
        // The signed difference survives the wrap of the 32-bit clock: started at 4294967000, the
        // end is 304, and at 100 there are still 204 ms left.
        while (! refused && ! isClosed() && static_cast<int32_t> (end - webSocketNow()) > 0)
        {
            bool delivered = false;
            for (QuerySocket* entry : sent)
            {
                // The deadline and the close are tested for each datagram too, so a busy socket
                // cannot hold the loop past its time.
                while (! refused && ! isClosed() && static_cast<int32_t> (end - webSocketNow()) > 0
                       && entry->socket->waitUntilReady (true, 0) == 1)
                {
                    uint8_t datagram[2048];
                    const int n = entry->socket->read (datagram, sizeof (datagram), false);
                    if (n <= 0)
                        break;
                    delivered = true;
                    KnobCarrier::EndpointList endpoints;
                    parseKnobServiceReply (datagram, static_cast<size_t> (n), endpoints);
                    for (uint64_t i = 0; i < endpoints.count && ! refused; ++i)
                        refused = ! collectSafetyNetEndpoint (endpoints.items[i], entry->address.c_str());
                }
                if (refused)
                    break;
            }
            // Sleeps only after a round in which no socket had data, since the waits above return
            // at once.
            if (! delivered)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    }
    {
        // The descriptors go before their sockets, under the same lock, so whoever holds the mutex
        // never finds the number of a socket already destroyed.
        std::lock_guard guard (querySockets.mutex);
        querySockets.descriptors.clear();
        sockets.clear();
    }
    return ! sent.empty() && ! findings.sightingsOverflowed() && ! isClosed();
}
} // namespace RezovErizo
