#pragma once

#include <cstddef>
#include <mutex>

namespace RezovErizo::Platform
{
/** A real FFT of one even length N = 2B, backed by single-precision FFTW's interleaved
    real-to-complex and complex-to-real plans.

    Convention shared by everything that multiplies spectra together:
    - forward: X[k] = sum x[n] e^(-2 pi i k n / N) for k = 0 ... B, unscaled, handed to
      the caller as B + 1 real parts and B + 1 imaginary parts in two separate arrays (the
      split form the spectrum kernels work on); the imaginary parts of bin 0 and bin B are
      exactly 0;
    - inverse: scaled by 1/N, so inverse (forward (x)) == x up to rounding;
      inverseUnscaled leaves the 1/N to the caller, who folds it into a copy it makes
      anyway (N is a power of two for the convolvers, so the product is exact).

    FFTW computes in its interleaved layout; the conversion to and from the split form runs
    through one small staging spectrum of this instance. Arrays handed in or out are used
    in place when they have the plans' alignment (kAlignment), and are staged otherwise.

    One plan pair per transform length serves every instance in the process: it is measured
    once (within kPlanningTimeLimitSeconds) and then kept, so all instances of one length
    compute bit for bit alike.

    Threads: init and release allocate, and init may plan, which FFTW does not allow from
    several threads at once; both take the process-wide planningMutex() and must not run on
    the audio thread. forward and the inverses may run on any thread, one call per instance
    at a time; they allocate nothing, lock nothing and make no system call. */
class RealFft
{
public:
    /** Largest supported transform length (2^25 samples). */
    static constexpr std::size_t kMaxSize = std::size_t { 1 } << 25;
    /** Time FFTW may spend measuring the plans of one length. */
    static constexpr double kPlanningTimeLimitSeconds = 0.1;
    /** Alignment of every array the plans run on. */
    static constexpr std::size_t kAlignment = 64;

    RealFft() = default;
    ~RealFft();

    RealFft (const RealFft&) = delete;
    RealFft& operator= (const RealFft&) = delete;

    /** Plans transforms of length size (even, 2 ... kMaxSize); size 0 releases.
        Returns false, leaving the object released, for an unsupported size.
        Throws std::bad_alloc when the work arrays cannot be had. */
    bool init (std::size_t size);

    /** Frees the work arrays; size() becomes 0 (the shared plans stay for later instances). */
    void release();

    /** Transform length N; 0 when released. */
    std::size_t size() const noexcept { return length; }

    /** Number of bins B + 1 of a spectrum; 0 when released. */
    std::size_t complexSize() const noexcept { return length == 0 ? 0 : length / 2 + 1; }

    /** input: N samples (not modified); re, im: complexSize() values each. No-op when released. */
    void forward (const float* input, float* re, float* im) noexcept;

    /** re, im: complexSize() values each (not modified); output: N samples, scaled by 1/N.
        No-op when released. */
    void inverse (const float* re, const float* im, float* output) noexcept;

    /** As inverse, without the 1/N: output is N times the inverse transform. */
    void inverseUnscaled (const float* re, const float* im, float* output) noexcept;

    /** 1/N, the factor inverseUnscaled leaves out; 0 when released. */
    float inverseScale() const noexcept { return length == 0 ? 0.0f : 1.0f / static_cast<float> (length); }

    /** True when pointer has the alignment the plans were made for: such arrays are
        transformed where they are, without staging. */
    static bool isAligned (const void* pointer) noexcept;

    /** The one lock under which every FFTW plan of the process is made and destroyed.
        Other users of FFTW in this process take it too. */
    static std::mutex& planningMutex() noexcept;

private:
    std::size_t length = 0;      // N; 0 when released
    void* forwardPlan = nullptr; // shared fftwf_plan, real to interleaved complex, out of place
    void* inversePlan = nullptr; // shared fftwf_plan, interleaved complex to real, out of place
    float* timeData = nullptr;   // N samples: staging for callers' arrays without the plans' alignment
    float* spectrumData = nullptr; // B + 1 interleaved complex values: the plans' side of the layout conversion
};
} // namespace RezovErizo::Platform
