// The main window's size and limits from the primary display's user area.

#include "wizard/shell/main_window_size.h"

#include <gtest/gtest.h>

namespace
{
using RezovErizo::Wizard::DisplayArea;
using RezovErizo::Wizard::mainWindowSizeFor;

struct SizeCase
{
    int displayWidth, displayHeight;
    int height, minimumWidth, minimumHeight;
};

TEST (MainWindowSize, FollowsTheDisplaysUserArea)
{
    const SizeCase cases[] = {
        { 1920, 1080, 802, 816, 728 },  // about two thirds of the height
        { 1440, 800, 728, 816, 728 },   // the lower bound from a 768 display
        { 1280, 700, 660, 816, 660 },   // lower bound from the display itself; limit never above it
        { 1024, 600, 650, 816, 600 },   // a small display: the lower bound is 650
        { 3840, 2000, 1000, 816, 728 }, // never taller than 1000
        { 700, 1080, 802, 700, 728 },   // a narrow display narrows the limit, not the window
        { 1280, 691, 651, 816, 651 },   // just above the floor of 690
        { 1280, 690, 650, 816, 650 },
    };
    for (const auto& c : cases)
    {
        const auto size = mainWindowSizeFor (DisplayArea { c.displayWidth, c.displayHeight });
        SCOPED_TRACE (std::to_string (c.displayWidth) + "x" + std::to_string (c.displayHeight));
        EXPECT_EQ (size.height, c.height);
        EXPECT_EQ (size.minimumWidth, c.minimumWidth);
        EXPECT_EQ (size.minimumHeight, c.minimumHeight);
    }
}

TEST (MainWindowSize, WithoutADisplay)
{
    const auto size = mainWindowSizeFor (std::nullopt);
    EXPECT_EQ (size.height, 1000);
    EXPECT_EQ (size.minimumWidth, 816);
    EXPECT_EQ (size.minimumHeight, 728);
}
} // namespace
