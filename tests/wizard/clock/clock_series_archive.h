#pragma once

#include "wizard/clock/clock_stamp.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** The clock series that make_clock_fixtures.py writes (the ClockFixtures test) with
    NumPy: one side of a series is "<name>_<in|out>_pos" and "<name>_<in|out>_ns", rows
    of a two-dimensional pair being one seed each; "<name>_<in|out>_slope" is
    numpy.polyfit's slope for that side. Throws std::runtime_error when the archive or a
    key is missing. */
class ClockSeriesArchive
{
public:
    ClockSeriesArchive();

    /** Row row of a side's series as stamps (row 0 of a one-dimensional series). */
    std::vector<Wizard::ClockStamp> stamps (const std::string& side, std::size_t row = 0) const;

    /** Number of rows of a side's series. */
    std::size_t rows (const std::string& side) const;

    double scalar (const std::string& key) const;

    /** A one-dimensional array of doubles. */
    std::vector<double> doubles (const std::string& key) const;

private:
    struct Array
    {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint64_t> shape;
    };
    const Array& array (const std::string& key) const;
    std::vector<std::pair<std::string, Array>> arrays;
};
} // namespace RezovErizo::Testing
