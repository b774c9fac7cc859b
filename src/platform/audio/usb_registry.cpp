/*
 * Turns the USB entries of a sysfs directory into records. devices() walks the root, reads the
 * attribute files through firstLine and converts their text with parseNumber and the two free
 * functions. Nothing is cached, so each call reads the files again. A device with a missing or
 * unreadable attribute is still listed, with an empty string or the default number in its place.
 */
#include "platform/audio/usb_registry.h"

#include "common/files/outside_file.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace RezovErizo::Platform::Audio
{
namespace
{
// The longest attribute line read; sysfs gives a USB string descriptor (at most 126
// characters) as a few hundred bytes of UTF-8 at most.
constexpr std::size_t maxAttributeBytes = 1024;

/** The attribute file's first line, read through the checked reader: a FIFO or a device in
    an attribute's place, or a file without end, can neither block nor fill the reader. */
std::string firstLine (const std::filesystem::path& file)
{
    juce::MemoryBlock bytes;
    if (OutsideFile::readStart (juce::File (juce::String::fromUTF8 (file.c_str())), maxAttributeBytes, bytes).failed())
        return {};
    std::string line (static_cast<const char*> (bytes.getData()), bytes.getSize());
    // The set is built with length 2 because a plain literal would end at its zero byte.
    line = line.substr (0, line.find_first_of (std::string ("\n\0", 2)));
    while (! line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

template <typename Number>
bool parseNumber (const std::string& text, Number& out, int base = 10)
{
    if (text.empty())
        return false;
    const auto* end = text.data() + text.size();
    const auto [where, error] = std::from_chars (text.data(), end, out, base);
    // The whole text must be the number and fit its type: "12x" fails, and so does hexadecimal
    // 10000 for a 16-bit id.
    return error == std::errc() && where == end;
}
} // namespace

UsbRegistry::UsbRegistry (std::string devicesRoot) : root (std::move (devicesRoot)) {}

std::vector<UsbDeviceEntry> UsbRegistry::devices() const
{
    std::vector<UsbDeviceEntry> found;
    std::error_code error;
    // The error_code forms do not throw: a root that cannot be opened gives an empty list, and a
    // failure midway keeps the entries found so far.
    for (std::filesystem::directory_iterator it (root, error), end; ! error && it != end; it.increment (error))
    {
        const auto sysName = it->path().filename().string();
        // Interfaces ("1-1.4:1.0") and root hubs ("usb1") are not devices of their own here.
        if (sysName.find (':') != std::string::npos || sysName.rfind ("usb", 0) == 0)
            continue;
        const auto dir = it->path();
        UsbDeviceEntry entry;
        entry.sysName = sysName;
        entry.serialNumber = firstLine (dir / "serial");
        entry.productName = firstLine (dir / "product");
        entry.manufacturer = firstLine (dir / "manufacturer");
        entry.locationId = locationIdOfSysName (sysName);
        entry.speed = speedCodeOfMegabits (firstLine (dir / "speed"));
        // A failed parse may already have stored leading digits, as with "12x", so the default is
        // put back.
        if (! parseNumber (firstLine (dir / "busnum"), entry.busNumber))
            entry.busNumber = -1;
        if (! parseNumber (firstLine (dir / "devnum"), entry.deviceNumber))
            entry.deviceNumber = -1;
        if (! parseNumber (firstLine (dir / "idVendor"), entry.vendorId, 16))
            entry.vendorId = 0;
        if (! parseNumber (firstLine (dir / "idProduct"), entry.productId, 16))
            entry.productId = 0;
        found.push_back (std::move (entry));
    }
    // Directory order is unspecified. Names compare as text, so "1-10" comes before "1-2".
    std::sort (found.begin(), found.end(),
               [] (const UsbDeviceEntry& a, const UsbDeviceEntry& b) { return a.sysName < b.sysName; });
    return found;
}

int speedCodeOfMegabits (const std::string& speedText)
{
    static constexpr std::pair<const char*, int> codes[] = { { "12", 1 },      { "1.5", 2 },    { "480", 3 },
                                                             { "5000", 4 },    { "10000", 5 }, { "20000", 6 } };
    for (const auto& [text, code] : codes)
        if (speedText == text)
            return code;
    return -1;
}

std::uint32_t locationIdOfSysName (const std::string& sysName)
{
    const auto dash = sysName.find ('-');
    if (dash == std::string::npos)
        return 0;
    unsigned bus = 0;
    if (! parseNumber (sysName.substr (0, dash), bus) || bus > 0xff)
        return 0;
    // For "1-1.4", bus 1 gives 0x01000000, port 1 at shift 20 adds 0x00100000 and port 4 at shift
    // 16 adds 0x00040000: 0x01140000.
    std::uint32_t location = bus << 24;
    int shift = 20;
    std::size_t start = dash + 1;
    for (;;)
    {
        const auto dot = sysName.find ('.', start);
        unsigned port = 0;
        // Six digits fit below the bus byte, so a seventh port gives 0. A port above 15 would
        // spill into the digit above it. For the last port dot is npos, and substr takes the rest
        // of the name.
        if (shift < 0 || ! parseNumber (sysName.substr (start, dot - start), port) || port == 0 || port > 0xf)
            return 0;
        location |= port << shift;
        shift -= 4;
        if (dot == std::string::npos)
            return location;
        start = dot + 1;
    }
}
} // namespace RezovErizo::Platform::Audio
