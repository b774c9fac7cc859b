/*
 * Puts a byte figure on a cache entry by summing container sizes, without allocating or locking.
 * The configuration's chains are totalled first and the prepared spectra are added on top, so a
 * null configuration still lets the prepared part count. The channel count is a separate walk over
 * the same routes.
 */
#include "plugin/residency/cache_size_estimates.h"

#include "plugin/snapshots/share/shared_spectra_block.h"

#include <algorithm>

namespace RezovErizo
{
namespace
{
    constexpr std::int64_t kBytesPerNode = 128;

    std::int64_t chainBytes (const ProcessorChain& chain) noexcept
    {
        std::int64_t bytes = 0;
        for (const auto& stage : chain)
        {
            bytes += kBytesPerNode;
            // get_if yields null when params hold another alternative, so such a stage adds just
            // the flat 128; 1000 samples give 128 + 4000 = 4128.
            if (stage.type == ProcessorSpec::irType)
                if (const auto* samples = std::get_if<std::vector<float>> (&stage.params))
                    bytes += static_cast<std::int64_t> (samples->size() * sizeof (float));
        }
        return bytes;
    }

    // Rounds down to a multiple of 4 by clearing the two low bits: 10 becomes 8.
    std::int64_t wholeWords (std::size_t bytes) noexcept
    {
        return static_cast<std::int64_t> (bytes & ~std::size_t { 3 });
    }

    std::int64_t spectraBytes (const fftconvolver::PartitionSpectra& spectra) noexcept
    {
        return wholeWords (spectra.re.size() * sizeof (float)) + wholeWords (spectra.im.size() * sizeof (float));
    }
} // namespace

std::int64_t payloadBytes (const NPZConfigLoader* config) noexcept
{
    if (config == nullptr)
        return 0;
    std::int64_t bytes = 0;
    for (const auto& [input, channel] : config->inputs)
    {
        bytes += kBytesPerNode + chainBytes (channel.inputProcessors);
        for (const auto& [output, chain] : channel.routes)
            bytes += kBytesPerNode + chainBytes (chain);
    }
    return bytes;
}

std::int64_t estimateCachedBytes (const NPZConfigLoader* config, const PreparedIrSet* prepared) noexcept
{
    std::int64_t bytes = payloadBytes (config);
    if (prepared == nullptr)
        return bytes;
    for (const auto& [key, stage] : prepared->getEntries())
    {
        // A stage with a block never has its own spectra added as well, even when the block itself
        // adds nothing.
        if (stage.sharedBlock != nullptr)
        {
            const auto& mapping = stage.sharedBlock->mapping();
            if (! mapping.isShared())
                bytes += wholeWords (mapping.size);
            continue;
        }
        bytes += spectraBytes (stage.spectra.head) + spectraBytes (stage.spectra.tail0) + spectraBytes (stage.spectra.tail);
    }
    return bytes;
}

std::int32_t requiredChannelCount (const NPZConfigLoader& config) noexcept
{
    std::int32_t channels = 0;
    for (const auto& [input, channel] : config.inputs)
    {
        for (const auto& [output, chain] : channel.routes)
        {
            // Tested per route, so an input without routes needs no channel; input 0 routed to
            // outputs 1 and 5 gives 6. Negative indices are ignored.
            if (input >= 0)
                channels = std::max (channels, input + 1);
            if (output >= 0)
                channels = std::max (channels, output + 1);
        }
    }
    return channels;
}
} // namespace RezovErizo
