/*
 * Loads reference data from the fixture directory and generates the pseudo-random test inputs. Raw
 * files go through one template that reads the file whole, while text files are searched for a key
 * whose bits become a double. Failures come back as empty or NaN values, so callers must check
 * before comparing.
 */
#include "dsp_fixture_files.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

namespace RezovErizo::Testing::DspFixtures
{

std::string path (const std::string& name)
{
    return std::string (REZOVERIZO_DSP_FIXTURE_DIR) + "/" + name;
}

namespace
{
template <typename Element>
std::vector<Element> readRaw (const std::string& name)
{
    std::ifstream in (path (name), std::ios::binary | std::ios::ate);
    if (! in)
        return {};
    const auto bytes = static_cast<std::size_t> (in.tellg());
    // Bytes that do not fill a whole element are dropped: 20 bytes of doubles give 2 values.
    std::vector<Element> values (bytes / sizeof (Element));
    in.seekg (0);
    in.read (reinterpret_cast<char*> (values.data()), static_cast<std::streamsize> (values.size() * sizeof (Element)));
    return in ? values : std::vector<Element> {};
}
} // namespace

Wizard::ComplexBuffer readComplex (const std::string& name)
{
    return readRaw<std::complex<double>> (name);
}

std::vector<double> readDoubles (const std::string& name)
{
    return readRaw<double> (name);
}

std::vector<float> readFloats (const std::string& name)
{
    return readRaw<float> (name);
}

double readBitsValue (const std::string& name, const std::string& key)
{
    std::ifstream in (path (name));
    std::string k, hex;
    // The bits are taken over as they are, so no decimal rounding can alter the value. The first
    // matching key wins.
    while (in >> k >> hex)
        if (k == key)
            return std::bit_cast<double> (static_cast<std::uint64_t> (std::stoull (hex, nullptr, 16)));
    return std::numeric_limits<double>::quiet_NaN();
}

std::vector<double> splitmixUniform (std::uint64_t seed, std::size_t count)
{
    std::vector<double> values (count);
    for (std::size_t i = 0; i < count; ++i)
    {
        // Computed from the index, not from the previous value; overflow wraps modulo 2^64, as the
        // generator requires.
        std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (i + 1);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits fit a double exactly.
        values[i] = static_cast<double> (z >> 11) * 0x1p-53 - 0.5;
    }
    return values;
}

} // namespace RezovErizo::Testing::DspFixtures
