#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** One attached USB device (not an interface, not a root hub), as the registry reports it. */
struct UsbDeviceEntry
{
    std::string sysName;       // the sysfs entry, e.g. "1-1.4"
    std::string serialNumber;  // empty when the device has none
    std::string productName;
    std::string manufacturer;
    std::uint32_t locationId = 0;  // bus in the top byte, then one hub port per 4-bit digit
    int speed = -1;                // speedCodeOfMegabits; -1 when unknown
    int busNumber = -1;
    int deviceNumber = -1;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

/** The USB devices of the machine, read from sysfs ("/sys/bus/usb/devices", or another root for tests).
    Stateless apart from the root; any thread. */
class UsbRegistry
{
public:
    explicit UsbRegistry (std::string devicesRoot = defaultRoot);

    /** Every attached device in the order of their sysfs names; empty when the root cannot be read. */
    std::vector<UsbDeviceEntry> devices() const;

    static constexpr const char* defaultRoot = "/sys/bus/usb/devices";

private:
    std::string root;
};

/** The speed word of a sysfs "speed" value in Mb/s: 12 → 1 (full), 1.5 → 2 (low), 480 → 3 (high),
    5000 → 4, 10000 → 5, 20000 → 6 (super speed and faster); anything else −1. */
int speedCodeOfMegabits (const std::string& speedText);

/** The location of a device from its sysfs name ("<bus>-<port>[.<port>…]"): the bus number in bits 24…31,
    each port number, from the root hub outwards, as one 4-bit digit below it. 0 when the name has no such
    shape or a number does not fit. */
std::uint32_t locationIdOfSysName (const std::string& sysName);
} // namespace RezovErizo::Platform::Audio
