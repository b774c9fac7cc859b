/*
 * Builds a key from the bytes that a set of partition spectra depends on, then asks the share
 * registry for the block under that key, passing a callback that can compute the contents. The
 * key, the fill and the final view all derive from the same plan, so the layout written is the
 * layout read. Rates and samples enter the key as raw bits, so the smallest difference in either
 * leads to another key.
 */
#include "plugin/engine/spectra_block_source.h"

#include "plugin/calibration/calibration_cache_key.h"
#include "plugin/engine/two_stage_fft_convolver.h"
#include "plugin/snapshots/share/shared_spectra_block.h"

#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

namespace RezovErizo
{
namespace
{
    template <typename Value>
    void append (std::vector<unsigned char>& bytes, const Value& value)
    {
        static_assert (std::endian::native == std::endian::little, "spectra keys hash little-endian values");
        const auto* first = reinterpret_cast<const unsigned char*> (&value);
        bytes.insert (bytes.end(), first, first + sizeof (Value));
    }
} // namespace

share::BlockKey spectraShareKey (const fftconvolver::TwoStageLayout& plan, double hostRate, int chunkCapacity,
                                 const float* hostTaps, std::size_t tapCount)
{
    const std::string_view domain (kSpectraKeyDomain);
    std::vector<unsigned char> bytes;
    // The fixed part is 24 text bytes, 1 zero, 32, 8 and 4, or 69 bytes, so 1000 taps reserve 4069
    // and the inserts below need no reallocation.
    bytes.reserve (domain.size() + 1 + 4 * sizeof (std::uint64_t) + sizeof (double) + sizeof (std::int32_t)
                   + tapCount * sizeof (float));
    bytes.insert (bytes.end(), domain.begin(), domain.end());
    bytes.push_back (0);
    append (bytes, std::uint64_t { plan.headBlockSize });
    append (bytes, std::uint64_t { plan.tailBlockSize });
    append (bytes, std::uint64_t { tapCount });
    append (bytes, std::uint64_t { 1 });
    append (bytes, hostRate);
    append (bytes, std::int32_t { chunkCapacity });
    // The count is hashed above even when the samples are left out, so a null array with a count
    // of 5 gets another key than an empty response.
    if (tapCount != 0 && hostTaps != nullptr)
    {
        const auto* first = reinterpret_cast<const unsigned char*> (hostTaps);
        bytes.insert (bytes.end(), first, first + tapCount * sizeof (float));
    }

    const auto digest = calibrationContentHash (bytes.data(), bytes.size());
    share::BlockKey key;
    std::memcpy (key.data(), digest.data(), key.size());
    return key;
}

std::uint64_t spectraBlockTag (int chunkCapacity) noexcept
{
    // A capacity of 512 gives 0x0000020031535354: the shift leaves the low word zero for the kind.
    return (std::uint64_t { static_cast<std::uint32_t> (chunkCapacity) } << 32) | kSpectraBlockKind;
}

std::shared_ptr<const SharedSpectraBlock> acquireSpectraBlock (share::RegistryHeader* registry,
                                                               const fftconvolver::TwoStageLayout& plan,
                                                               double hostRate, int chunkCapacity,
                                                               const float* hostTaps, std::size_t tapCount,
                                                               share::FillWaitClock& clock)
{
    share::BlockRequest request;
    request.key = spectraShareKey (plan, hostRate, chunkCapacity, hostTaps, tapCount);
    request.discriminator1 = std::bit_cast<std::uint64_t> (hostRate);
    request.discriminator2 = spectraBlockTag (chunkCapacity);
    request.size = static_cast<std::size_t> (plan.totalBytes);

    // Runs once per block, in whichever stage maps it first.
    const share::BlockFill fill = [&plan, hostTaps, tapCount] (void* address, std::size_t mappedLength) {
        // The plan is captured by reference, so the fill has to run before this function returns.
        return fftconvolver::TwoStageFFTConvolver::computeTwoStageSpectra (plan, hostTaps, tapCount, address, mappedLength);
    };

    auto acquired = share::acquireBlock (registry, request, fill, clock);
    if (! acquired.handle.holdsBlock())
        return nullptr;
    // The view is built from the handle's address, so this must come before the handle is moved
    // from.
    const auto view = fftconvolver::TwoStageFFTConvolver::viewOfLayout (plan, acquired.handle.address);
    return std::make_shared<const SharedSpectraBlock> (std::move (acquired.handle), view);
}
} // namespace RezovErizo
