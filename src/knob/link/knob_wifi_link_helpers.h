#pragma once

// The Wi-Fi carrier's own small helpers, shared by its sources (knob_wifi_link.cpp,
// knob_wifi_dial_table.cpp, knob_wifi_sessions.cpp, knob_wifi_discovery.cpp) and by no one else.

#include "platform/crypto.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace RezovErizo::WifiLink
{
/** A fraction in [0, 1) from the secure random source; 0 when it fails. */
inline double randomFraction()
{
    uint32_t r = 0;
    if (! Platform::secureRandomBytes (&r, sizeof (r)))
        r = 0;
    return static_cast<double> (r) / 4294967296.0;
}

inline void copyText (char* out, size_t capacity, const char* text)
{
    std::strncpy (out, text, capacity - 1);
    out[capacity - 1] = 0;
}

inline void putU16 (uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t> (value & 0xFF);
    at[1] = static_cast<uint8_t> (value >> 8);
}

/** The build number of a firmware text such as "v1.4.27-rc1": the third component, 0
    when there is none or the text is not of that form. */
inline uint32_t firmwareBuild (const char* text)
{
    size_t i = 0;
    if (text[0] == 'v' || text[0] == 'V')
        i = 1;
    uint64_t parts[3] {};
    int dots = 0;
    bool digit = false;
    for (;; ++i)
    {
        const char c = text[i];
        if (c == 0 || c == '-' || c == '+')
            break;
        if (c == '.')
        {
            if (++dots > 2)
                return 0;
            continue;
        }
        if (c < '0' || c > '9')
            return 0;
        digit = true;
        parts[dots] = std::min<uint64_t> (parts[dots] * 10 + static_cast<uint64_t> (c - '0'), 4294967295u);
    }
    if (! digit || dots == 0)
        return 0;
    return static_cast<uint32_t> (parts[2]);
}
} // namespace RezovErizo::WifiLink
