#pragma once

#include "wizard/dsp/multi_take_processor.h"

#include <vector>

namespace RezovErizo::Wizard
{

// Reads the input along a piecewise line: output sample k comes from input position
// (k - a.outputOffset) * slope + a.captureFrame of the last anchor a at or before k
// (anchors ascending, the first at offset 0), interpolated by a 64-tap sinc under a
// Kaiser window (beta 12, half-width 32). Outside the input reads as zero; the weights
// are not renormalised, so slope 1 from an integer position copies the input. Empty
// when outputCount < 1 or there is no anchor. Reentrant.
std::vector<float> resampleAlongAnchors (const float* input, int inputCount, const std::vector<CaptureAnchor>& anchors,
                                         int outputCount, double slope);

} // namespace RezovErizo::Wizard
