// Connected-cell labelling against scipy.ndimage.label, find_objects and sum_labels,
// and the grids it must refuse.

#include "dsp_fixture_files.h"

#include "wizard/dsp/cell_clusters.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
using namespace RezovErizo;
namespace Fixtures = Testing::DspFixtures;

struct ReferenceGrid
{
    int rows = 0, columns = 0;
    std::vector<std::uint8_t> flags;
    std::vector<double> values, weights;
    std::vector<std::int32_t> labels;
    // Entry k here and entry k of boxes describe the same cluster, since the constructor reads
    // both from one record.
    std::vector<Wizard::CellCluster> clusters;
    std::vector<Wizard::CellClusterBox> boxes;

    // Reads whitespace-separated text in a fixed order: the size, then the flags, values, weights
    // and labels as whole grids, then the cluster count and one record per cluster. A fixture file
    // must keep this order.
    explicit ReferenceGrid (const std::string& name)
    {
        std::ifstream in (Fixtures::path ("clusters_" + name + ".txt"));
        in >> rows >> columns;
        // If the file cannot be opened, both sizes stay 0, so the grids are empty and the loops
        // below do nothing.
        const auto cells = static_cast<std::size_t> (rows * columns);
        flags.resize (cells);
        values.resize (cells);
        weights.resize (cells);
        labels.resize (cells);
        for (auto& f : flags)
        {
            // Read through an int because the stream would take a std::uint8_t as a character,
            // turning the text 1 into 49.
            int v = 0;
            in >> v;
            f = static_cast<std::uint8_t> (v);
        }
        for (auto& v : values)
            in >> v;
        for (auto& w : weights)
            in >> w;
        for (auto& l : labels)
            in >> l;
        std::size_t count = 0;
        in >> count;
        clusters.resize (count);
        boxes.resize (count);
        for (std::size_t k = 0; k < count; ++k)
            in >> clusters[k].count >> clusters[k].sum >> boxes[k].weightSum >> boxes[k].firstRow >> boxes[k].lastRow
                >> boxes[k].firstColumn >> boxes[k].lastColumn;
        // A failed read leaves the stream failed, so one check at the end covers them all. The -1
        // is what the test's ASSERT_GE on rows catches.
        if (! in)
            rows = -1;
    }
};

// The parameter is the grid name that ReferenceGrid builds into its file name.
class CellClustersAgainstScipy : public ::testing::TestWithParam<const char*>
{
};

TEST_P (CellClustersAgainstScipy, SameLabelsBoxesAndSums)
{
    const ReferenceGrid grid (GetParam());
    ASSERT_GE (grid.rows, 1) << "fixture missing or unreadable";

    std::vector<Wizard::CellCluster> clusters;
    std::vector<Wizard::CellClusterBox> boxes;
    std::vector<std::int32_t> labels;
    Wizard::labelCellClusters (clusters, grid.flags, grid.values, grid.rows, grid.columns, &boxes, &grid.weights, &labels);

    // Labels are compared number by number, so clusters must also be numbered in the reference's
    // order, not merely split the same way.
    EXPECT_EQ (labels, grid.labels);
    // The sizes are asserted first because the loop indexes both lists with the same k.
    ASSERT_EQ (clusters.size(), grid.clusters.size());
    ASSERT_EQ (boxes.size(), grid.boxes.size());
    for (std::size_t k = 0; k < clusters.size(); ++k)
    {
        SCOPED_TRACE (k);
        EXPECT_EQ (clusters[k].count, grid.clusters[k].count);
        // Sums get a small tolerance, as adding in another order can round differently; counts and
        // box edges are integers and must match exactly.
        EXPECT_NEAR (clusters[k].sum, grid.clusters[k].sum, 1e-12);
        EXPECT_EQ (boxes[k].firstRow, grid.boxes[k].firstRow);
        EXPECT_EQ (boxes[k].lastRow, grid.boxes[k].lastRow);
        EXPECT_EQ (boxes[k].firstColumn, grid.boxes[k].firstColumn);
        EXPECT_EQ (boxes[k].lastColumn, grid.boxes[k].lastColumn);
        EXPECT_NEAR (boxes[k].weightSum, grid.boxes[k].weightSum, 1e-12);
    }
}

// Random grids of several densities, a checkerboard (diagonals never join) and full grids.
INSTANTIATE_TEST_SUITE_P (Grids, CellClustersAgainstScipy,
                          ::testing::Values ("single_cell", "one_row", "one_column", "empty", "sparse", "half", "dense",
                                             "percolating", "checkerboard", "all_flagged"),
                          [] (const auto& info) { return std::string (info.param); });

TEST (CellClustersInputs, AWeightGridOfAnotherSizeIsIgnored)
{
    const std::vector<std::uint8_t> flags { 1, 1, 0, 1 };
    const std::vector<double> values { 1.0, 2.0, 3.0, 4.0 };
    // Three weights for a grid of four cells.
    const std::vector<double> shortWeights { 5.0, 5.0, 5.0 };
    std::vector<Wizard::CellCluster> clusters;
    std::vector<Wizard::CellClusterBox> boxes;
    Wizard::labelCellClusters (clusters, flags, values, 2, 2, &boxes, &shortWeights);
    ASSERT_EQ (clusters.size(), 1u);
    EXPECT_EQ (clusters[0].count, 3);
    // The three flagged cells touch along their sides and form one cluster: 1.0 + 2.0 + 4.0 = 7.0,
    // without the 3.0 of the unflagged cell.
    EXPECT_EQ (clusters[0].sum, 7.0);
    ASSERT_EQ (boxes.size(), 1u);
    // The box is still delivered; only its weight sum stays at zero.
    EXPECT_EQ (boxes[0].weightSum, 0.0);
}

TEST (CellClustersInputs, GridsThatDoNotFitFindNothingAndEmptyTheOutputs)
{
    const std::vector<std::uint8_t> flags (6, 1);
    const std::vector<double> values (6, 1.0);
    struct Case
    {
        const char* name;
        int rows, columns;
        std::size_t valueCount;
    };
    // The six flags would fit a 2 by 3 grid. A 3 by 3 grid needs nine flags, though nine values
    // are supplied, and the last case has enough flags but one value too few.
    const Case cases[] = {
        { "no rows", 0, 3, 6 },
        { "negative columns", 2, -3, 6 },
        { "more cells than flags", 3, 3, 9 },
        { "fewer values than cells", 2, 3, 5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The outputs start with old content, so a refusal that returned without clearing them
        // would be noticed.
        std::vector<Wizard::CellCluster> clusters (2);
        std::vector<Wizard::CellClusterBox> boxes (2);
        std::vector<std::int32_t> labels (4, 7);
        const std::vector<double> v (c.valueCount, 1.0);
        Wizard::labelCellClusters (clusters, flags, v, c.rows, c.columns, &boxes, nullptr, &labels);
        EXPECT_TRUE (clusters.empty());
        EXPECT_TRUE (boxes.empty());
        // The length of labels after a refusal is left open: an empty vector passes, and so does
        // one of zeros, but a leftover 7 does not.
        for (const auto l : labels)
            EXPECT_EQ (l, 0);
    }
}

} // namespace
