#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace RezovErizo::Platform
{
/** SHA-256 digest (32 bytes) of the given bytes. */
juce::MemoryBlock sha256 (const void* data, std::size_t size);

/** SHA-256 digest (32 bytes) of a text's UTF-8 bytes (without the terminating zero). */
juce::MemoryBlock sha256OfUtf8 (const juce::String& text);

/** SHA-256 over bytes that arrive in pieces (a file streamed through a buffer). One
    thread at a time. */
class Sha256Stream
{
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream (const Sha256Stream&) = delete;
    Sha256Stream& operator= (const Sha256Stream&) = delete;

    void update (const void* data, std::size_t size);
    /** The digest (32 bytes) of everything given so far; empty on a failure. Ends the stream. */
    juce::MemoryBlock finish();

private:
    void* context; // EVP_MD_CTX
};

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

/** AES-256 in GCM mode: authenticated encryption. The key has 32 bytes and the
    nonce 12 (never use one twice with the same key: take it from
    secureRandomBytes); `associated` is authenticated but not encrypted. `output`
    becomes the ciphertext followed by the 16-byte tag. False on any failure, with
    `output` unchanged. */
bool aesGcmEncrypt (const juce::MemoryBlock& plain, const juce::MemoryBlock& key, const juce::MemoryBlock& nonce,
                    const juce::MemoryBlock& associated, juce::MemoryBlock& output);

/** The inverse of aesGcmEncrypt: `input` is the ciphertext followed by its tag. False,
    with `output` unchanged, when anything was changed (ciphertext, tag, nonce or
    associated data) or the key is not the one it was made with. */
bool aesGcmDecrypt (const juce::MemoryBlock& input, const juce::MemoryBlock& key, const juce::MemoryBlock& nonce,
                    const juce::MemoryBlock& associated, juce::MemoryBlock& output);

/** HMAC-SHA-256 (RFC 2104) of message under key into out (32 bytes), through OpenSSL's
    EVP_MAC. Either length may be 0. False, with out zero-filled, only when OpenSSL fails
    (out of memory). */
bool hmacSha256 (const void* key, std::size_t keyLength, const void* message, std::size_t messageLength,
                 unsigned char* out);

/** HKDF-SHA-256 (RFC 5869, extract then expand) through OpenSSL's EVP_KDF: outLength bytes
    from the input key material, salt and info (any of them may be empty). False, with
    nothing written, when outLength is 0 or above 8160 (255 blocks of 32) or OpenSSL fails. */
bool hkdfSha256 (const void* ikm, std::size_t ikmLength, const void* salt, std::size_t saltLength,
                 const void* info, std::size_t infoLength, unsigned char* out, std::size_t outLength);

/** X25519 (RFC 7748) of a 32-byte scalar and a 32-byte u-coordinate into out (32 bytes),
    through OpenSSL's raw X25519 keys. The scalar is clamped and u read with bit 255
    cleared and taken modulo p, as the RFC says. False, with out zero-filled, when
    OpenSSL refuses: it does so for a low-order u, whose result is all zero. OpenSSL's
    copies of the scalar are wiped when its keys are freed. Any thread. */
bool x25519 (unsigned char* out, const unsigned char* scalar, const unsigned char* u);

/** Ed25519 verification (RFC 8032, pure Ed25519) of a 64-byte signature R || S by a
    32-byte public key over the message, through OpenSSL. True only for a valid
    signature: S must be below the group order, and a key or R that does not decode
    fails. Any thread. */
bool ed25519Verify (const unsigned char* signature, const unsigned char* publicKey, const void* message,
                    std::size_t messageLength);

/** Compares two byte strings of one length in a time that does not depend on where
    they differ (CRYPTO_memcmp). True when they are equal. */
bool constantTimeEqual (const void* a, const void* b, std::size_t size) noexcept;

/** Overwrites memory with zeros in a way the compiler does not remove (OPENSSL_cleanse). */
void wipe (void* data, std::size_t size) noexcept;

/** Fills the buffer with bytes from the kernel's cryptographic random source.
    False when the source could not deliver them. */
bool secureRandomBytes (void* destination, std::size_t size);
} // namespace RezovErizo::Platform
