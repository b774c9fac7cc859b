#pragma once

#include "knob/link/knob_hid_backend.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** A HID back end with simulated knobs in place of the kernel: each plugged-in knob is an
    entry of a temporary sysfs-like tree (uevent with the knob's HID_ID and HID_UNIQ, and
    its report descriptor), each open is a SOCK_SEQPACKET socket pair that keeps report
    boundaries, and plugging, unplugging and refused or stalled opens and writes are the
    test's to choose.

    Threads: the test's thread plugs and reads; the carrier thread and the senders call
    the back end; one mutex guards the knobs. */
class SimulatedKnobHid : public KnobHidBackend
{
public:
    SimulatedKnobHid();
    ~SimulatedKnobHid() override;

    /** A knob with this serial (HID_UNIQ); returns its sysfs name. */
    std::string plug (const std::string& serial);
    /** announced false: the entry goes without a hot-plug event (one the carrier missed). */
    void unplug (const std::string& deviceName, bool announced = true);
    /** The knob's node goes while its entry is still listed, as between a knob's pull-out and
        the removal of its sysfs entry: the carrier's next read fails, and opens find no node. */
    void removeNode (const std::string& deviceName);
    /** The removed node is there again. */
    void restoreNode (const std::string& deviceName);
    /** The knob's node fails from now on (its end of the open closes) while the knob
        stays plugged in: the carrier's next read fails; an open after that works. */
    void failReads (const std::string& deviceName);
    void refuseOpens (bool refuse);
    void stallWrites (bool stall);
    /** Writes waiting in a stall now. */
    int stalledWrites();
    /** The next output report the carrier wrote to this knob, waiting up to timeoutMs. */
    bool takeOutput (const std::string& deviceName, std::vector<uint8_t>& report, int timeoutMs = 10000);
    /** An input report from the knob; false when the knob is not open. */
    bool sendInput (const std::string& deviceName, const std::vector<uint8_t>& report);
    int opensOf (const std::string& deviceName);
    /** The carrier's opens of this knob, refused and failed ones included. */
    int attemptsOf (const std::string& deviceName);
    bool isOpen (const std::string& deviceName);
    const std::string& root() const { return treeRoot; }

    bool openWatch() override;
    void closeWatch() override;
    int watchFd() const override { return eventFd; }
    void readWatch (std::vector<Hotplug>& out) override;
    bool enumerate (std::vector<Found>& out) override;
    int openDevice (const std::string& deviceName) override;
    void closeDevice (int fd) override;
    bool writeReport (int fd, const uint8_t* report, size_t length) override;
    ssize_t readReport (int fd, uint8_t* buffer, size_t capacity) override;

private:
    struct Knob
    {
        bool plugged = true;
        int knobEnd = -1;    // the knob's side of the open socket pair
        int carrierEnd = -1; // handed to the carrier
        int opens = 0;
        int attempts = 0;
    };
    void notify (bool added, const std::string& name);

    std::string treeRoot;
    std::mutex mutex;
    std::condition_variable unstalled;
    std::map<std::string, Knob> knobs;
    std::vector<Hotplug> pending;
    int eventFd = -1;
    int nextNumber = 0;
    bool refusing = false;
    bool stalling = false;
    int stalled = 0;
};
} // namespace RezovErizo::Testing
