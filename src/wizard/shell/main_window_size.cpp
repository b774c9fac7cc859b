#include "wizard/shell/main_window_size.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
MainWindowSize mainWindowSizeFor (std::optional<DisplayArea> display)
{
    constexpr int preferredMinimumWidth = 816;
    constexpr int preferredMinimumHeight = 728;
    constexpr int tallest = 1000;

    if (! display.has_value())
        return { tallest, preferredMinimumWidth, preferredMinimumHeight };

    const int w = display->width;
    const int h = display->height;

    // Lower bound: the display's height up to 768, at least 690, less room for the title bar.
    int lower = std::min (h, 768);
    if (lower < 691)
        lower = 690;
    lower -= 40;

    const int wanted = static_cast<int> (h * 0.65) + 100;
    const int height = wanted < lower ? lower : std::min (wanted, tallest);
    return { height, std::min (w, preferredMinimumWidth), std::min ({ h, height, preferredMinimumHeight }) };
}
} // namespace RezovErizo::Wizard
