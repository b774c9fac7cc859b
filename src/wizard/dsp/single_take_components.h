#pragma once

#include "wizard/dsp/dsp_cancel_token.h"

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{

// The 8-connected components of a flag grid, as three parallel lists in discovery order.
struct NoiseComponentList
{
    std::vector<std::int64_t> cells;  // cells in the component
    std::vector<std::int64_t> after;  // of those, cells later than their bin's arrival frame
    std::vector<std::int32_t> latest; // the component's latest frame
};

// Groups the flagged (non-zero) cells of a frame-major frames x bins grid (cell (t, k) at
// t * bins + k) into 8-connected components, found by a scan frame by frame and bin by
// bin; `arrival[k]` is the frame at which the sweep reaches bin k. The token is read
// before each frame; a fired token ends the scan with the components found so far.
// Nothing is found when the grid or the arrival list is smaller than the shape says.
NoiseComponentList labelNoiseComponents (const std::vector<std::uint8_t>& flags, const std::vector<std::int32_t>& arrival,
                                         int frames, int bins, const DspCancelToken& token);

// The largest components of each kind, in cells.
struct LargestNoiseComponents
{
    std::int32_t below = 0; // at least half of its cells after their bins' arrival
    std::int32_t above = 0; // the others
    std::int32_t head = 0;  // latest frame strictly before headLimit (frames, fractional)
};

LargestNoiseComponents largestNoiseComponents (const NoiseComponentList& components, double headLimit);

} // namespace RezovErizo::Wizard
