/*
 * Reads the whole .npz into memory once, in the constructor, and from then on answers from those
 * raw bytes. Lookups find an array by its key, and the accessors copy its bytes out as int64
 * stamps or doubles. Loading verifies the element width but not the type, so the caller has to
 * pick the accessor that matches what was stored under a key.
 */
#include "clock_series_archive.h"

#include "plugin/calibration/npz_reader.h"

#include <juce_core/juce_core.h>

#include <cstring>
#include <stdexcept>

namespace RezovErizo::Testing
{
ClockSeriesArchive::ClockSeriesArchive()
{
    const auto file = juce::File (REZOVERIZO_CLOCK_FIXTURE_DIR).getChildFile ("clock_series.npz");
    juce::MemoryBlock block;
    if (! file.loadFileAsData (block))
        throw std::runtime_error ("cannot read " + file.getFullPathName().toStdString());
    for (auto& [name, entry] : npz_load (static_cast<const std::uint8_t*> (block.getData()), block.getSize()))
    {
        // The accessors below read int64 or double, both eight bytes wide; another width would
        // make their offsets and counts wrong.
        if (entry.wordSize != 8)
            throw std::runtime_error (name + ": expected 8-byte elements");
        arrays.push_back ({ name, Array { std::vector<std::uint8_t> (entry.data->begin(), entry.data->end()), entry.shape } });
    }
}

const ClockSeriesArchive::Array& ClockSeriesArchive::array (const std::string& key) const
{
    for (const auto& [name, a] : arrays)
        if (name == key)
            return a;
    throw std::runtime_error ("no array " + key + " in clock_series.npz");
}

std::size_t ClockSeriesArchive::rows (const std::string& side) const
{
    const auto& shape = array (side + "_pos").shape;
    return shape.size() == 2 ? static_cast<std::size_t> (shape[0]) : 1;
}

std::vector<Wizard::ClockStamp> ClockSeriesArchive::stamps (const std::string& side, std::size_t row) const
{
    const auto& positions = array (side + "_pos");
    const auto& times = array (side + "_ns");
    const auto count = static_cast<std::size_t> (positions.shape.back());
    // Equal byte sizes let one offset, derived from the positions' shape, serve both arrays.
    if (row >= rows (side) || times.bytes.size() != positions.bytes.size())
        throw std::runtime_error (side + ": no such row");

    std::vector<Wizard::ClockStamp> out (count);
    for (std::size_t i = 0; i < count; ++i)
    {
        // Rows lie one after another: with 60 stamps in a row, stamp 2 of row 1 is element 62, at
        // byte 496.
        const auto offset = (row * count + i) * sizeof (std::int64_t);
        std::memcpy (&out[i].position, positions.bytes.data() + offset, sizeof (std::int64_t));
        std::memcpy (&out[i].hostTimeNs, times.bytes.data() + offset, sizeof (std::int64_t));
    }
    return out;
}

std::vector<double> ClockSeriesArchive::doubles (const std::string& key) const
{
    const auto& bytes = array (key).bytes;
    std::vector<double> values (bytes.size() / sizeof (double));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (! values.empty())
        std::memcpy (values.data(), bytes.data(), values.size() * sizeof (double));
    return values;
}

double ClockSeriesArchive::scalar (const std::string& key) const
{
    double value = 0.0;
    std::memcpy (&value, array (key).bytes.data(), sizeof value);
    return value;
}
} // namespace RezovErizo::Testing
