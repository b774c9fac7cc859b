/*
 * Turns a grid of flagged cells into connected components by flood fill, then reduces them to
 * three sizes. The first step records for each component its cell count, its cells past the
 * sweep's arrival and its last frame. The second step needs just those numbers, so the grid is not
 * read again. Entries at one index of the three lists describe the same component.
 */
#include "wizard/dsp/single_take_components.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace RezovErizo::Wizard
{

NoiseComponentList labelNoiseComponents (const std::vector<std::uint8_t>& flags, const std::vector<std::int32_t>& arrival,
                                         int frames, int bins, const DspCancelToken& token)
{
    NoiseComponentList list;
    if (frames < 1 || bins < 1)
        return list;
    const std::size_t cellCount = static_cast<std::size_t> (frames) * static_cast<std::size_t> (bins);
    if (flags.size() < cellCount || arrival.size() < static_cast<std::size_t> (bins))
        return list;

    auto index = [bins] (int t, int k) { return static_cast<std::size_t> (t) * static_cast<std::size_t> (bins) + static_cast<std::size_t> (k); };
    std::vector<std::uint8_t> visited (cellCount, 0);
    std::vector<std::pair<int, int>> stack; // (bin, frame)
    for (int t0 = 0; t0 < frames; ++t0)
    {
        if (token.cancelled())
            return list;
        for (int k0 = 0; k0 < bins; ++k0)
        {
            const auto seed = index (t0, k0);
            if (flags[seed] == 0 || visited[seed] != 0)
                continue;

            // Cells are marked when pushed, not when popped, so a cell reached from several
            // neighbours enters the stack once and is counted once.
            visited[seed] = 1;
            stack.emplace_back (k0, t0);
            std::int64_t cells = 0, after = 0;
            std::int32_t latest = t0;
            while (! stack.empty())
            {
                const auto [k, t] = stack.back();
                stack.pop_back();
                ++cells;
                // Strictly later: a cell in the arrival frame itself does not count as after.
                if (t > arrival[static_cast<std::size_t> (k)])
                    ++after;
                latest = std::max (latest, t);

                for (int dt = -1; dt <= 1; ++dt)
                    for (int dk = -1; dk <= 1; ++dk)
                    {
                        const int tn = t + dt, kn = k + dk;
                        if ((dt == 0 && dk == 0) || tn < 0 || tn >= frames || kn < 0 || kn >= bins)
                            continue;
                        const auto cell = index (tn, kn);
                        if (flags[cell] != 0 && visited[cell] == 0)
                        {
                            visited[cell] = 1;
                            stack.emplace_back (kn, tn);
                        }
                    }
            }
            list.cells.push_back (cells);
            list.after.push_back (after);
            list.latest.push_back (latest);
        }
    }
    return list;
}

LargestNoiseComponents largestNoiseComponents (const NoiseComponentList& components, double headLimit)
{
    LargestNoiseComponents largest;
    for (std::size_t i = 0; i < components.cells.size(); ++i)
    {
        const auto cells = static_cast<std::int32_t> (std::min<std::int64_t> (components.cells[i], std::numeric_limits<std::int32_t>::max()));
        // A tie goes to below: 4 cells with 2 after give 4 >= 4, while 5 cells with 2 after fail 4
        // >= 5 and count as above.
        if (2 * components.after[i] >= components.cells[i])
            largest.below = std::max (largest.below, cells);
        else
            largest.above = std::max (largest.above, cells);
        // Tested apart from the split above, so one component can set head as well as below or
        // above.
        if (headLimit > components.latest[i])
            largest.head = std::max (largest.head, cells);
    }
    return largest;
}

} // namespace RezovErizo::Wizard
