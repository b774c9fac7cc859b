#pragma once

#include "plugin/engine/convolver_buffer.h"
#include "plugin/engine/partition_spectra.h"
#include "plugin/engine/spectrum_kernels.h"
#include "platform/real_fft.h"

#include <memory>
#include <vector>

namespace fftconvolver
{
/** Uniformly partitioned overlap-add convolver with no added latency.

    The impulse response is cut into K partitions of B samples (B a power of two); each is
    zero-padded to 2B and transformed. Per input block the products of the older partitions
    are summed once, when the block's first sample arrives; every call then costs one forward
    and one inverse FFT of length 2B plus one complex multiply-accumulate.

    The real-time path (process, reset) allocates nothing, locks nothing and makes no system
    call.

    Threads: an init (samples, copied spectra or a read-only view) runs off the audio thread;
    then process and reset are called from one thread at a time. Spectra behind a view are
    only read, by any number of convolvers on any threads. */
class FFTConvolver
{
public:
    /** Largest partition length accepted. */
    static constexpr std::size_t kMaxBlockSize = RezovErizo::Platform::RealFft::kMaxSize / 2;

    FFTConvolver();
    virtual ~FFTConvolver();

    FFTConvolver (const FFTConvolver&) = delete;
    FFTConvolver& operator= (const FFTConvolver&) = delete;

    /** From samples. blockSize is raised to a power of two; 0 (or more than kMaxBlockSize)
        fails. irLength 0 leaves the convolver empty (silence) and succeeds. */
    bool init (std::size_t blockSize, const float* ir, std::size_t irLength);

    /** Copies precomputed spectra; inconsistent spectra fail and leave it empty. */
    bool initFromSpectra (const PartitionSpectra& spectra);

    /** References spectra owned elsewhere, which must outlive the convolver. */
    bool initFromSpectraView (const PartitionSpectraView& view);

    /** Convolves the next count samples. input and output may be the same array: each
        piece of input is taken before the same piece of output is written. */
    void process (const float* input, float* output, std::size_t count) noexcept;

    /** Clears the signal history; the impulse response stays. */
    void reset() noexcept;

    /** Back to empty; frees all memory. */
    void release();

    /** Writes the partition spectra of an impulse response into caller memory: the real
        plane (K * (B + 1) floats) followed by the imaginary plane, and describes them in
        view. Fails for blockSize 0, missing pointers or an area smaller than
        K * (B + 1) * 8 bytes; irLength 0 gives an empty view and succeeds. */
    static bool computePartitionSpectra (std::size_t blockSize, const float* ir, std::size_t irLength,
                                         void* out, std::size_t outBytes, PartitionSpectraView& view);

    /** Number of partitions of B samples that hold irLength samples. */
    static std::size_t segmentCountFor (std::size_t blockSize, std::size_t irLength) noexcept;

    /** Smallest power of two >= value (1 for 0); value at most kMaxBlockSize. */
    static std::size_t nextPowerOfTwo (std::size_t value) noexcept;

    /** Impulse-response partitions transformed in this process so far, by init from
        samples and by computePartitionSpectra (never by processing). Lets tests see that
        reused spectra cost no FFT work. Any thread. */
    static std::uint64_t impulseResponseTransformCount() noexcept;

    /** A copy of the impulse response's partition spectra (empty when empty). */
    PartitionSpectra exportSpectra() const;

    std::size_t getBlockSize() const noexcept { return blockSize; }
    std::size_t getSegmentCount() const noexcept { return segmentCount; }
    std::size_t getComplexSize() const noexcept { return complexSize; }
    bool isEmpty() const noexcept { return segmentCount == 0; }

private:
    bool prepareProcessing (std::size_t partitionSize, std::size_t partitions);
    void finishInit();

    std::size_t blockSize = 0;    // partition length B, a power of two; 0 while empty
    std::size_t segmentSize = 0;  // FFT length 2B
    std::size_t segmentCount = 0; // partitions K; 0 means empty (silence)
    std::size_t complexSize = 0;  // bins C = B + 1
    std::vector<std::unique_ptr<SplitSpectrum>> inputSegments; // ring of the last K input blocks' spectra
    std::vector<std::unique_ptr<SplitSpectrum>> irSegments;    // own copies of the partition spectra; empty for a view
    std::vector<const float*> irRe;  // real part of partition i (own copy or view)
    std::vector<const float*> irIm;  // imaginary part of partition i (own copy or view)
    Buffer<float> fftBuffer;         // 2B samples: inverse-transform output
    RezovErizo::Platform::RealFft fft; // length 2B
    std::unique_ptr<SplitSpectrum> preMultiplied; // sum of the products of partitions 1 ... K-1
    std::unique_ptr<SplitSpectrum> conv;          // working spectrum
    Buffer<float> overlap;           // B samples: second half of the last completed block's inverse
    std::size_t current = 0;         // ring index of the newest input block's spectrum
    Buffer<float> inputBuffer;       // 2B samples: the current input block, then B zeros (the padding)
    std::size_t inputFill = 0;       // samples held in inputBuffer
    const SpectrumKernels* kernels = nullptr; // the process's kernels
};
} // namespace fftconvolver
