/*
 * Passes HMAC-SHA256 and HKDF-SHA256 on to the platform's crypto layer and checks both against
 * fixed answers. The self-test stops at an HMAC mismatch, so HKDF is tried only once the HMAC
 * answer is right. No state is kept between calls.
 */
#include "knob/agent/knob_keyed_hash.h"

#include "platform/crypto.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace RezovErizo
{
void hmacSha256 (const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength, uint8_t out[32])
{
    Platform::hmacSha256 (key, keyLength, message, messageLength, out);
}

// The platform's result is handed on unchanged; the self-test below counts false as a failure and
// then ignores out.
bool hkdfSha256 (const uint8_t* ikm, size_t ikmLength, const uint8_t* salt, size_t saltLength, const uint8_t* info,
                 size_t infoLength, uint8_t* out, size_t outLength)
{
    return Platform::hkdfSha256 (ikm, ikmLength, salt, saltLength, info, infoLength, out, outLength);
}

// The parameter replaces only the HMAC under test, with null choosing hmacSha256; the HKDF half
// calls hkdfSha256 whatever is passed.
bool keyedHashSelfTestPasses (HmacFunction hmac)
{
    if (hmac == nullptr)
        hmac = &hmacSha256;

    // HMAC: key "Jefe", "what do ya want for nothing?".
    static constexpr char hmacKey[] = "Jefe";
    static constexpr char hmacData[] = "what do ya want for nothing?";
    static constexpr std::array<uint8_t, 32> hmacExpected { 0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24,
                                                            0x26, 0x08, 0x95, 0x75, 0xc7, 0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27,
                                                            0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43 };
    std::array<uint8_t, 32> mac {};
    // The lengths 4 and 28 leave out each array's terminating zero; sizeof would give 5 and 29,
    // and so another MAC.
    hmac (reinterpret_cast<const uint8_t*> (hmacKey), 4, reinterpret_cast<const uint8_t*> (hmacData), 28, mac.data());
    if (mac != hmacExpected)
        return false;

    // HKDF: 22 bytes of 0x0b, salt 00..0c, info f0..f9, 42 bytes out.
    std::array<uint8_t, 22> ikm {};
    ikm.fill (0x0b);
    std::array<uint8_t, 13> salt {};
    for (size_t i = 0; i < salt.size(); ++i)
        salt[i] = static_cast<uint8_t> (i);
    std::array<uint8_t, 10> info {};
    for (size_t i = 0; i < info.size(); ++i)
        info[i] = static_cast<uint8_t> (0xf0 + i);
    static constexpr std::array<uint8_t, 42> okmExpected { 0x3c, 0xb2, 0x5f, 0x25, 0xfa, 0xac, 0xd5, 0x7a, 0x90, 0x43, 0x4f,
                                                           0x64, 0xd0, 0x36, 0x2f, 0x2a, 0x2d, 0x2d, 0x0a, 0x90, 0xcf, 0x1a,
                                                           0x5a, 0x4c, 0x5d, 0xb0, 0x2d, 0x56, 0xec, 0xc4, 0xc5, 0xbf, 0x34,
                                                           0x00, 0x72, 0x08, 0xd5, 0xb8, 0x87, 0x18, 0x58, 0x65 };
    std::array<uint8_t, 42> okm {};
    // 42 bytes exceed one 32-byte SHA-256 output, so HKDF's expansion needs a second block, cut to
    // 10 bytes.
    return hkdfSha256 (ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), okm.data(), okm.size())
           && okm == okmExpected;
}
} // namespace RezovErizo
