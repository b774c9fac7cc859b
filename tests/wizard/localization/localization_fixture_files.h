#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace RezovErizo::Testing::LocalizationFixtures
{
/** A file written by tests/support/make_localization_fixtures.py. */
inline std::string path (const std::string& name)
{
    return std::string (REZOVERIZO_LOCALIZATION_FIXTURE_DIR) + "/" + name;
}

/** Raw little-endian float64 values; empty when the file cannot be read. */
inline std::vector<double> readDoubles (const std::string& name)
{
    std::ifstream in (path (name), std::ios::binary | std::ios::ate);
    if (! in)
        return {};
    std::vector<double> values (static_cast<std::size_t> (in.tellg()) / sizeof (double));
    in.seekg (0);
    in.read (reinterpret_cast<char*> (values.data()), static_cast<std::streamsize> (values.size() * sizeof (double)));
    return in ? values : std::vector<double> {};
}

/** The value of a "name 0x<bits>" line; NaN when absent. */
inline double readBitsValue (const std::string& name, const std::string& key)
{
    std::ifstream in (path (name));
    std::string k, hex;
    while (in >> k >> hex)
        if (k == key)
            return std::bit_cast<double> (static_cast<std::uint64_t> (std::stoull (hex, nullptr, 16)));
    return std::numeric_limits<double>::quiet_NaN();
}
} // namespace RezovErizo::Testing::LocalizationFixtures
