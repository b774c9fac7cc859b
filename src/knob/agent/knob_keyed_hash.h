#pragma once

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** HMAC-SHA-256 of message under key (any lengths) into out (32 bytes). Any thread. */
void hmacSha256 (const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength, uint8_t out[32]);

/** HKDF-SHA-256: outLength bytes from the input key material, salt and info. False, with
    nothing written, when outLength is 0 or above 8160. Any thread. */
bool hkdfSha256 (const uint8_t* ikm, size_t ikmLength, const uint8_t* salt, size_t saltLength, const uint8_t* info,
                 size_t infoLength, uint8_t* out, size_t outLength);

using HmacFunction = void (*) (const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*);

/** The known answers that must hold before the knob is served: HMAC-SHA-256 of the
    second RFC 4231 case and HKDF-SHA-256 of the first RFC 5869 case, the HMAC through
    the given function. */
bool keyedHashSelfTestPasses (HmacFunction hmac = nullptr);
} // namespace RezovErizo
