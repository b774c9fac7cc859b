#pragma once

#include "support/noise.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

namespace RezovErizo::Testing
{
/** Input that is zero outside a few stretches, so a direct convolution stays cheap even
    for long impulse responses. */
struct SparseSignal
{
    struct Stretch
    {
        std::size_t start;
        std::size_t length;
    };

    std::vector<float> samples;
    std::vector<Stretch> stretches;
};

inline SparseSignal sparseSignal (std::size_t totalLength, std::vector<SparseSignal::Stretch> stretches, unsigned seed)
{
    SparseSignal signal;
    signal.samples.assign (totalLength, 0.0f);
    NoiseGenerator noise (seed);
    for (const auto& stretch : stretches)
        for (std::size_t i = stretch.start; i < stretch.start + stretch.length && i < totalLength; ++i)
            signal.samples[i] = noise.next();
    signal.stretches = std::move (stretches);
    return signal;
}

/** y[n] = sum x[k] h[n - k], in double precision, over the signal's stretches. */
inline std::vector<double> directConvolution (const SparseSignal& x, const std::vector<float>& h)
{
    std::vector<double> y (x.samples.size(), 0.0);
    for (const auto& stretch : x.stretches)
    {
        for (std::size_t k = stretch.start; k < stretch.start + stretch.length && k < x.samples.size(); ++k)
        {
            const double xk = x.samples[k];
            const std::size_t end = std::min (y.size(), k + h.size());
            for (std::size_t n = k; n < end; ++n)
                y[n] += xk * double (h[n - k]);
        }
    }
    return y;
}

/** ||y - reference|| / ||reference||; the plain error norm when the reference is silent. */
inline double relativeError (const std::vector<float>& y, const std::vector<double>& reference)
{
    double error = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i)
    {
        const double d = double (y[i]) - reference[i];
        error += d * d;
        energy += reference[i] * reference[i];
    }
    return energy > 0.0 ? std::sqrt (error / energy) : std::sqrt (error);
}

/** The largest |y - reference| as a share of the reference's peak; the plain largest
    difference when the reference is silent. Convolution output is held to a millionth of
    its peak (kMaxPeakError): the partitioned convolvers matched the exact convolution that
    closely before their memory layout and transforms were reworked, and still must. */
inline double peakRelativeError (const std::vector<float>& y, const std::vector<double>& reference)
{
    double worst = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i)
    {
        worst = std::max (worst, std::abs (double (y[i]) - reference[i]));
        peak = std::max (peak, std::abs (reference[i]));
    }
    return peak > 0.0 ? worst / peak : worst;
}

constexpr double kMaxPeakError = 1e-6;

/** Anonymous memory that is filled once and then made read-only, as shared spectra are:
    any write through it afterwards faults. */
class ReadOnlyBlock
{
public:
    ReadOnlyBlock (std::size_t bytes, const std::function<bool (void*, std::size_t)>& fill)
        : length (std::max<std::size_t> (bytes, 1))
    {
        const auto page = static_cast<std::size_t> (sysconf (_SC_PAGESIZE));
        length = (length + page - 1) / page * page;
        address = mmap (nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (address == MAP_FAILED)
            throw std::runtime_error ("mmap failed");
        filled = fill (address, length);
        mprotect (address, length, PROT_READ);
    }

    ~ReadOnlyBlock() { munmap (address, length); }

    ReadOnlyBlock (const ReadOnlyBlock&) = delete;
    ReadOnlyBlock& operator= (const ReadOnlyBlock&) = delete;

    const void* data() const noexcept { return address; }
    bool wasFilled() const noexcept { return filled; }

private:
    std::size_t length;
    void* address = nullptr;
    bool filled = false;
};

/** Calls process over total samples in pieces whose sizes cycle through pattern. */
template <typename ProcessPiece>
void processInPieces (std::size_t total, const std::vector<std::size_t>& pattern, ProcessPiece&& processPiece)
{
    std::size_t done = 0;
    for (std::size_t i = 0; done < total; ++i)
    {
        const auto count = std::min (pattern[i % pattern.size()], total - done);
        processPiece (done, count);
        done += count;
    }
}
} // namespace RezovErizo::Testing
