#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fftconvolver
{
/** Precomputed partition spectra of one impulse response, with their own storage.
    Partition i starts at i * complexSize in both planes; complexSize is blockSize + 1. */
struct PartitionSpectra
{
    std::size_t blockSize = 0;
    std::size_t segmentCount = 0;
    std::size_t complexSize = 0;
    std::vector<float> re; // segmentCount * complexSize real parts
    std::vector<float> im; // segmentCount * complexSize imaginary parts

    /** Bytes held by both planes. */
    std::size_t byteCount() const noexcept { return (re.size() + im.size()) * sizeof (float); }
};

/** The same description over read-only memory owned elsewhere (for example spectra shared
    between plug-in instances). The owner keeps the memory alive as long as any convolver
    initialised from the view. */
struct PartitionSpectraView
{
    std::size_t blockSize = 0;
    std::size_t segmentCount = 0;
    std::size_t complexSize = 0;
    const float* re = nullptr; // segmentCount * complexSize real parts
    const float* im = nullptr; // segmentCount * complexSize imaginary parts
};

/** Spectra of the three stages of a two-stage convolver. */
struct TwoStageSpectra
{
    std::size_t headBlockSize = 0;
    std::size_t tailBlockSize = 0;
    PartitionSpectra head;
    PartitionSpectra tail0;
    PartitionSpectra tail;

    /** Bytes held by the six planes. */
    std::size_t byteCount() const noexcept { return head.byteCount() + tail0.byteCount() + tail.byteCount(); }
};

struct TwoStageSpectraView
{
    std::size_t headBlockSize = 0;
    std::size_t tailBlockSize = 0;
    PartitionSpectraView head;
    PartitionSpectraView tail0;
    PartitionSpectraView tail;
};

/** Copies the spectra behind a view into storage of their own. */
PartitionSpectra copySpectra (const PartitionSpectraView& view);
TwoStageSpectra copySpectra (const TwoStageSpectraView& view);

/** Plan for placing the spectra of all three stages in one memory block: each stage's real
    plane followed by its imaginary plane, stages at byte offsets that are multiples of
    kStageAlignment, the head at offset 0. Absent stages are all zero. */
struct TwoStageLayout
{
    static constexpr std::uint64_t kStageAlignment = 64;

    struct Stage
    {
        std::uint64_t blockSize = 0;
        std::uint64_t segmentCount = 0;
        std::uint64_t complexSize = 0;
        std::uint64_t irOffset = 0;   // first impulse-response sample of the stage
        std::uint64_t irLength = 0;   // impulse-response samples of the stage
        std::uint64_t byteOffset = 0; // where the stage's real plane starts in the block

        std::uint64_t byteCount() const noexcept { return segmentCount * complexSize * 2 * sizeof (float); }
    };

    std::uint64_t headBlockSize = 0;
    std::uint64_t tailBlockSize = 0;
    Stage head;
    Stage tail0;
    Stage tail;
    std::uint64_t totalBytes = 0;
};
} // namespace fftconvolver
