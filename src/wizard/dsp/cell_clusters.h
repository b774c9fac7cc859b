#pragma once

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{

struct CellCluster
{
    int count = 0;    // flagged cells in the cluster
    double sum = 0.0; // sum of their values, in discovery order
};

struct CellClusterBox
{
    std::int32_t firstRow = 0;
    std::int32_t lastRow = 0;
    std::int32_t firstColumn = 0;
    std::int32_t lastColumn = 0;
    double weightSum = 0.0; // 0 unless a weight grid of the flag grid's size is given
};

// 4-connected clusters of the flagged (non-zero) cells of a rows x columns grid
// (cell (r, c) at index r * columns + c), one per cluster in the order their first
// cell appears in a row-by-row scan. Optional outputs: a bounding box per cluster,
// and a label grid (0 = unflagged, otherwise the cluster's 1-based ordinal).
// Every output is emptied first; nothing is found when rows or columns are below 1
// or when the flag or value grid holds fewer than rows * columns cells. Reentrant.
void labelCellClusters (std::vector<CellCluster>& clusters,
                        const std::vector<std::uint8_t>& flags,
                        const std::vector<double>& values,
                        int rows,
                        int columns,
                        std::vector<CellClusterBox>* boxes = nullptr,
                        const std::vector<double>* weights = nullptr,
                        std::vector<std::int32_t>* labels = nullptr);

} // namespace RezovErizo::Wizard
