/*
 * Turns views over borrowed memory into structures that own their floats, the two-stage overload
 * calling the single-stage one for each stage.
 */
#include "plugin/engine/partition_spectra.h"

namespace fftconvolver
{
PartitionSpectra copySpectra (const PartitionSpectraView& view)
{
    PartitionSpectra spectra;
    spectra.blockSize = view.blockSize;
    spectra.segmentCount = view.segmentCount;
    spectra.complexSize = view.complexSize;
    const auto count = view.segmentCount * view.complexSize;
    // With a zero count or a null plane the dimensions are still copied but both vectors stay
    // empty, so byteCount gives 0.
    if (count > 0 && view.re != nullptr && view.im != nullptr)
    {
        spectra.re.assign (view.re, view.re + count);
        spectra.im.assign (view.im, view.im + count);
    }
    return spectra;
}

TwoStageSpectra copySpectra (const TwoStageSpectraView& view)
{
    TwoStageSpectra spectra;
    spectra.headBlockSize = view.headBlockSize;
    spectra.tailBlockSize = view.tailBlockSize;
    spectra.head = copySpectra (view.head);
    spectra.tail0 = copySpectra (view.tail0);
    spectra.tail = copySpectra (view.tail);
    return spectra;
}
} // namespace fftconvolver
