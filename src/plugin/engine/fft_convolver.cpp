#include "plugin/engine/fft_convolver.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace fftconvolver
{
namespace
{
    std::atomic<std::uint64_t> irTransforms { 0 }; // see impulseResponseTransformCount
}

std::uint64_t FFTConvolver::impulseResponseTransformCount() noexcept
{
    return irTransforms.load (std::memory_order_relaxed);
}

FFTConvolver::FFTConvolver()
    : kernels (&selectSpectrumKernels())
{
}

FFTConvolver::~FFTConvolver()
{
    release();
}

std::size_t FFTConvolver::nextPowerOfTwo (std::size_t value) noexcept
{
    std::size_t power = 1;
    while (power < value)
        power <<= 1;
    return power;
}

std::size_t FFTConvolver::segmentCountFor (std::size_t partition, std::size_t irLength) noexcept
{
    // Whole-number division: a single-precision quotient loses the last partition once
    // irLength no longer fits a float's mantissa.
    if (partition == 0)
        return 0;
    return irLength / partition + (irLength % partition != 0 ? 1 : 0);
}

bool FFTConvolver::prepareProcessing (std::size_t partitionSize, std::size_t partitions)
{
    blockSize = partitionSize;
    segmentSize = 2 * partitionSize;
    segmentCount = partitions;
    complexSize = partitionSize + 1;

    if (! fft.init (segmentSize))
        return false;
    fftBuffer.resize (segmentSize);
    inputSegments.reserve (segmentCount);
    for (std::size_t i = 0; i < segmentCount; ++i)
        inputSegments.push_back (std::make_unique<SplitSpectrum> (complexSize));
    irRe.reserve (segmentCount);
    irIm.reserve (segmentCount);
    return true;
}

void FFTConvolver::finishInit()
{
    preMultiplied = std::make_unique<SplitSpectrum> (complexSize);
    conv = std::make_unique<SplitSpectrum> (complexSize);
    overlap.resize (blockSize);
    inputBuffer.resize (segmentSize);
    current = 0;
    inputFill = 0;
}

bool FFTConvolver::init (std::size_t requestedBlockSize, const float* ir, std::size_t irLength)
{
    kernels = &selectSpectrumKernels();
    release();
    if (requestedBlockSize == 0 || requestedBlockSize > kMaxBlockSize)
        return false;
    if (irLength == 0)
        return true;
    if (ir == nullptr)
        return false;

    const auto partition = nextPowerOfTwo (requestedBlockSize);
    try
    {
        if (! prepareProcessing (partition, segmentCountFor (partition, irLength)))
        {
            release();
            return false;
        }
        for (std::size_t i = 0; i < segmentCount; ++i)
        {
            const auto start = i * blockSize;
            const auto count = std::min (irLength - start, blockSize);
            fftBuffer.clear();
            std::memcpy (fftBuffer.data(), ir + start, sizeof (float) * count);
            auto segment = std::make_unique<SplitSpectrum> (complexSize);
            fft.forward (fftBuffer.data(), segment->re.data(), segment->im.data());
            irRe.push_back (segment->re.data());
            irIm.push_back (segment->im.data());
            irSegments.push_back (std::move (segment));
        }
        irTransforms.fetch_add (segmentCount, std::memory_order_relaxed);
        fftBuffer.clear();
        finishInit();
    }
    catch (...)
    {
        release();
        throw;
    }
    return true;
}

bool FFTConvolver::initFromSpectra (const PartitionSpectra& spectra)
{
    kernels = &selectSpectrumKernels();
    release();
    const auto values = spectra.segmentCount * spectra.complexSize;
    if (spectra.complexSize != 0 && values / spectra.complexSize != spectra.segmentCount)
        return false;
    if (spectra.re.size() != values || spectra.im.size() != values)
        return false;
    if (spectra.segmentCount == 0)
        return true;
    if (spectra.complexSize == 0 || spectra.blockSize == 0)
        return false;
    // Processing transforms B + 1 bins of length-2B blocks: other shapes would be read out
    // of bounds.
    if (spectra.blockSize > kMaxBlockSize || nextPowerOfTwo (spectra.blockSize) != spectra.blockSize
        || spectra.complexSize != spectra.blockSize + 1)
        return false;

    try
    {
        if (! prepareProcessing (spectra.blockSize, spectra.segmentCount))
        {
            release();
            return false;
        }
        for (std::size_t i = 0; i < segmentCount; ++i)
        {
            auto segment = std::make_unique<SplitSpectrum> (complexSize);
            std::memcpy (segment->re.data(), spectra.re.data() + i * complexSize, sizeof (float) * complexSize);
            std::memcpy (segment->im.data(), spectra.im.data() + i * complexSize, sizeof (float) * complexSize);
            irRe.push_back (segment->re.data());
            irIm.push_back (segment->im.data());
            irSegments.push_back (std::move (segment));
        }
        finishInit();
    }
    catch (...)
    {
        release();
        throw;
    }
    return true;
}

bool FFTConvolver::initFromSpectraView (const PartitionSpectraView& view)
{
    kernels = &selectSpectrumKernels();
    release();
    if (view.segmentCount == 0)
        return true;
    if (view.re == nullptr || view.im == nullptr)
        return false;
    if (view.blockSize == 0 || view.blockSize > kMaxBlockSize || nextPowerOfTwo (view.blockSize) != view.blockSize)
        return false;
    if (view.complexSize != view.blockSize + 1)
        return false;

    try
    {
        if (! prepareProcessing (view.blockSize, view.segmentCount))
        {
            release();
            return false;
        }
        for (std::size_t i = 0; i < segmentCount; ++i)
        {
            irRe.push_back (view.re + i * complexSize);
            irIm.push_back (view.im + i * complexSize);
        }
        finishInit();
    }
    catch (...)
    {
        release();
        throw;
    }
    return true;
}

bool FFTConvolver::computePartitionSpectra (std::size_t requestedBlockSize, const float* ir, std::size_t irLength,
                                            void* out, std::size_t outBytes, PartitionSpectraView& view)
{
    view = {};
    if (requestedBlockSize == 0 || requestedBlockSize > kMaxBlockSize)
        return false;
    if (irLength == 0)
        return true;
    const auto partition = nextPowerOfTwo (requestedBlockSize);
    const auto partitions = segmentCountFor (partition, irLength);
    if (partitions == 0)
        return true;
    if (ir == nullptr || out == nullptr)
        return false;
    const auto bins = partition + 1;
    if (outBytes / (2 * sizeof (float)) / bins < partitions)
        return false;

    selectSpectrumKernels();
    RezovErizo::Platform::RealFft transform;
    if (! transform.init (2 * partition))
        return false;
    Buffer<float> scratch (2 * partition);

    auto* realPlane = static_cast<float*> (out);
    auto* imagPlane = realPlane + partitions * bins;
    for (std::size_t i = 0; i < partitions; ++i)
    {
        const auto start = i * partition;
        const auto count = std::min (irLength - start, partition);
        scratch.clear();
        std::memcpy (scratch.data(), ir + start, sizeof (float) * count);
        transform.forward (scratch.data(), realPlane + i * bins, imagPlane + i * bins);
    }
    irTransforms.fetch_add (partitions, std::memory_order_relaxed);

    view.blockSize = partition;
    view.segmentCount = partitions;
    view.complexSize = bins;
    view.re = realPlane;
    view.im = imagPlane;
    return true;
}

PartitionSpectra FFTConvolver::exportSpectra() const
{
    PartitionSpectra spectra;
    if (segmentCount == 0)
        return spectra;
    spectra.blockSize = blockSize;
    spectra.segmentCount = segmentCount;
    spectra.complexSize = complexSize;
    spectra.re.resize (segmentCount * complexSize);
    spectra.im.resize (segmentCount * complexSize);
    for (std::size_t i = 0; i < segmentCount; ++i)
    {
        std::memcpy (spectra.re.data() + i * complexSize, irRe[i], sizeof (float) * complexSize);
        std::memcpy (spectra.im.data() + i * complexSize, irIm[i], sizeof (float) * complexSize);
    }
    return spectra;
}

void FFTConvolver::process (const float* input, float* output, std::size_t count) noexcept
{
    if (output == nullptr || count == 0)
        return;
    if (segmentCount == 0 || input == nullptr)
    {
        std::memset (output, 0, sizeof (float) * count);
        return;
    }

    const auto& k = *kernels;
    std::size_t done = 0;
    while (done < count)
    {
        const bool wasEmpty = inputFill == 0;
        const auto piece = std::min (blockSize - inputFill, count - done);
        const auto position = inputFill;

        std::memcpy (inputBuffer.data() + position, input + done, sizeof (float) * piece);

        // inputBuffer's second half stays zero: it is the partition's padding.
        auto& newest = *inputSegments[current];
        fft.forward (inputBuffer.data(), newest.re.data(), newest.im.data());

        if (wasEmpty)
        {
            preMultiplied->clear();
            std::size_t ring = current;
            for (std::size_t i = 1; i < segmentCount; ++i)
            {
                ring = ring + 1 < segmentCount ? ring + 1 : 0; // (current + i) mod K
                const auto& older = *inputSegments[ring];
                k.complexMultiplyAccumulate (preMultiplied->re.data(), preMultiplied->im.data(), irRe[i], irIm[i],
                                             older.re.data(), older.im.data(), complexSize);
            }
        }

        std::memcpy (conv->re.data(), preMultiplied->re.data(), sizeof (float) * complexSize);
        std::memcpy (conv->im.data(), preMultiplied->im.data(), sizeof (float) * complexSize);
        k.complexMultiplyAccumulate (conv->re.data(), conv->im.data(), newest.re.data(), newest.im.data(),
                                     irRe[0], irIm[0], complexSize);

        fft.inverse (conv->re.data(), conv->im.data(), fftBuffer.data());

        k.addVectors (output + done, fftBuffer.data() + position, overlap.data() + position, piece);

        inputFill += piece;
        if (inputFill == blockSize)
        {
            std::memset (inputBuffer.data(), 0, sizeof (float) * blockSize);
            inputFill = 0;
            std::memcpy (overlap.data(), fftBuffer.data() + blockSize, sizeof (float) * blockSize);
            current = current > 0 ? current - 1 : segmentCount - 1;
        }
        done += piece;
    }
}

void FFTConvolver::reset() noexcept
{
    for (auto& segment : inputSegments)
        segment->clear();
    fftBuffer.clear();
    if (preMultiplied != nullptr)
        preMultiplied->clear();
    if (conv != nullptr)
        conv->clear();
    overlap.clear();
    inputBuffer.clear();
    current = 0;
    inputFill = 0;
}

void FFTConvolver::release()
{
    inputSegments.clear();
    irSegments.clear();
    irRe.clear();
    irIm.clear();
    blockSize = segmentSize = segmentCount = complexSize = 0;
    fftBuffer.resize (0);
    preMultiplied.reset();
    conv.reset();
    overlap.resize (0);
    inputBuffer.resize (0);
    fft.release();
    current = 0;
    inputFill = 0;
}
} // namespace fftconvolver
