/*
 * Derives the editor's default and smallest sizes from the zoom and fits sizes to the limits,
 * without any state. The size functions use the zoom as given; only clampZoom limits it.
 */
#include "plugin/ui/editor_sizing.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::EditorSizing
{
Size zoomMinimum (float zoom)
{
    const float m = std::min (zoom, 1.0f);
    return { static_cast<int> (std::ceil (static_cast<float> (baseMinimumWidth) * m)),
             static_cast<int> (std::ceil (static_cast<float> (baseMinimumHeight) * m)) };
}

Size currentMinimum (float zoom, bool meterFullscreen)
{
    return meterFullscreen ? fullscreenMinimum : zoomMinimum (zoom);
}

Size defaultLogicalSize (float zoom)
{
    const auto minimum = zoomMinimum (zoom);
    const int w = static_cast<int> (std::nearbyint (zoom * static_cast<float> (baseWidth)));
    const int h = static_cast<int> (std::nearbyint (zoom * static_cast<float> (baseHeight)));
    // At zoom 1 the base size 1024 x 600 lies below the minimum height, so the result is 1024 x
    // 720.
    return { fitWidth (w, minimum), fitHeight (h, minimum) };
}

int fitWidth (int width, const Size& minimum)
{
    // The minimum is tested first and so wins even over a smaller maximum, a case std::clamp does
    // not allow.
    return width < minimum.width ? minimum.width : std::min (width, maximumWidth);
}

int fitHeight (int height, const Size& minimum)
{
    return height < minimum.height ? minimum.height : std::min (height, maximumHeight);
}

float clampZoom (float zoom)
{
    // A NaN gives the smallest zoom rather than passing through the comparisons.
    if (std::isnan (zoom))
        return minZoom;
    return std::clamp (zoom, minZoom, maxZoom);
}

double effectiveScale (double scale)
{
    return scale > 0.0 ? scale : 1.0;
}
} // namespace RezovErizo::EditorSizing
