/*
 * Stands in for kernel HID devices: knob entries live as files under a temporary directory, and
 * the traffic of an open knob runs over a socket pair. Plugging writes the files and queues a
 * hot-plug event, the watch side collects queued events, and enumeration scans the files. An open
 * keeps one socket end for the test and hands the other to the caller, so an output report goes
 * from writeReport to takeOutput and an input report from sendInput to readReport. The mutex
 * guards the knob map, the event queue and the refuse and stall switches, and is not recursive, so
 * notify must be called without it.
 */
#include "support/simulated_knob.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RezovErizo::Testing
{
namespace
{
// Vendor page 0xFF00, usage 1, a collection with report id 1: 63 bytes in, 63 bytes out.
const uint8_t knobDescriptor[] = { 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                   0x00, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0 };
} // namespace

SimulatedKnobHid::SimulatedKnobHid()
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/simulated_knob_XXXXXX";
    treeRoot = ::mkdtemp (pattern) != nullptr ? pattern : "/tmp/simulated_knob_missing";
}

SimulatedKnobHid::~SimulatedKnobHid()
{
    closeWatch();
    // Only the knob ends are closed here; a carrier end belongs to whoever opened it until
    // closeDevice.
    for (auto& [name, knob] : knobs)
        if (knob.knobEnd >= 0)
            ::close (knob.knobEnd);
    std::error_code ignored;
    std::filesystem::remove_all (treeRoot, ignored);
}

std::string SimulatedKnobHid::plug (const std::string& serial)
{
    std::string name;
    {
        std::lock_guard lock (mutex);
        // Numbers are not reused: a first knob is hidraw0, and after an unplug the next one is
        // hidraw1, even with the same serial.
        name = "hidraw" + std::to_string (nextNumber++);
        knobs[name] = Knob {};
    }
    const auto device = std::filesystem::path (treeRoot) / name / "device";
    std::filesystem::create_directories (device);
    std::ofstream (device / "report_descriptor", std::ios::binary)
        .write (reinterpret_cast<const char*> (knobDescriptor), sizeof (knobDescriptor));
    std::ofstream (device / "uevent") << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=Knob\nHID_UNIQ=" << serial
                                      << "\nMODALIAS=hid:b0003g0001v00001AA1p00004B4E\n";
    // Comes after both files are written and closed, so a scan prompted by the event finds the
    // whole entry.
    notify (true, name);
    return name;
}

void SimulatedKnobHid::unplug (const std::string& deviceName, bool announced)
{
    std::error_code ignored;
    std::filesystem::remove_all (std::filesystem::path (treeRoot) / deviceName, ignored);
    {
        std::lock_guard lock (mutex);
        auto& knob = knobs[deviceName];
        knob.plugged = false;
        if (knob.knobEnd >= 0)
            ::close (knob.knobEnd);
        // Marks the end as closed, so that a later open or the destructor does not close a
        // descriptor number that may by then belong to something else.
        knob.knobEnd = -1;
    }
    if (announced)
        notify (false, deviceName);
}

void SimulatedKnobHid::removeNode (const std::string& deviceName)
{
    std::lock_guard lock (mutex);
    auto& knob = knobs[deviceName];
    knob.plugged = false;
    if (knob.knobEnd >= 0)
        ::close (knob.knobEnd);
    knob.knobEnd = -1;
}

void SimulatedKnobHid::failReads (const std::string& deviceName)
{
    std::lock_guard lock (mutex);
    auto& knob = knobs[deviceName];
    if (knob.knobEnd >= 0)
        ::close (knob.knobEnd);
    knob.knobEnd = -1;
}

void SimulatedKnobHid::restoreNode (const std::string& deviceName)
{
    std::lock_guard lock (mutex);
    // Sockets closed by removeNode do not come back; reports flow again only after a new
    // openDevice.
    knobs[deviceName].plugged = true;
}

void SimulatedKnobHid::notify (bool added, const std::string& name)
{
    std::lock_guard lock (mutex);
    pending.push_back ({ added, name });
    if (eventFd >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write (eventFd, &one, sizeof (one));
    }
}

void SimulatedKnobHid::refuseOpens (bool refuse)
{
    std::lock_guard lock (mutex);
    refusing = refuse;
}

void SimulatedKnobHid::stallWrites (bool stall)
{
    std::lock_guard lock (mutex);
    stalling = stall;
    // Waiters check the switch again on waking, so this call lets writes go only when stall is
    // false.
    unstalled.notify_all();
}

int SimulatedKnobHid::stalledWrites()
{
    std::lock_guard lock (mutex);
    // Writers woken by the end of a stall may not have counted themselves out yet, hence 0 as soon
    // as the switch is off.
    return stalling ? stalled : 0;
}

