#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace RezovErizo
{
/** What the USB carrier needs of the host's HID devices, and no more: the matching knobs
    (their sysfs name and serial number), hot-plug events, open and close, one output
    report write, input reports, and a wake source for the carrier's poll loop. The real
    back end runs on hidraw, sysfs and the kernel's uevent socket; the tests bring a
    simulated knob.

    Threads: the carrier thread calls everything except writeReport, which each link's
    sender thread calls; implementations keep writeReport safe beside the rest. */
class KnobHidBackend
{
public:
    /** The knob's USB ids and its vendor-defined report, as its uevent names them. */
    static constexpr const char* hidId = "0003:00001AA1:00004B4E";
    static constexpr size_t reportBytes = 64;
    static constexpr uint8_t reportId = 1;
    static constexpr size_t maxSerialBytes = 128;

    struct Found
    {
        std::string deviceName; // the sysfs name, "hidraw3"
        std::string serial;     // as the device gives it; empty when absent or too long
    };
    struct Hotplug
    {
        bool added = false;
        std::string deviceName;
    };

    virtual ~KnobHidBackend() = default;

    /** Opens the hot-plug source; false when the host offers none. */
    virtual bool openWatch() = 0;
    virtual void closeWatch() = 0;
    /** Readable while hot-plug events wait; -1 when there is none. */
    virtual int watchFd() const = 0;
    virtual void readWatch (std::vector<Hotplug>& out) = 0;
    /** Every matching device present now; false when the set could not be read. */
    virtual bool enumerate (std::vector<Found>& out) = 0;
    /** openDevice's answer for a node that is not there (the knob pulled out): no refusal. */
    static constexpr int deviceGone = -2;
    /** A descriptor that carries the device's reports; -1 when the host refuses the open (no
        permission on the node), deviceGone when the node is not there. */
    virtual int openDevice (const std::string& deviceName) = 0;
    virtual void closeDevice (int fd) = 0;
    /** Writes one whole output report (its id first); true when it went out. */
    virtual bool writeReport (int fd, const uint8_t* report, size_t length) = 0;
    /** Reads one input report: its length, 0 when none waits, -1 when the device is gone. */
    virtual ssize_t readReport (int fd, uint8_t* buffer, size_t capacity) = 0;
    /** An eventfd for the carrier's wake, or -1 when it cannot be made. */
    virtual int makeWake();
};

/** Reads a sysfs-like class tree (root/NAME/device/uevent) and lists the entries whose
    uevent names the knob's HID_ID and whose report descriptor (root/NAME/device/
    report_descriptor) holds the vendor page 0xFF00, usage 1 and report id 1. The serial is
    HID_UNIQ, dropped when longer than 128 bytes. False when root cannot be read. */
bool scanHidrawTree (const std::string& root, std::vector<KnobHidBackend::Found>& out);

/** True when a HID report descriptor holds the knob's items (06 00 FF, 09 01, 85 01). */
bool hasKnobReport (const uint8_t* descriptor, size_t length) noexcept;
} // namespace RezovErizo
