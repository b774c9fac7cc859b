#pragma once

#include "wizard/dsp/dsp_cancel_token.h"

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{

// Power spectrogram of `signal` with a periodic Hann window of h points (h a power of two
// of at least 2), hop g: `out` becomes a frame-major frames x (e - f + 1) grid of floats
// whose cell (t, k) is |X_t[f + k]|^2 of frame t (samples t*g .. t*g + h - 1), unscaled.
// Two frames share one complex FFT (the even frame in the real part, the odd one in the
// imaginary part) and are separated by conjugate symmetry. The token is read before each
// pair of frames; once it has fired the remaining cells stay 0 and the caller is expected
// to look at the token.
//
// Returns false, with `out` all zero, when the window, hop or bins do not make sense
// (g < 1, 0 <= f <= e <= h / 2 violated) or the signal is too short for `frames` frames.
bool bandPowerSpectrogram (const std::vector<double>& signal, int h, int g, int f, int e, int frames,
                           std::vector<float>& out, const DspCancelToken& token);

// Per-bin noise floor of a frames x bins spectrogram: for every bin, the median and the
// fence q3 + 4 (q3 - q1) of its cells whose mask byte is clear (and, when `limitGrid` and
// `limitPerBin` are given, whose limit-grid value does not exceed the bin's limit), then
// again over the cells at or below that first fence when at least 4 remain. A bin with
// fewer than 4 such cells gets +inf for both. `median` and `fence` are resized to `bins`;
// the token is read before each bin, and the bins after a fired token keep what they held.
void binNoiseFloor (int frames, int bins, const DspCancelToken& token, const std::vector<std::uint8_t>& mask,
                    const std::vector<float>& spectrogram, std::vector<double>& median, std::vector<double>& fence,
                    const std::vector<float>* limitGrid = nullptr, const std::vector<float>* limitPerBin = nullptr);

} // namespace RezovErizo::Wizard
