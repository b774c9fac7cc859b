/*
 * Builds two network namespaces joined by a veth pair, a host side and a knob side, and can run a
 * message bus and an avahi-daemon in each. up has to succeed first, as it makes the folder that
 * holds the pid files, bus sockets and logs; startAvahi then starts both sides through a shell
 * script, and killHostAvahi and restartHostAvahi act on the host side's daemon by its pid file.
 * enterHost moves only the calling thread into the host namespace. The destructor undoes all of
 * it. Nearly every step is a shell command whose exit status decides the result.
 */
#include "support/knob_network_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace RezovErizo::Testing
{
namespace
{
bool onPath (const char* program)
{
    return KnobNetworkNamespaces::run (std::string ("command -v ") + program + " > /dev/null 2>&1");
}

/** A zombie still answers kill (pid, 0); it is gone all the same. */
bool processGone (int pid)
{
    if (::kill (pid, 0) != 0)
        return true;
    std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
    std::string pidText, name, state;
    // The line begins like "812 (dbus-daemon) Z", so the third word is the state. If the process
    // vanishes before the file is opened, state stays empty and the caller's next round finds it
    // gone through kill.
    stat >> pidText >> name >> state;
    return state == "Z";
}
} // namespace

KnobNetworkNamespaces::KnobNetworkNamespaces()
{
    // The pid keeps test processes running at the same time apart. It also keeps the link names
    // within Linux's 15 characters: "rzh4194304" has 10.
    const auto id = std::to_string (::getpid());
    hostName = "rzk-host-" + id;
    knobName = "rzk-knob-" + id;
    hostLink = "rzh" + id;
    knobLink = "rzk" + id;
}

KnobNetworkNamespaces::~KnobNetworkNamespaces()
{
    // The order matters: the pid files are read before their folder is removed, and the daemons
    // and this thread leave the namespaces before these are deleted, since a namespace lives on
    // while anything is inside it.
    if (! dir.empty())
    {
        for (const char* file : { "host-avahi.pid", "knob-avahi.pid", "host-dbus.pid", "knob-dbus.pid" })
            endProcess (readPid (dir + "/" + file));
    }
    // setns changes the calling thread alone, so the object must be destroyed on the thread that
    // called enterHost.
    if (entered && originalNamespace >= 0)
        ::setns (originalNamespace, CLONE_NEWNET);
    if (originalNamespace >= 0)
        ::close (originalNamespace);
    if (created)
    {
        run ("ip netns delete " + hostName + " > /dev/null 2>&1");
        run ("ip netns delete " + knobName + " > /dev/null 2>&1");
    }
    if (! dir.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all (dir, ignored);
    }
}

std::string KnobNetworkNamespaces::unavailableReason()
{
    if (::geteuid() != 0)
        return "making network namespaces needs root (ip netns add); this test runs as root in CI";
    if (! onPath ("ip") || ! onPath ("unshare") || ! onPath ("nsenter"))
        return "ip, unshare or nsenter is missing (packages iproute2 and util-linux)";
    return {};
}

std::string KnobNetworkNamespaces::avahiUnavailableReason()
{
    if (! onPath ("avahi-daemon") || ! onPath ("dbus-daemon"))
        return "avahi-daemon or dbus-daemon is not installed (packages avahi-daemon and dbus-daemon)";
    if (! std::filesystem::exists ("/usr/bin/python3") || ! run ("/usr/bin/python3 -c 'import dbus' > /dev/null 2>&1"))
        return "the knob publisher needs /usr/bin/python3 with python3-dbus";
    return {};
}

bool KnobNetworkNamespaces::run (const std::string& command)
{
    const int status = std::system (command.c_str());
    // True only for a normal exit with status 0; a shell that could not be started or was ended by
    // a signal counts as failure.
    return status != -1 && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

bool KnobNetworkNamespaces::up (std::string& error)
{
    // One folder name per process: libdbus reads the bus address once per process, so
    // every test of this process must find its host bus at the same path.
    dir = "/tmp/rzknet-" + std::to_string (::getpid());
    std::error_code failed;
    std::filesystem::remove_all (dir, failed);
    if (! std::filesystem::create_directory (dir, failed))
    {
        // An empty dir tells the destructor that there are no daemons to end and no folder to
        // remove.
        dir.clear();
        error = "no temporary folder";
        return false;
    }
    // Left over from a run that was killed: the names carry this pid, so they are ours.
    run ("ip netns delete " + hostName + " > /dev/null 2>&1");
    run ("ip netns delete " + knobName + " > /dev/null 2>&1");
    if (! run ("ip netns add " + hostName) || ! run ("ip netns add " + knobName))
    {
        // The first namespace may exist even though the second failed, so the destructor has to
        // try deleting both.
        created = true;
        error = "ip netns add failed (no network namespaces on this machine)";
        return false;
    }
    created = true;
    const std::string h = "ip -n " + hostName + " ", k = "ip -n " + knobName + " ";
    // Each end of the pair is created directly inside its namespace, and the chain stops at the
    // first command that fails. Deleting the namespaces later takes the links with them.
    const bool ok = run ("ip link add " + hostLink + " netns " + hostName + " type veth peer name " + knobLink
                         + " netns " + knobName)
                    && run (h + "addr add " + hostAddress + "/24 dev " + hostLink)
                    && run (k + "addr add " + knobAddress + "/24 dev " + knobLink)
                    && run (h + "link set lo up") && run (k + "link set lo up")
                    && run (h + "link set " + hostLink + " up") && run (k + "link set " + knobLink + " up");
    if (! ok)
        error = "the veth pair between the namespaces could not be made";
    return ok;
}

bool KnobNetworkNamespaces::startSide (const std::string& side, const std::string& ns, const std::string& link,
                                       const std::string& host, std::string& error)
{
    // The side gets a mount namespace of its own with private propagation, so mounts made in there
    // do not show up in the rest of the machine.
    const std::string command = "ip netns exec " + ns + " unshare --mount --propagation private sh "
                                KNOB_NETNS_SIDE_SCRIPT " start " + dir + " " + side + " " + link + " " + host;
    if (! run (command))
    {
        error = "the " + side + " side's bus or avahi-daemon did not start (see " + dir + "/" + side + "-avahi.log)";
        return false;
    }
    return true;
}

bool KnobNetworkNamespaces::startAvahi (std::string& error)
{
    // The bus address is set only after both sides have started. It applies to the whole process,
    // so call this before anything here first connects to the system bus.
    if (! startSide ("host", hostName, hostLink, "rzhost", error) || ! startSide ("knob", knobName, knobLink, "rzknob", error))
        return false;
    ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/host.bus").c_str(), 1);
    return true;
}

bool KnobNetworkNamespaces::killHostAvahi()
{
    const int pid = readPid (dir + "/host-avahi.pid");
    if (pid <= 0)
        return false;
    endProcess (pid);
    // Without the file a second call returns false, and the destructor cannot signal a pid that
    // has since gone to another process.
    std::filesystem::remove (dir + "/host-avahi.pid");
    return true;
}

bool KnobNetworkNamespaces::restartHostAvahi (std::string& error)
{
    // The side's mount namespace has no name and can be reached only through a process living in
    // it, so the bus daemon, which killHostAvahi leaves running, serves as the way in.
    const int busPid = readPid (dir + "/host-dbus.pid");
    if (busPid <= 0)
    {
        error = "the host side's bus is not running";
        return false;
    }
    const std::string command = "nsenter -t " + std::to_string (busPid) + " -m -n sh " KNOB_NETNS_SIDE_SCRIPT " avahi "
                                + dir + " host " + hostLink + " rzhost";
    if (! run (command))
    {
        error = "the host side's avahi-daemon did not start again";
        return false;
    }
    return true;
}

bool KnobNetworkNamespaces::enterHost()
{
    // Opened on the first call only; a later call would already be in the host namespace and would
    // record that as the one to return to.
    if (originalNamespace < 0)
        originalNamespace = ::open ("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open (("/run/netns/" + hostName).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || originalNamespace < 0)
    {
        if (target >= 0)
            ::close (target);
        return false;
    }
    const bool ok = ::setns (target, CLONE_NEWNET) == 0;
    ::close (target);
    entered = entered || ok;
    return ok;
}

std::string KnobNetworkNamespaces::knobBusAddress() const
{
    return "unix:path=" + dir + "/knob.bus";
}

int KnobNetworkNamespaces::readPid (const std::string& path)
{
    std::ifstream in (path);
    // A missing or empty file leaves 0, which endProcess ignores and the other callers take as not
    // running.
    int pid = 0;
    in >> pid;
    return pid;
}

void KnobNetworkNamespaces::endProcess (int pid)
{
    // kill treats 0 as the caller's own process group and -1 as every process it may signal, and 1
    // is init, so none of these may get through.
    if (pid <= 1)
        return;
    if (::kill (pid, SIGTERM) != 0)
        return;
    // The daemons are not our children; wait for them to be gone, then make sure.
    for (int i = 0; i < 500 && ! processGone (pid); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    // Reached after at most 500 waits of 10 ms, about 5 s, or sooner once the process is gone.
    if (! processGone (pid))
        ::kill (pid, SIGKILL);
}
} // namespace RezovErizo::Testing
