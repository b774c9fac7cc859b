#pragma once

namespace RezovErizo
{
/** The editor's size rules: the page's default logical size per UI zoom, the minimum
    (scaled by the zoom up to 1, or fixed while the meters are fullscreen), the maximum,
    and fitting a size to them. Pure functions; any thread. */
namespace EditorSizing
{
struct Size
{
    int width = 0;
    int height = 0;
    bool operator== (const Size&) const = default;
};

inline constexpr int baseWidth = 1024;
inline constexpr int baseHeight = 600;
inline constexpr int baseMinimumWidth = 1024;
inline constexpr int baseMinimumHeight = 720;
inline constexpr Size fullscreenMinimum { 512, 360 };
inline constexpr int maximumWidth = 2160;
inline constexpr int maximumHeight = 1200;
inline constexpr float minZoom = 0.5f;
inline constexpr float maxZoom = 2.0f;
/** Page pixels by which the page's viewport may differ from the logical size. */
inline constexpr double viewportTolerance = 2.0;

/** ceil (1024 x m) x ceil (720 x m) with m = min (zoom, 1). */
Size zoomMinimum (float zoom);
/** The fullscreen meters' minimum while they are on, else zoomMinimum. */
Size currentMinimum (float zoom, bool meterFullscreen);
/** zoom x 1024 by zoom x 600, rounded to the nearest (ties to even), each raised to the
    zoom minimum or limited to the maximum. */
Size defaultLogicalSize (float zoom);
/** Below the minimum: the minimum; otherwise at most the maximum. */
int fitWidth (int width, const Size& minimum);
int fitHeight (int height, const Size& minimum);
/** The zoom range 0.5 ... 2.0. */
float clampZoom (float zoom);
/** A viewport scale of 0 or less counts as 1. */
double effectiveScale (double scale);
} // namespace EditorSizing
} // namespace RezovErizo
