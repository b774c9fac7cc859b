#pragma once

#include <string>

namespace RezovErizo::Testing
{
/** Two network namespaces, "host" and "knob", joined by a veth pair (10.77.0.1 on the
    host side, 10.77.0.2 on the knob side), so that no knob test touches the machine's own
    interfaces or bus. On request each side gets a private system bus and an avahi-daemon
    (knob_netns_side.sh); DBUS_SYSTEM_BUS_ADDRESS then points this process at the host
    side's bus. enterHost moves the calling thread (and the threads it starts later) into
    the host namespace.

    Everything is undone by the destructor: daemons ended by their pids, the thread put
    back into its first namespace, both namespaces deleted.

    Threads: the test's thread only. */
class KnobNetworkNamespaces
{
public:
    KnobNetworkNamespaces();
    ~KnobNetworkNamespaces();
    KnobNetworkNamespaces (const KnobNetworkNamespaces&) = delete;
    KnobNetworkNamespaces& operator= (const KnobNetworkNamespaces&) = delete;

    /** Why this machine cannot make the namespaces (not root, no `ip`, no veth), or empty. */
    static std::string unavailableReason();
    /** Why the sides cannot run avahi-daemon (not installed), or empty. */
    static std::string avahiUnavailableReason();

    /** Makes both namespaces and the veth pair. */
    bool up (std::string& error);
    /** Starts both sides' bus and avahi-daemon and points this process at the host's bus. */
    bool startAvahi (std::string& error);
    /** Ends the host side's avahi-daemon (SIGTERM) and waits until it is gone. */
    bool killHostAvahi();
    /** Starts the host side's avahi-daemon again. */
    bool restartHostAvahi (std::string& error);

    /** Moves the calling thread into the host namespace. */
    bool enterHost();

    /** Runs a shell command line; true when it exits 0. */
    static bool run (const std::string& command);

    const std::string& hostNamespace() const noexcept { return hostName; }
    const std::string& knobNamespace() const noexcept { return knobName; }
    const std::string& hostInterface() const noexcept { return hostLink; }
    const std::string& knobInterface() const noexcept { return knobLink; }
    /** The knob side's bus address (for a publisher). */
    std::string knobBusAddress() const;
    const std::string& folder() const noexcept { return dir; }

    static constexpr const char* hostAddress = "10.77.0.1";
    static constexpr const char* knobAddress = "10.77.0.2";

private:
    bool startSide (const std::string& side, const std::string& ns, const std::string& link, const std::string& host,
                    std::string& error);
    static int readPid (const std::string& path);
    static void endProcess (int pid);

    std::string hostName, knobName, hostLink, knobLink, dir;
    bool created = false;
    int originalNamespace = -1;
    bool entered = false;
};
} // namespace RezovErizo::Testing
