/*
 * Holds the OpenCL C text for a partitioned convolution by overlap-save. Each grain, velko_window
 * joins the previous and current input for the forward transform, and velko_store_indexed puts the
 * spectra into slot t of the delay line. velko_mac_channel then multiplies them with the
 * partitions into one row per route, velko_sum_rows adds the routes of each output row, and
 * velko_extract scales the second half of the inverse transform. The push structs in the text must
 * match those in the header field by field, since the records are passed as raw bytes.
 */
#include "platform/gpu_kernels_opencl.h"

namespace RezovErizo::Platform::GrainKernels
{
namespace
{
// Index arithmetic runs in 64 bits: the delay line and the spectra of long impulse
// responses exceed 2^32 elements long before they exceed device memory.
constexpr const char* kSource = R"CLC(
typedef struct { uint n; uint b; uint rowF; } WindowPush;
typedef struct { uint nb; uint t; } StorePush;
typedef struct { uint nb; uint p; uint t; uint nbin; uint nch; } MacPush;
typedef struct { uint nb; uint nbin; } SumRowsPush;
typedef struct { uint n; uint b; uint rowF; float scale; } ExtractPush;

// Per input row: the previous grain, then the current one, ready for the forward transform.
kernel void velko_window (global const float* previous, global const float* current,
                          global float* window, const WindowPush push)
{
    const ulong i = get_global_id (0);
    const ulong span = 2 * (ulong) push.b;
    if (i >= (ulong) push.n * span)
        return;
    const ulong r = i / span;
    const ulong j = i - span * r;
    window[r * push.rowF + j] = j < push.b ? previous[r * push.b + j] : current[r * push.b + j - push.b];
}

// The current grain's input spectra into their delay-line slot.
kernel void velko_store_indexed (global const float2* window, global float2* delayLine, const StorePush push)
{
    const ulong i = get_global_id (0);
    if (i >= push.nb)
        return;
    delayLine[(ulong) push.t * push.nb + i] = window[i];
}

// Per route and bin: partition p meets the input spectrum of p grains ago.
kernel void velko_mac_channel (global const float2* spectra, global const float2* delayLine,
                               global float2* accumulator, global const uint* routeMap, const MacPush push)
{
    const ulong i = get_global_id (0);
    if (i >= push.nb)
        return;
    const ulong route = i / push.nbin;
    const ulong bin = i - route * push.nbin;
    const ulong input = routeMap[route];
    float re = 0.0f;
    float im = 0.0f;
    uint s = push.t;
    for (uint p = 0; p < push.p; ++p)
    {
        const float2 h = spectra[(ulong) p * push.nb + i];
        const float2 x = delayLine[((ulong) s * push.nch + input) * push.nbin + bin];
        re = fma (h.x, x.x, re);
        re = fma (-h.y, x.y, re);
        im = fma (h.x, x.y, im);
        im = fma (h.y, x.x, im);
        s = s == 0 ? push.p - 1 : s - 1;
    }
    accumulator[i] = (float2) (re, im);
}

// Per output row and bin: the sum of its routes, in ascending route order.
kernel void velko_sum_rows (global const float2* accumulator, global float2* outputSpectra,
                            global const uint* rowStarts, global const uint* rowRoutes, const SumRowsPush push)
{
    const ulong i = get_global_id (0);
    if (i >= push.nb)
        return;
    const ulong row = i / push.nbin;
    const ulong bin = i - row * push.nbin;
    float2 sum = (float2) (0.0f, 0.0f);
    for (uint k = rowStarts[row]; k < rowStarts[row + 1]; ++k)
        sum += accumulator[(ulong) rowRoutes[k] * push.nbin + bin];
    outputSpectra[i] = sum;
}

// The valid second half of every inverse transform, scaled.
kernel void velko_extract (global const float* outputSpectra, global float* output, const ExtractPush push)
{
    const ulong i = get_global_id (0);
    if (i >= (ulong) push.n * push.b)
        return;
    const ulong r = i / push.b;
    const ulong j = i - r * push.b;
    output[i] = push.scale * outputSpectra[r * push.rowF + push.b + j];
}
)CLC";
} // namespace

// The delay line is a ring of p slots read backwards from t: with p = 4 and t = 1, s runs 1, 0, 3,
// 2, so partition 3 meets the grain three steps back. This needs t < p. In velko_window, b = 4 and
// i = 13 give r = 1 and j = 5, which reads current[5]; floats of a row from 2b up to rowF are left
// unwritten. An output row without routes has equal row starts and becomes zero.
const char* grainKernelSource() noexcept
{
    // The text is a literal with static lifetime, so callers may keep the pointer and must not
    // free it.
    return kSource;
}
} // namespace RezovErizo::Platform::GrainKernels
