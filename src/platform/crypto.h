#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace RezovErizo::Platform
{
/** SHA-256 digest (32 bytes) of the given bytes. */
juce::MemoryBlock sha256 (const void* data, std::size_t size);

/** SHA-256 digest (32 bytes) of a text's UTF-8 bytes (without the terminating zero). */
juce::MemoryBlock sha256OfUtf8 (const juce::String& text);

/** AES in CBC mode with PKCS#7 padding. The key length picks the variant (16, 24 or
    32 bytes for AES-128, -192 or -256); the initialisation vector has 16 bytes.
    On any failure (bad key or IV size, cipher error) the result is false and
    `output` is left as it was. */
bool aesCbcEncrypt (const juce::MemoryBlock& input, const juce::MemoryBlock& key,
                    const juce::MemoryBlock& iv, juce::MemoryBlock& output);

/** The inverse of aesCbcEncrypt. A wrong key normally shows as a padding error, which
    gives false with `output` unchanged. */
bool aesCbcDecrypt (const juce::MemoryBlock& input, const juce::MemoryBlock& key,
                    const juce::MemoryBlock& iv, juce::MemoryBlock& output);

/** Fills the buffer with bytes from the kernel's cryptographic random source.
    False when the source could not deliver them. */
bool secureRandomBytes (void* destination, std::size_t size);
} // namespace RezovErizo::Platform
