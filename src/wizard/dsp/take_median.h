#pragma once

#include "wizard/dsp/dsp_cancel_token.h"
#include "wizard/dsp/fft.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{

// Short-time spectra of x[0 .. count): frames of `frameLength` (a power of two)
// samples every `hop`, each weighted by `window` (frameLength values) and stored as its
// bins 0 .. frameLength/2, frame after frame. No frame when count < frameLength.
void stftFrames (ComplexBuffer& spectra, const double* x, int count, int frameLength, int hop,
                 const std::vector<double>& window, int& frameCount);

// Weighted overlap-add of the first frameCount frames of such spectra into `length`
// samples. Each sample is divided by its summed squared window, but never by less than
// the steady-state sum, so the sparsely covered ends are not amplified; samples no frame
// covers are 0.
void overlapAddInverse (std::vector<double>& out, const ComplexBuffer& spectra, int frameCount, int frameLength,
                        int hop, const std::vector<double>& window, int length);

// The geometric median of the points (Weiszfeld's iteration, corrected for an estimate
// on a data point): 0 for none, the point for one, the mean for two. With `magnitude`
// the result is rescaled to the median magnitude of the points. Allocates nothing for
// up to six points.
std::complex<double> complexGeometricMedian (const std::complex<double>* values, int count, bool magnitude);

// Per bin b < binCount, the geometric median of takes[t][b] over the takes whose mask
// is absent (null list or null entry) or non-zero at b; a lone value is taken as it is,
// no value gives 0. False when the token fired before every bin was written (checked
// once per bin).
bool medianSpectrumAcrossTakes (const std::vector<const std::complex<double>*>& takes,
                                const std::vector<const std::uint8_t*>* masks, int binCount, bool magnitude,
                                const DspCancelToken& token, std::complex<double>* out);

// Combines takes of one channel, robustly against a disturbance in any one of them: the
// per-bin geometric median of their Hann-windowed short-time spectra (frames of about
// 10.7 ms, half overlapping), resynthesised by overlap-add to the first take's length.
// Takes too short for three frames are combined sample by sample (each sample over the
// takes that have it). One take is copied. `completed` (when given) is set only when
// the spectral median ran to the end; a fired token empties the output.
void combineTakesByMedian (std::vector<double>& out, const std::vector<std::vector<double>>& takes, int rate,
                           bool complexMedianOnly, const DspCancelToken& token, bool* completed = nullptr);

// The frame length of the short-time spectra at a rate: the power of two nearest to
// rate * 512 / 48000.
int medianFrameLength (int rate);

// The periodic Hann window of n samples.
std::vector<double> periodicHann (int n);

} // namespace RezovErizo::Wizard
