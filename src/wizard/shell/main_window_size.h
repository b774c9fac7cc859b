#pragma once

#include <optional>

namespace RezovErizo::Wizard
{
/** The user area of the primary display: the screen without panels and docks. */
struct DisplayArea
{
    int width = 0;
    int height = 0;
};

/** The main window's size and limits for a display: always 1100 wide, as high as about
    two thirds of the display allows, and never smaller than the display. */
struct MainWindowSize
{
    static constexpr int width = 1100;
    static constexpr int maximumSide = 32768;

    int height = 0;
    int minimumWidth = 0;
    int minimumHeight = 0;
};

/** The size for the display; no display (std::nullopt): 1000 high, minimum 816 by 728. */
MainWindowSize mainWindowSizeFor (std::optional<DisplayArea> display);
} // namespace RezovErizo::Wizard
