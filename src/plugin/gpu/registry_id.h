#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Gpu::MetalBackend
{
/** A device's registry id as the engine request and the capability probe write it:
    lowercase hexadecimal, left-padded with "0" to 16 digits. */
juce::String registryIdToHex (std::uint64_t registryId);
} // namespace RezovErizo::Gpu::MetalBackend