bool SimulatedKnobHid::takeOutput (const std::string& deviceName, std::vector<uint8_t>& report, int timeoutMs)
{
    int fd;
    {
        std::lock_guard lock (mutex);
        fd = knobs[deviceName].knobEnd;
    }
    if (fd < 0)
        return false;
    // The wait runs without the mutex, so that other threads can open, write and plug meanwhile.
    pollfd p { fd, POLLIN, 0 };
    if (::poll (&p, 1, timeoutMs) <= 0)
        return false;
    uint8_t buffer[256];
    const ssize_t n = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);
    if (n <= 0)
        return false;
    report.assign (buffer, buffer + n);
    return true;
}

bool SimulatedKnobHid::sendInput (const std::string& deviceName, const std::vector<uint8_t>& report)
{
    std::lock_guard lock (mutex);
    const int fd = knobs[deviceName].knobEnd;
    return fd >= 0 && ::send (fd, report.data(), report.size(), MSG_DONTWAIT) == static_cast<ssize_t> (report.size());
}

int SimulatedKnobHid::opensOf (const std::string& deviceName)
{
    std::lock_guard lock (mutex);
    return knobs[deviceName].opens;
}

int SimulatedKnobHid::attemptsOf (const std::string& deviceName)
{
    std::lock_guard lock (mutex);
    return knobs[deviceName].attempts;
}

bool SimulatedKnobHid::isOpen (const std::string& deviceName)
{
    std::lock_guard lock (mutex);
    return knobs[deviceName].carrierEnd >= 0;
}

bool SimulatedKnobHid::openWatch()
{
    std::lock_guard lock (mutex);
    if (eventFd < 0)
        eventFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Events queued before the watch opened are dropped; knobs plugged in earlier are found
    // through enumerate.
    pending.clear();
    return eventFd >= 0;
}

void SimulatedKnobHid::closeWatch()
{
    std::lock_guard lock (mutex);
    if (eventFd >= 0)
        ::close (eventFd);
    eventFd = -1;
}

void SimulatedKnobHid::readWatch (std::vector<Hotplug>& out)
{
    std::lock_guard lock (mutex);
    uint64_t count = 0;
    // One read resets the counter however many events were added: three notify calls give one
    // wake-up and three entries in pending. Holding the mutex over both keeps the counter and the
    // queue in step.
    [[maybe_unused]] auto n = ::read (eventFd, &count, sizeof (count));
    out.insert (out.end(), pending.begin(), pending.end());
    pending.clear();
}

bool SimulatedKnobHid::enumerate (std::vector<Found>& out)
{
    return scanHidrawTree (treeRoot, out);
}

int SimulatedKnobHid::openDevice (const std::string& deviceName)
{
    std::lock_guard lock (mutex);
    auto it = knobs.find (deviceName);
    if (it == knobs.end())
        return deviceGone;
    // Counted before the checks, so a gone node or a refusal raises attempts but not opens. Two
    // refused opens and one good one give attempts 3, opens 1.
    it->second.attempts += 1;
    if (! it->second.plugged)
        return deviceGone;
    if (refusing)
        return -1;
    int pair[2];
    if (::socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    // A second open takes over the knob: closing the old end makes reads on the earlier descriptor
    // fail once its queued reports are read.
    if (it->second.knobEnd >= 0)
        ::close (it->second.knobEnd);
    it->second.knobEnd = pair[0];
    it->second.carrierEnd = pair[1];
    it->second.opens += 1;
    return pair[1];
}

void SimulatedKnobHid::closeDevice (int fd)
{
    std::lock_guard lock (mutex);
    for (auto& [name, knob] : knobs)
        if (knob.carrierEnd == fd)
            knob.carrierEnd = -1;
    ::close (fd);
}

bool SimulatedKnobHid::writeReport (int fd, const uint8_t* report, size_t length)
{
    {
        std::unique_lock lock (mutex);
        ++stalled;
        // The wait gives up the mutex while it sleeps, which lets stallWrites end the stall.
        unstalled.wait (lock, [this] { return ! stalling; });
        --stalled;
    }
    // MSG_NOSIGNAL turns a write to a closed knob end into a false result instead of a SIGPIPE
    // that would end the process.
    return ::send (fd, report, length, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t> (length);
}

ssize_t SimulatedKnobHid::readReport (int fd, uint8_t* buffer, size_t capacity)
{
    const ssize_t n = ::recv (fd, buffer, capacity, MSG_DONTWAIT);
    if (n > 0)
        return n;
    // An empty queue is reported as 0, while a recv result of 0 means the other end closed and
    // falls through to -1.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return -1; // the knob's end is gone
}
} // namespace RezovErizo::Testing
