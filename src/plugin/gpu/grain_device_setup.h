#pragma once

#include <cstdint>
#include <vector>

namespace RezovErizo::Gpu
{
/** What the grain pipeline hands a device when it prepares: the geometry of a grain and,
    per convolution route (in convolution route order), its impulse response, the
    convolution input it reads and the GPU output row it adds into. */
struct GrainDeviceSetup
{
    int inputRows = 0;      // convolution inputs R
    int routes = 0;         // convolution routes C
    int grainSize = 0;      // G samples
    int bins = 0;           // G + 1
    int partitions = 0;     // P partitions of G samples
    std::vector<const std::vector<float>*> impulseResponses; // per route; null (or missing) for none
    std::vector<int> routeInputs;                           // per route: 0 ... R - 1
    int outputRows = 0;     // GPU output rows O
    std::vector<int> routeOutputRows;                       // per route: 0 ... O - 1
};

/** The output rows as lists of routes: the routes of row o are
    routes[starts[o]] ... routes[starts[o + 1] - 1], in ascending route order, so that a
    row's sum is the same however the work is spread. */
struct GrainRowTable
{
    std::vector<std::uint32_t> starts; // O + 1 entries
    std::vector<std::uint32_t> routes; // C entries
};

/** True when a device can run the setup: R, C, G and P at least 1, bins G + 1, O between
    1 and C, C route inputs inside [0, R) and C output rows inside [0, O). A grain reads
    and writes device memory at those indices, so nothing outside them may reach it. */
bool isUsableGrainSetup (const GrainDeviceSetup& setup);

/** The row table of a usable setup. */
GrainRowTable makeGrainRowTable (const GrainDeviceSetup& setup);

/** The impulse response of a route, or null. */
const std::vector<float>* grainRouteImpulseResponse (const GrainDeviceSetup& setup, int route);
} // namespace RezovErizo::Gpu
