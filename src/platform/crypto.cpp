/*
 * Wraps OpenSSL for digests, AES, key derivation, key agreement and signature checks, and
 * getrandom for random bytes. The AES functions share runCipher and runGcm, which check the sizes,
 * build the result in a local block and move it to output only after the last step has succeeded.
 * The functions that take raw pointers cannot check fixed-size buffers, so the caller must supply
 * the full length. OpenSSL failures come back as false, or as an empty block from the digest
 * functions.
 */
#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <sys/random.h>

namespace RezovErizo::Platform
{
namespace
{
constexpr std::size_t ivBytes = 16;
// Padding adds 1 to 16 bytes: a whole block when the input is already a multiple of 16.
constexpr std::size_t blockBytes = 16;
constexpr std::size_t gcmKeyBytes = 32;
constexpr std::size_t gcmNonceBytes = 12;
constexpr std::size_t gcmTagBytes = 16;

struct CipherContextDeleter
{
    // Runs on the early returns too, and the free also clears the key material held in the
    // context.
    void operator() (EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free (context); }
};

// Null for any other length, which runCipher turns into false before OpenSSL sees the key.
const EVP_CIPHER* cipherForKey (std::size_t keyBytes) noexcept
{
    switch (keyBytes)
    {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        case 32: return EVP_aes_256_cbc();
        default: return nullptr;
    }
}

bool runCipher (bool encrypt, const juce::MemoryBlock& input, const juce::MemoryBlock& key,
                const juce::MemoryBlock& iv, juce::MemoryBlock& output)
{
    const auto* cipher = cipherForKey (key.getSize());

    // OpenSSL takes and returns lengths as int, so the input plus one block of padding has to stay
    // within INT_MAX.
    if (cipher == nullptr || iv.getSize() != ivBytes || input.getSize() > static_cast<std::size_t> (INT_MAX) - blockBytes)
        return false;

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context (EVP_CIPHER_CTX_new());

    if (context == nullptr)
        return false;

    const auto* keyData = static_cast<const unsigned char*> (key.getData());
    const auto* ivData = static_cast<const unsigned char*> (iv.getData());

    if (EVP_CipherInit_ex (context.get(), cipher, nullptr, keyData, ivData, encrypt ? 1 : 0) != 1)
        return false;

    // PKCS#7 padding is OpenSSL's default; the output needs at most one block more than the input.
    juce::MemoryBlock result (input.getSize() + blockBytes);
    auto* out = static_cast<unsigned char*> (result.getData());
    int written = 0;

    // An empty input skips this and leaves written at 0. Encrypting it then gives one block of
    // padding; decrypting it fails at the final step.
    if (input.getSize() > 0
        && EVP_CipherUpdate (context.get(), out, &written, static_cast<const unsigned char*> (input.getData()),
                             static_cast<int> (input.getSize())) != 1)
        return false;

    int finalWritten = 0;

    // Writes the padded last block when encrypting. When decrypting it checks the padding, and
    // fails if the input was not a whole number of blocks.
    if (EVP_CipherFinal_ex (context.get(), out + written, &finalWritten) != 1)
        return false;

    // Cuts the block to what was written: 20 bytes reserve 36 and encrypt to 32, 16 from the
    // update and 16 from the final step.
    result.setSize (static_cast<std::size_t> (written + finalWritten));
    output = std::move (result);
    return true;
}
const unsigned char* bytesOf (const juce::MemoryBlock& block) noexcept
{
    return static_cast<const unsigned char*> (block.getData());
}

bool runGcm (bool encrypt, const juce::MemoryBlock& input, const juce::MemoryBlock& key, const juce::MemoryBlock& nonce,
             const juce::MemoryBlock& associated, juce::MemoryBlock& output)
{
    // A decryption input shorter than the tag is refused here, so the subtraction for textBytes
    // cannot wrap. The upper limits keep the casts to int in range.
    if (key.getSize() != gcmKeyBytes || nonce.getSize() != gcmNonceBytes
        || input.getSize() > static_cast<std::size_t> (INT_MAX) - gcmTagBytes
        || associated.getSize() > static_cast<std::size_t> (INT_MAX) || (! encrypt && input.getSize() < gcmTagBytes))
        return false;

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context (EVP_CIPHER_CTX_new());

    // Two init calls, because the nonce length can be set only once the cipher is known and must
    // be set before the nonce is read.
    if (context == nullptr
        || EVP_CipherInit_ex (context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_ctrl (context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int> (gcmNonceBytes), nullptr) != 1
        || EVP_CipherInit_ex (context.get(), nullptr, nullptr, bytesOf (key), bytesOf (nonce), encrypt ? 1 : 0) != 1)
        return false;

    int written = 0;
    // A null output tells OpenSSL that these bytes are only authenticated. They have to go in
    // before the text.
    if (associated.getSize() > 0
        && EVP_CipherUpdate (context.get(), nullptr, &written, bytesOf (associated), static_cast<int> (associated.getSize())) != 1)
        return false;

    const auto textBytes = encrypt ? input.getSize() : input.getSize() - gcmTagBytes;
    // Encrypting 100 bytes gives 116; decrypting those 116 gives 100.
    juce::MemoryBlock result (textBytes + (encrypt ? gcmTagBytes : 0));
    auto* out = static_cast<unsigned char*> (result.getData());

    if (textBytes > 0
        && EVP_CipherUpdate (context.get(), out, &written, bytesOf (input), static_cast<int> (textBytes)) != 1)
        return false;

    // The tag follows the ciphertext, so it starts at textBytes. It is copied because the ctrl
    // call takes a pointer to non-const data.
    if (! encrypt)
    {
        // The tag is checked by the final step.
        auto tag = juce::MemoryBlock (bytesOf (input) + textBytes, gcmTagBytes);
        if (EVP_CIPHER_CTX_ctrl (context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int> (gcmTagBytes), tag.getData()) != 1)
            return false;
    }

    int finalWritten = 0;
    // When the tag does not match, the decrypted bytes are dropped with result and never reach
    // output.
    if (EVP_CipherFinal_ex (context.get(), out + written, &finalWritten) != 1)
        return false;

    // The tag exists only after the final step. It fills the 16 bytes reserved behind the
    // ciphertext.
    if (encrypt
        && EVP_CIPHER_CTX_ctrl (context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int> (gcmTagBytes), out + textBytes) != 1)
        return false;

    output = std::move (result);
    return true;
}
} // namespace

// A failure gives an empty block, so check the size before reading 32 bytes.
juce::MemoryBlock sha256 (const void* data, std::size_t size)
{
    juce::MemoryBlock digest (32);
    unsigned int digestBytes = 0;

    if (EVP_Digest (data, size, static_cast<unsigned char*> (digest.getData()), &digestBytes, EVP_sha256(), nullptr) != 1
        || digestBytes != 32)
        return {};

    return digest;
}

// A null context is the failed or finished state: update then does nothing and finish returns an
// empty block.
Sha256Stream::Sha256Stream() : context (EVP_MD_CTX_new())
{
    if (context != nullptr && EVP_DigestInit_ex (static_cast<EVP_MD_CTX*> (context), EVP_sha256(), nullptr) != 1)
    {
        EVP_MD_CTX_free (static_cast<EVP_MD_CTX*> (context));
        context = nullptr;
    }
}

Sha256Stream::~Sha256Stream()
{
    // EVP_MD_CTX_free accepts null, so this also holds after finish or a failure.
    EVP_MD_CTX_free (static_cast<EVP_MD_CTX*> (context));
}

void Sha256Stream::update (const void* data, std::size_t size)
{
    // One failed update ends the stream, so that finish cannot return a digest that lacks a piece
    // of the data.
    if (context != nullptr && EVP_DigestUpdate (static_cast<EVP_MD_CTX*> (context), data, size) != 1)
    {
        EVP_MD_CTX_free (static_cast<EVP_MD_CTX*> (context));
        context = nullptr;
    }
}

juce::MemoryBlock Sha256Stream::finish()
{
    if (context == nullptr)
        return {};
    juce::MemoryBlock digest (32);
    unsigned int digestBytes = 0;
    // The context is freed and set to null whether or not this worked, so a second finish gives an
    // empty block and the destructor does not free it again.
    const bool done = EVP_DigestFinal_ex (static_cast<EVP_MD_CTX*> (context), static_cast<unsigned char*> (digest.getData()), &digestBytes) == 1;
    EVP_MD_CTX_free (static_cast<EVP_MD_CTX*> (context));
    context = nullptr;
    return done && digestBytes == 32 ? digest : juce::MemoryBlock();
}

juce::MemoryBlock sha256OfUtf8 (const juce::String& text)
{
    return sha256 (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

bool aesCbcEncrypt (const juce::MemoryBlock& input, const juce::MemoryBlock& key,
                    const juce::MemoryBlock& iv, juce::MemoryBlock& output)
{
    return runCipher (true, input, key, iv, output);
}

bool aesCbcDecrypt (const juce::MemoryBlock& input, const juce::MemoryBlock& key,
                    const juce::MemoryBlock& iv, juce::MemoryBlock& output)
{
    return runCipher (false, input, key, iv, output);
}

bool aesGcmEncrypt (const juce::MemoryBlock& plain, const juce::MemoryBlock& key, const juce::MemoryBlock& nonce,
                    const juce::MemoryBlock& associated, juce::MemoryBlock& output)
{
    return runGcm (true, plain, key, nonce, associated, output);
}

bool aesGcmDecrypt (const juce::MemoryBlock& input, const juce::MemoryBlock& key, const juce::MemoryBlock& nonce,
                    const juce::MemoryBlock& associated, juce::MemoryBlock& output)
{
    return runGcm (false, input, key, nonce, associated, output);
}

bool secureRandomBytes (void* destination, std::size_t size)
{
    auto* out = static_cast<unsigned char*> (destination);

    while (size > 0)
    {
        // getrandom may deliver fewer bytes than asked, for instance when a signal interrupts a
        // large request, so the loop continues behind the bytes it got. With flags 0 it waits
        // until the kernel's source is initialised.
        const auto got = ::getrandom (out, size, 0);

        if (got < 0)
        {
            // An interrupted call delivered nothing and is repeated. After any other error the
            // buffer may be partly filled and must not be used.
            if (errno == EINTR)
                continue;
            return false;
        }

        out += got;
        size -= static_cast<std::size_t> (got);
    }

    return true;
}
namespace
{
// OpenSSL takes a null pointer with length 0 badly in places; an empty input points here.
const unsigned char emptyInput[1] = { 0 };

const unsigned char* bytesOrEmpty (const void* data, std::size_t size) noexcept
{
    return size == 0 || data == nullptr ? emptyInput : static_cast<const unsigned char*> (data);
}
} // namespace

bool hmacSha256 (const void* key, std::size_t keyLength, const void* message, std::size_t messageLength,
                 unsigned char* out)
{
    constexpr std::size_t digestBytes = 32;
    bool done = false;
    if (EVP_MAC* mac = EVP_MAC_fetch (nullptr, "HMAC", nullptr))
    {
        if (EVP_MAC_CTX* context = EVP_MAC_CTX_new (mac))
        {
            // An array, not a literal, because the parameter constructor takes a non-const char
            // pointer; length 0 there means that it measures the string itself. The array has to
            // live until EVP_MAC_init has read it.
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = { OSSL_PARAM_construct_utf8_string (OSSL_MAC_PARAM_DIGEST, digest, 0),
                                          OSSL_PARAM_construct_end() };
            std::size_t written = 0;
            // One chain instead of early returns, so that the context and the mac are freed on
            // every path.
            done = EVP_MAC_init (context, bytesOrEmpty (key, keyLength), keyLength, params) == 1
                   && EVP_MAC_update (context, bytesOrEmpty (message, messageLength), messageLength) == 1
                   && EVP_MAC_final (context, out, &written, digestBytes) == 1 && written == digestBytes;
            EVP_MAC_CTX_free (context); // wipes the padded keys and the inner state
        }
        EVP_MAC_free (mac);
    }
    // Also covers a failed fetch or allocation, since done starts as false.
    if (! done)
        std::fill (out, out + digestBytes, static_cast<unsigned char> (0));
    return done;
}

bool hkdfSha256 (const void* ikm, std::size_t ikmLength, const void* salt, std::size_t saltLength,
                 const void* info, std::size_t infoLength, unsigned char* out, std::size_t outLength)
{
    // HKDF numbers its output blocks with a single byte, so it ends at 255 digests.
    constexpr std::size_t maxOutput = 255 * 32;
    if (outLength == 0 || outLength > maxOutput || out == nullptr)
        return false;

    // Derived into a buffer of our own, so that a failure leaves out untouched.
    std::unique_ptr<unsigned char[]> derived (new (std::nothrow) unsigned char[outLength]);
    if (derived == nullptr)
        return false;

    bool done = false;
    if (EVP_KDF* kdf = EVP_KDF_fetch (nullptr, "HKDF", nullptr))
    {
        if (EVP_KDF_CTX* context = EVP_KDF_CTX_new (kdf))
        {
            char digest[] = "SHA256";
            // Room for digest, key, salt, info and the end marker. The marker goes to index 2 with
            // neither salt nor info, and to index 4 with both.
            OSSL_PARAM params[5];
            std::size_t n = 0;
            params[n++] = OSSL_PARAM_construct_utf8_string (OSSL_KDF_PARAM_DIGEST, digest, 0);
            params[n++] = OSSL_PARAM_construct_octet_string (OSSL_KDF_PARAM_KEY, const_cast<unsigned char*> (bytesOrEmpty (ikm, ikmLength)), ikmLength);
            // No salt is a salt of 32 zero bytes (RFC 5869, 2.2), which is what OpenSSL uses
            // when none is given.
            if (saltLength > 0)
                params[n++] = OSSL_PARAM_construct_octet_string (OSSL_KDF_PARAM_SALT, const_cast<unsigned char*> (bytesOrEmpty (salt, saltLength)), saltLength);
            if (infoLength > 0)
                params[n++] = OSSL_PARAM_construct_octet_string (OSSL_KDF_PARAM_INFO, const_cast<unsigned char*> (bytesOrEmpty (info, infoLength)), infoLength);
            params[n] = OSSL_PARAM_construct_end();
            done = EVP_KDF_derive (context, derived.get(), outLength, params) == 1;
            EVP_KDF_CTX_free (context); // wipes the pseudorandom key
        }
        EVP_KDF_free (kdf);
    }
    if (done)
        std::copy (derived.get(), derived.get() + outLength, out);
    // Wiped on failure as well, because the unique_ptr frees the memory without clearing it.
    OPENSSL_cleanse (derived.get(), outLength);
    return done;
}

namespace
{
struct PkeyDeleter
{
    void operator() (EVP_PKEY* key) const noexcept { EVP_PKEY_free (key); } // frees private bytes wiped
};
struct PkeyContextDeleter
{
    void operator() (EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free (context); }
};
struct DigestContextDeleter
{
    void operator() (EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free (context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
} // namespace

bool x25519 (unsigned char* out, const unsigned char* scalar, const unsigned char* u)
{
    constexpr std::size_t bytes = 32;
    unsigned char result[bytes] {};
    // Goes in as the room in result and comes back as the number of bytes derived, which must be
    // 32.
    std::size_t written = bytes;
    bool done = false;
    {
        // The inner block frees both keys before the result is copied out. A key that could not be
        // made is null and leaves done false.
        Pkey own (EVP_PKEY_new_raw_private_key (EVP_PKEY_X25519, nullptr, scalar, bytes));
        Pkey peer (EVP_PKEY_new_raw_public_key (EVP_PKEY_X25519, nullptr, u, bytes));
        if (own != nullptr && peer != nullptr)
        {
            std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context (EVP_PKEY_CTX_new (own.get(), nullptr));
            // OpenSSL refuses an all-zero shared secret at the derive step.
            done = context != nullptr && EVP_PKEY_derive_init (context.get()) == 1
                   && EVP_PKEY_derive_set_peer (context.get(), peer.get()) == 1
                   && EVP_PKEY_derive (context.get(), result, &written) == 1 && written == bytes;
        }
    }
    // out is written only after scalar and u have been read, so it may be the same buffer as
    // either of them.
    if (done)
        std::copy (result, result + bytes, out);
    else
        std::fill (out, out + bytes, static_cast<unsigned char> (0));
    // Clears the shared secret from the stack; a plain fill just before the return could be
    // optimised away.
    OPENSSL_cleanse (result, bytes);
    return done;
}

bool ed25519Verify (const unsigned char* signature, const unsigned char* publicKey, const void* message,
                    std::size_t messageLength)
{
    Pkey key (EVP_PKEY_new_raw_public_key (EVP_PKEY_ED25519, nullptr, publicKey, 32));
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context (EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
    // one call, hence no update steps.
    if (key == nullptr || context == nullptr
        || EVP_DigestVerifyInit (context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // The call gives 0 for a signature that does not match and may give a negative value for other
    // errors, so only 1 counts as valid.
    return EVP_DigestVerify (context.get(), signature, 64, bytesOrEmpty (message, messageLength), messageLength) == 1;
}

bool constantTimeEqual (const void* a, const void* b, std::size_t size) noexcept
{
    // With size 0 the pointers are not read and may be null.
    return size == 0 || CRYPTO_memcmp (a, b, size) == 0;
}

void wipe (void* data, std::size_t size) noexcept
{
    if (data != nullptr && size > 0)
        OPENSSL_cleanse (data, size);
}
} // namespace RezovErizo::Platform
