#pragma once

#include "platform/dns_service_discovery.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** A DNS-SD daemon in this process, behind the platform's DNS-SD interface, for the
    watcher's rows that need no avahi-daemon. The test publishes instances on interfaces
    and records by name and type; every running browse and query gets the answers a daemon
    would send, through a descriptor that becomes readable while answers wait. The daemon
    can be stopped (running operations get the "went away" answer, new ones fail) and
    started again, and can refuse by policy.

    Threads: the test drives it from its thread while the watcher's thread runs the
    operations; one lock guards the whole state, and handlers run outside it. */
class SimulatedDnsServiceDiscovery
{
public:
    SimulatedDnsServiceDiscovery();
    ~SimulatedDnsServiceDiscovery();

    /** A front to hand to the watcher; it keeps the simulation alive. */
    std::unique_ptr<Platform::DnsServiceDiscovery> makeDiscovery();

    /** Stamps browse attempts (default: 0). */
    void setClock (std::function<int64_t()> clock);

    void addInstance (const std::string& name, uint32_t interfaceIndex);
    void removeInstance (const std::string& name, uint32_t interfaceIndex);
    /** Sets (replaces) the record and tells the queries that follow it. */
    void setRecord (const std::string& name, uint16_t type, const std::vector<uint8_t>& data);
    /** Takes the record away (a query gets an answer without the Add flag). */
    void removeRecord (const std::string& name, uint16_t type);

    /** Running browses get the daemon-gone answer; new operations fail with
        errUnknown until startDaemon. */
    void stopDaemon();
    void startDaemon();
    /** New browses fail with errPolicyDenied, and running ones get it as an answer. */
    void refuseByPolicy();

    /** Times (by the clock) of every browse attempt, failed ones included. */
    std::vector<int64_t> browseAttempts() const;
    size_t runningOperations() const;

    /** SRV data: priority and weight 0, port, target (uncompressed). */
    static std::vector<uint8_t> srvData (uint16_t port, const std::string& target);
    static std::vector<uint8_t> txtData (const std::vector<std::string>& strings);
    static std::vector<uint8_t> addressData (uint8_t a, uint8_t b, uint8_t c, uint8_t d);

    struct State;

private:
    std::shared_ptr<State> state;
};
} // namespace RezovErizo::Testing
