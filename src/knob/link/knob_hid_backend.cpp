/*
 * Finds the knob among the host's hidraw devices by reading files of a sysfs-like tree, without
 * opening a device node. scanHidrawTree first matches the ids in uevent, then asks hasKnobReport
 * about the report descriptor, and lists the entries that pass both. makeWake gives the default
 * wake descriptor, non-blocking and closed on exec.
 */
#include "knob/link/knob_hid_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/eventfd.h>
#include <unistd.h>

namespace RezovErizo
{
int KnobHidBackend::makeWake()
{
    return ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
}

bool hasKnobReport (const uint8_t* d, size_t n) noexcept
{
    bool page = false, usage = false, id = false;
    // Looks for the byte patterns at every offset and in any order, without parsing items; i + 1 <
    // n also keeps an empty descriptor from being read.
    for (size_t i = 0; i + 1 < n; ++i)
    {
        if (i + 2 < n && d[i] == 0x06 && d[i + 1] == 0x00 && d[i + 2] == 0xFF)
            page = true;
        if (d[i] == 0x09 && d[i + 1] == 0x01)
            usage = true;
        if (d[i] == 0x85 && d[i + 1] == 0x01)
            id = true;
    }
    return page && usage && id;
}

namespace
{
std::string readSmallFile (const std::string& path, size_t limit)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return {};
    std::string text (limit, '\0');
    in.read (text.data(), static_cast<std::streamsize> (limit));
    // Cuts the buffer to the bytes read, so a short file leaves no trailing zeros; a longer one
    // ends at limit.
    text.resize (static_cast<size_t> (in.gcount()));
    return text;
}
} // namespace

bool scanHidrawTree (const std::string& root, std::vector<KnobHidBackend::Found>& out)
{
    DIR* dir = ::opendir (root.c_str());
    if (dir == nullptr)
        return false;
    while (auto* entry = ::readdir (dir))
    {
        const std::string name = entry->d_name;
        if (name.rfind ("hidraw", 0) != 0)
            continue;
        const std::string device = root + "/" + name + "/device/";
        const std::string uevent = readSmallFile (device + "uevent", 8192);
        std::istringstream lines (uevent);
        std::string line, serial;
        bool matches = false, serialTooLong = false;
        while (std::getline (lines, line))
        {
            if (line == std::string ("HID_ID=") + KnobHidBackend::hidId)
                matches = true;
            else if (line.rfind ("HID_UNIQ=", 0) == 0)
            {
                // 9 is the length of "HID_UNIQ=". A knob with an over-long serial is still listed,
                // only with an empty one.
                serial = line.substr (9);
                serialTooLong = serial.size() > KnobHidBackend::maxSerialBytes;
            }
        }
        if (! matches)
            continue;
        const std::string descriptor = readSmallFile (device + "report_descriptor", 4096);
        if (! hasKnobReport (reinterpret_cast<const uint8_t*> (descriptor.data()), descriptor.size()))
            continue;
        // Appends only: results already in out stay.
        out.push_back ({ name, serialTooLong ? std::string() : serial });
    }
    ::closedir (dir);
    return true;
}
} // namespace RezovErizo
