#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace RezovErizo::detail
{
/** Larger files cannot hold an archive within the reader's total size cap. */
constexpr juce::int64 maxCalibrationFileBytes = juce::int64 { 1 } << 32;

/** Reads the whole file. False when it is missing, a folder, empty, too large to
    be a calibration, or could not be read completely (a file that grew while it
    was read counts as incomplete too). Throws std::bad_alloc when memory runs out. */
inline bool readWholeFile (const juce::File& file, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    const auto size = file.existsAsFile() ? file.getSize() : 0;
    if (size <= 0 || size > maxCalibrationFileBytes)
        return false;

    bytes.resize (static_cast<std::size_t> (size));

    juce::FileInputStream in (file);
    if (! in.openedOk())
        return false;

    std::size_t got = 0;
    while (got < bytes.size())
    {
        const auto chunk = std::min<std::size_t> (bytes.size() - got, std::numeric_limits<int>::max());
        const int n = in.read (bytes.data() + got, static_cast<int> (chunk));
        if (n <= 0)
            break;
        got += static_cast<std::size_t> (n);
    }
    return got == bytes.size() && in.isExhausted();
}
} // namespace RezovErizo::detail
