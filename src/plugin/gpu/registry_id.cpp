/*
 * Formats a 64-bit id as fixed-width hexadecimal text, so 255 becomes 00000000000000ff; the
 * buffer's seventeenth character is the terminator.
 */
#include "plugin/gpu/registry_id.h"

#include <cinttypes>
#include <cstdio>

namespace RezovErizo::Gpu::MetalBackend
{
juce::String registryIdToHex (std::uint64_t registryId)
{
    char digits[17] {};
    std::snprintf (digits, sizeof (digits), "%016" PRIx64, registryId);
    return juce::String (digits);
}
} // namespace RezovErizo::Gpu::MetalBackend
