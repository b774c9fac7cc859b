/*
 * Checks the geometry a device is about to run and regroups its routes by output row. The table
 * builder indexes with the rows unchecked, so isUsableGrainSetup has to accept the setup first.
 */
#include "plugin/gpu/grain_device_setup.h"

#include <algorithm>
#include <cstddef>

namespace RezovErizo::Gpu
{
bool isUsableGrainSetup (const GrainDeviceSetup& setup)
{
    // Clamped before the cast, because a negative count would become a huge unsigned size.
    const auto routes = static_cast<std::size_t> (std::max (setup.routes, 0));

    if (setup.inputRows < 1 || setup.routes < 1 || setup.grainSize < 1 || setup.partitions < 1
        || setup.outputRows < 1 || setup.outputRows > setup.routes
        || static_cast<std::int64_t> (setup.bins) != static_cast<std::int64_t> (setup.grainSize) + 1
        || setup.routeOutputRows.size() != routes || setup.routeInputs.size() != routes)
        return false;

    const auto inside = [] (int value, int count) { return value >= 0 && value < count; };

    return std::all_of (setup.routeInputs.begin(), setup.routeInputs.end(),
                        [&] (int input) { return inside (input, setup.inputRows); })
        && std::all_of (setup.routeOutputRows.begin(), setup.routeOutputRows.end(),
                        [&] (int row) { return inside (row, setup.outputRows); });
}

GrainRowTable makeGrainRowTable (const GrainDeviceSetup& setup)
{
    GrainRowTable table;
    const auto rows = static_cast<std::size_t> (setup.outputRows);
    // Counting sort. Rows {1, 0, 1} for three routes and two output rows first give the counts {0,
    // 1, 2}, then by running sum the starts {0, 1, 3}.
    table.starts.assign (rows + 1, 0);

    for (const int row : setup.routeOutputRows)
        ++table.starts[static_cast<std::size_t> (row) + 1];

    for (std::size_t o = 0; o < rows; ++o)
        table.starts[o + 1] += table.starts[o];

    table.routes.assign (setup.routeOutputRows.size(), 0);
    std::vector<std::uint32_t> next (table.starts.begin(), table.starts.end() - 1);

    // Each row has its own write cursor, and routes are visited in ascending order, which keeps
    // them ascending within a row. The example above ends as {1, 0, 2}: row 0 has route 1, row 1
    // has routes 0 and 2.
    for (std::size_t route = 0; route < setup.routeOutputRows.size(); ++route)
        table.routes[next[static_cast<std::size_t> (setup.routeOutputRows[route])]++] = static_cast<std::uint32_t> (route);

    return table;
}

const std::vector<float>* grainRouteImpulseResponse (const GrainDeviceSetup& setup, int route)
{
    return route >= 0 && static_cast<std::size_t> (route) < setup.impulseResponses.size()
             ? setup.impulseResponses[static_cast<std::size_t> (route)]
             : nullptr;
}
} // namespace RezovErizo::Gpu
