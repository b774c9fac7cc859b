#pragma once

#include <cstdint>

/* The OpenCL C programs of the GPU layer, beside the layer that compiles them
   (GpuComputeDevice::newLibraryWithSource); a platform with another compute language
   puts its own text here. */
namespace RezovErizo::Platform::GrainKernels
{
/** The grain device's compute functions, as OpenCL C source compiled at run time. Each
    takes its buffers at indices 0, 1, ... and its push record by value after them, and
    returns for thread indices beyond its count. */
const char* grainKernelSource() noexcept;

inline constexpr const char* kWindowKernel = "velko_window";
inline constexpr const char* kStoreKernel = "velko_store_indexed";
inline constexpr const char* kMacKernel = "velko_mac_channel";
inline constexpr const char* kSumRowsKernel = "velko_sum_rows";
inline constexpr const char* kExtractKernel = "velko_extract";

// Push records, laid out as the kernels declare them.

/** previous [0], current [1], window [2]; R × 2G threads. */
struct WindowPush
{
    std::uint32_t n;    // input rows R
    std::uint32_t b;    // grain G
    std::uint32_t rowF; // floats per window row, 2B
};

/** window as complex [0], delay line as complex [1]; R × B threads. */
struct StorePush
{
    std::uint32_t nb; // R × B
    std::uint32_t t;  // delay-line slot
};

/** spectra [0], delay line [1], accumulator [2], route map [3]; C × B threads. */
struct MacPush
{
    std::uint32_t nb;   // C × B
    std::uint32_t p;    // partitions
    std::uint32_t t;    // slot of the current grain
    std::uint32_t nbin; // B
    std::uint32_t nch;  // input rows R
};

/** accumulator [0], output spectra [1], row starts [2], row routes [3]; O × B threads. */
struct SumRowsPush
{
    std::uint32_t nb;   // O × B
    std::uint32_t nbin; // B
};

/** output spectra as real rows [0], output [1]; O × G threads. */
struct ExtractPush
{
    std::uint32_t n;    // output rows O
    std::uint32_t b;    // grain G
    std::uint32_t rowF; // floats per row, 2B
    float scale;        // 1 / (2G): the transforms are not normalised
};
} // namespace RezovErizo::Platform::GrainKernels
