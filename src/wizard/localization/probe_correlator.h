#pragma once

#include "wizard/dsp/fft.h"

#include <vector>

namespace RezovErizo::Wizard
{
/** The matched filters of a run's probe codes: the conjugate spectrum of the shared
    cyclic code, or one per slot for Zadoff-Chu codes, with the scratch space of the
    per-pass correlation sized once, so that a pass allocates nothing.

    Threads: prepared by the run's start before the analysis thread runs; afterwards used
    by the analysis thread only. Not locked. */
class ProbeCorrelator
{
public:
    /** One code shared by all slots, slotStride samples apart. Needs slotStride >= 1,
        slotCount >= 1 and a code of 2^order samples; otherwise not ready, and the
        previous filters and buffers stay. */
    void prepareSingleCode (const std::vector<float>& code, int order, int slotStride, int slotCount);
    /** One code per slot: exactly slotCount codes of 2^order samples each. */
    void prepareMultiCode (const std::vector<std::vector<float>>& codes, int order, int slotCount);

    bool isReady() const { return ready; }
    bool isMultiCode() const { return multiCode; }
    int getSize() const { return size; }
    int getOrder() const { return order; }
    int getSlotStride() const { return slotStride; }
    int getSlotCount() const { return slotCount; }

    /** Samples the analysis adds to each slot's segment start; 0 after a prepare. */
    int extraOffset = 0;

    /** conj(FFT(code)): the cyclic code's, or slot k's (multi-code). */
    const ComplexBuffer& codeSpectrum (int slot = 0) const { return multiCode ? slotCodeSpectra[static_cast<std::size_t> (slot)] : sharedSpectrum; }

    // Scratch of the per-pass correlation, sized by prepare: the window's spectrum, the
    // product and (multi-code only) a second product; two real work buffers.
    ComplexBuffer windowSpectrum, product, slotProduct;
    std::vector<float> envelope, work;

private:
    static bool validOrder (int order) { return order >= 1 && order < 31; }
    static void conjugateSpectrum (const std::vector<float>& code, ComplexBuffer& spectrum);
    void sizeScratch (bool withSlotProduct);

    int size = 0;        // N = 2^order, the probe period
    int order = 0;
    int slotStride = 0;  // cyclic: samples per slot; 0 for multi-code
    int slotCount = 0;   // K
    bool ready = false;  // set only by a successful prepare
    bool multiCode = false;
    ComplexBuffer sharedSpectrum;               // cyclic: conj(FFT(code))
    std::vector<ComplexBuffer> slotCodeSpectra; // multi-code: conj(FFT(code k))
};
} // namespace RezovErizo::Wizard
