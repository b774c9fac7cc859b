/*
 * Finds clusters of flagged cells by flood fill: a row-by-row scan looks for an unvisited flagged
 * cell, and a stack then spreads from it to the neighbours sharing an edge. Each cell's totals,
 * box and label are updated as it is popped, and the cluster is stored once the stack runs empty.
 * Clusters, boxes and labels therefore share one numbering, with label L belonging to entry L - 1.
 */
#include "wizard/dsp/cell_clusters.h"

#include <algorithm>

namespace RezovErizo::Wizard
{

void labelCellClusters (std::vector<CellCluster>& clusters,
                        const std::vector<std::uint8_t>& flags,
                        const std::vector<double>& values,
                        int rows,
                        int columns,
                        std::vector<CellClusterBox>* boxes,
                        const std::vector<double>* weights,
                        std::vector<std::int32_t>* labels)
{
    clusters.clear();
    if (boxes != nullptr)
        boxes->clear();

    const bool shaped = rows >= 1 && columns >= 1;
    const std::size_t cells = shaped ? static_cast<std::size_t> (rows) * static_cast<std::size_t> (columns) : 0;
    // Sized before the grids are checked, so a caller gets a full grid of zeros even when flags or
    // values are too short.
    if (labels != nullptr)
        labels->assign (cells, 0);
    if (! shaped || flags.size() < cells || values.size() < cells)
        return;

    // The weights must match the flag grid, not rows * columns; any other size is ignored without
    // a sign and leaves weightSum at 0.
    const bool weighted = weights != nullptr && weights->size() == flags.size();
    std::vector<std::uint8_t> visited (cells, 0);
    std::vector<std::size_t> stack;

    for (std::size_t seed = 0; seed < cells; ++seed)
    {
        if (flags[seed] == 0 || visited[seed] != 0)
            continue;

        const auto ordinal = static_cast<std::int32_t> (clusters.size()) + 1;
        // With 5 columns, index 13 is row 2, column 3.
        const auto seedRow = static_cast<std::int32_t> (seed / static_cast<std::size_t> (columns));
        const auto seedColumn = static_cast<std::int32_t> (seed % static_cast<std::size_t> (columns));
        CellCluster cluster;
        CellClusterBox box { seedRow, seedRow, seedColumn, seedColumn, 0.0 };

        visited[seed] = 1;
        stack.push_back (seed);
        while (! stack.empty())
        {
            const std::size_t cell = stack.back();
            stack.pop_back();
            const auto row = static_cast<std::int32_t> (cell / static_cast<std::size_t> (columns));
            const auto column = static_cast<std::int32_t> (cell % static_cast<std::size_t> (columns));

            if (labels != nullptr)
                (*labels)[cell] = ordinal;
            box.firstRow = std::min (box.firstRow, row);
            box.lastRow = std::max (box.lastRow, row);
            box.firstColumn = std::min (box.firstColumn, column);
            box.lastColumn = std::max (box.lastColumn, column);
            if (weighted)
                box.weightSum += (*weights)[cell];
            ++cluster.count;
            cluster.sum += values[cell];

            const auto visit = [&] (std::size_t next)
            {
                if (flags[next] != 0 && visited[next] == 0)
                {
                    // Marked when pushed, not when popped; otherwise a cell reached from two
                    // neighbours would be stacked and summed twice.
                    visited[next] = 1;
                    stack.push_back (next);
                }
            };
            // Neighbour order fixes the pop order and with it the rounding of the sums.
            if (row > 0)
                visit (cell - static_cast<std::size_t> (columns));
            if (row + 1 < rows)
                visit (cell + static_cast<std::size_t> (columns));
            // The column checks stop the fill from wrapping: the index before a row's first cell
            // is the last cell of the row above.
            if (column > 0)
                visit (cell - 1);
            if (column + 1 < columns)
                visit (cell + 1);
        }

        clusters.push_back (cluster);
        if (boxes != nullptr)
            boxes->push_back (box);
    }
}

} // namespace RezovErizo::Wizard
