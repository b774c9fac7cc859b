/*
 * Prepares the frequency-domain filters and work buffers used to correlate a recorded window with
 * probe codes. Both prepare methods drop the ready flag, check their input, store the filters
 * through conjugateSpectrum, size the scratch and raise the flag last. A successful prepare of one
 * kind clears the filters of the other, so it replaces the whole setup.
 */
#include "wizard/localization/probe_correlator.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
void ProbeCorrelator::conjugateSpectrum (const std::vector<float>& code, ComplexBuffer& spectrum)
{
    spectrum.resize (code.size());
    std::transform (code.begin(), code.end(), spectrum.begin(), [] (float sample) { return std::complex<double> (sample, 0.0); });
    fftInPlace (spectrum, false);
    // Multiplying a window's spectrum by a conjugated code spectrum gives their circular
    // correlation after the inverse transform.
    for (auto& bin : spectrum)
        bin = std::conj (bin);
}

void ProbeCorrelator::sizeScratch (bool withSlotProduct)
{
    const auto n = static_cast<std::size_t> (size);
    windowSpectrum.assign (n, {});
    product.assign (n, {});
    // Emptied for a single code, which has no second product.
    slotProduct.assign (withSlotProduct ? n : 0, {});
    envelope.assign (n, 0.0f);
    work.assign (n, 0.0f);
}

void ProbeCorrelator::prepareSingleCode (const std::vector<float>& code, int newOrder, int newSlotStride, int newSlotCount)
{
    ready = false;
    // validOrder must come before the shift, which is undefined for a negative or too large order.
    // Order 12 demands exactly 4096 samples.
    if (newSlotStride < 1 || newSlotCount < 1 || ! validOrder (newOrder) || code.size() != (std::size_t { 1 } << newOrder))
        return;

    size = 1 << newOrder;
    order = newOrder;
    slotStride = newSlotStride;
    slotCount = newSlotCount;
    multiCode = false;
    extraOffset = 0;
    conjugateSpectrum (code, sharedSpectrum);
    slotCodeSpectra.clear();
    sizeScratch (false);
    ready = true;
}

void ProbeCorrelator::prepareMultiCode (const std::vector<std::vector<float>>& codes, int newOrder, int newSlotCount)
{
    ready = false;
    if (newSlotCount < 1 || ! validOrder (newOrder) || codes.size() != static_cast<std::size_t> (newSlotCount))
        return;
    const auto n = std::size_t { 1 } << newOrder;
    if (! std::all_of (codes.begin(), codes.end(), [n] (const auto& code) { return code.size() == n; }))
        return;

    size = static_cast<int> (n);
    order = newOrder;
    slotStride = 0;
    slotCount = newSlotCount;
    multiCode = true;
    extraOffset = 0;
    // Existing spectra are reused by index; codeSpectrum (k) relies on this order matching the
    // slots.
    slotCodeSpectra.resize (codes.size());
    for (std::size_t k = 0; k < codes.size(); ++k)
        conjugateSpectrum (codes[k], slotCodeSpectra[k]);
    sharedSpectrum.clear();
    sizeScratch (true);
    ready = true;
}
} // namespace RezovErizo::Wizard
