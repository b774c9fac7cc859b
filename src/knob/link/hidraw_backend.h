#pragma once

#include "knob/link/knob_hid_backend.h"

#include <string>

namespace RezovErizo
{
/** The HID back end of this host: knobs are found in /sys/class/hidraw, hot-plug comes
    from the kernel's uevent netlink socket, and reports go through /dev/hidrawN. Without
    permission on the node the open is refused; the README gives the udev rule.

    Threads: the carrier thread calls everything except writeReport (the senders), which
    touches only the descriptor it is given. */
class HidrawBackend : public KnobHidBackend
{
public:
    explicit HidrawBackend (std::string classRoot = "/sys/class/hidraw", std::string deviceRoot = "/dev");
    ~HidrawBackend() override;

    bool openWatch() override;
    void closeWatch() override;
    int watchFd() const override { return netlinkFd; }
    void readWatch (std::vector<Hotplug>& out) override;
    bool enumerate (std::vector<Found>& out) override;
    int openDevice (const std::string& deviceName) override;
    void closeDevice (int fd) override;
    bool writeReport (int fd, const uint8_t* report, size_t length) override;
    ssize_t readReport (int fd, uint8_t* buffer, size_t capacity) override;

    /** "hidraw" followed by digits only: the one form that may reach a path. */
    static bool isHidrawName (const std::string& name) noexcept;
    /** A kernel uevent message: true for an add or remove of a hidraw node. */
    static bool parseUevent (const char* message, size_t length, Hotplug& event);

private:
    const std::string classRoot;
    const std::string deviceRoot;
    int netlinkFd = -1;
};
} // namespace RezovErizo
