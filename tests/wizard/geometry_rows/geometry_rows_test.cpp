// The nearfield rows' own rules: the geometry test sweep's ids and parked channel.

#include "wizard/geometry_rows/geometry_rows.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
TEST (GeometryRows, TestSweepIdsOnlyGrowAndAnEndedSweepLeavesNoIdOrParkedChannel)
{
    Wizard::GeometryRows rows;
    EXPECT_FALSE (rows.testSweepActive());
    EXPECT_EQ (rows.currentTestId(), 0);

    EXPECT_EQ (rows.startTestSweep (3), 1);
    EXPECT_TRUE (rows.testSweepActive());
    EXPECT_EQ (rows.testParkedChannel(), 3);

    rows.endTestSweep();
    EXPECT_FALSE (rows.testSweepActive());
    EXPECT_EQ (rows.currentTestId(), 0);
    EXPECT_EQ (rows.testParkedChannel(), -1);

    EXPECT_EQ (rows.startTestSweep (0), 2); // an ended sweep's id is not handed out again
}
} // namespace
} // namespace RezovErizo::Testing
