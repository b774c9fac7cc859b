/*
 * Derives a stable account number from an e-mail address and makes random instance identifiers.
 * The two functions share no state.
 */
#include "plugin/cloud/account_identity.h"

#include "platform/crypto.h"

#include <array>
#include <cstdint>

namespace RezovErizo
{
int accountUserIdForEmail (const juce::String& email)
{
    const auto normalised = email.trim().toLowerCase();
    if (normalised.isEmpty())
        return -1;
    const auto digest = Platform::sha256OfUtf8 (normalised);
    const auto* bytes = static_cast<const std::uint8_t*> (digest.getData());
    const std::uint32_t value = ((std::uint32_t) bytes[0] << 24) | ((std::uint32_t) bytes[1] << 16)
                                | ((std::uint32_t) bytes[2] << 8) | (std::uint32_t) bytes[3];
    // For example, first bytes 80 00 00 05 give 0x80000005, and clearing the top bit leaves 5, so
    // the cast never yields a negative id that could be mistaken for -1.
    const auto id = static_cast<int> (value & 0x7fffffffu);
    return id == 0 ? 1 : id;
}

juce::String makeInstanceNonce()
{
    std::array<std::uint8_t, 16> bytes {};
    if (! Platform::secureRandomBytes (bytes.data(), bytes.size()))
    {
        // No kernel randomness (never seen in practice): JUCE's generator still keeps
        // two instances apart.
        juce::Random random;
        for (auto& b : bytes)
            b = static_cast<std::uint8_t> (random.nextInt (256));
    }
    // Sets the UUID version and variant bits: ff becomes 4f in byte 6 and bf in byte 8.
    bytes[6] = static_cast<std::uint8_t> ((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t> ((bytes[8] & 0x3f) | 0x80);
    return juce::String::toHexString (bytes.data(), (int) bytes.size(), 0).toLowerCase();
}
} // namespace RezovErizo
