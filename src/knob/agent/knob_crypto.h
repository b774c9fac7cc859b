#pragma once

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** X25519 (RFC 7748) of scalar and u-coordinate into out, all 32 bytes, computed by
    OpenSSL's libcrypto (constant-time in the scalar). The caller's scalar is not
    changed. A low-order u (0, for one) gives 32 zero bytes; nothing is reported, so a
    caller to whom that matters checks for it. Every buffer that held secret bytes is
    wiped. No state: safe from any thread. */
void x25519 (uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);

/** Ed25519 verification (RFC 8032) of signature (R then S, 64 bytes) by publicKey
    (32 bytes) over the message: 0 when valid, -1 when not (a key or R that does not
    decode, S not below the group order, or the equation fails). Public data only; any
    thread. */
int ed25519Verify (const uint8_t signature[64], const uint8_t publicKey[32], const uint8_t* message,
                   size_t messageLength);

using X25519Function = void (*) (uint8_t*, const uint8_t*, const uint8_t*);

/** The known answers of the pairing key exchange that must hold before the knob is
    served: both public keys of the RFC 7748 Diffie-Hellman example, the shared secret
    from either side, and 32 zero bytes for the u-coordinate 0, through the given
    function (x25519 when none). */
bool x25519SelfTestPasses (X25519Function function = nullptr);
} // namespace RezovErizo
