/*
 * Checks the hash, cipher and random functions against published vectors and by round trips. Keys,
 * texts and results are written as hex and pass through two small helpers on the way in and out.
 * The cipher tests encrypt first and feed that result to decryption, then repeat the decryption
 * with something changed. The failure cases also look at the output block, which a refused
 * decryption must leave as it was.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <set>

namespace RezovErizo::Platform
{
namespace
{
juce::MemoryBlock fromHex (const char* hex)
{
    juce::MemoryBlock block;
    block.loadFromHexString (hex);
    return block;
}

// A group size of 0 leaves out the spaces JUCE would put between bytes, so the result compares
// directly with the lowercase vectors.
juce::String toHex (const juce::MemoryBlock& block)
{
    return juce::String::toHexString (block.getData(), static_cast<int> (block.getSize()), 0);
}

// NIST SP 800-38A, appendix F.2: the four-block CBC example.
constexpr const char* nistPlaintext = "6bc1bee22e409f96e93d7e117393172a"
                                      "ae2d8a571e03ac9c9eb76fac45af8e51"
                                      "30c81c46a35ce411e5fbc1191a0a52ef"
                                      "f69f2445df4f9b17ad2b417be66c3710";
constexpr const char* nistIv = "000102030405060708090a0b0c0d0e0f";

// The fields are hex text. The ciphertext holds the four standard blocks only, without the padding
// block that aesCbcEncrypt adds.
struct CbcVector
{
    const char* name;
    const char* key;
    const char* ciphertext;
};

// The length of the key alone picks the variant: 16 bytes for AES-128, 32 for AES-256. Both rows
// share the plaintext and the initial vector above.
const CbcVector cbcVectors[] = {
    { "AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7" },
    { "AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b" },
};
} // namespace

TEST (PlatformCrypto, Sha256MatchesTheStandardVectors)
{
    struct Case { const char* text; const char* digest; };
    const Case cases[] = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (toHex (sha256OfUtf8 (c.text)), c.digest) << "input \"" << c.text << "\"";
        // The same bytes in pieces of every size up to 7, and in none.
        for (std::size_t piece = 1; piece <= 7; ++piece)
        {
            Sha256Stream stream;
            const std::string text (c.text);
            // The last piece is cut to what is left: "abc" in pieces of 2 goes in as 2 bytes and
            // then 1. For the empty text the loop never runs, so finish is called on a stream that
            // got no update.
            for (std::size_t at = 0; at < text.size(); at += piece)
                stream.update (text.data() + at, std::min (piece, text.size() - at));
            EXPECT_EQ (toHex (stream.finish()), c.digest) << "pieces of " << piece;
        }
    }
    EXPECT_EQ (Sha256Stream().finish().getSize(), 32u);
}

TEST (PlatformCrypto, AesCbcMatchesNistVectorsAndAddsOnePaddingBlock)
{
    for (const auto& v : cbcVectors)
    {
        SCOPED_TRACE (v.name);
        juce::MemoryBlock ciphertext;
        ASSERT_TRUE (aesCbcEncrypt (fromHex (nistPlaintext), fromHex (v.key), fromHex (nistIv), ciphertext));

        // A whole-block input gets a full block of PKCS#7 padding after the standard blocks.
        ASSERT_EQ (ciphertext.getSize(), 80u);
        // Only the first 64 of the 80 bytes are compared, because the vector has no padding block.
        EXPECT_EQ (toHex (juce::MemoryBlock (ciphertext.getData(), 64)), v.ciphertext);

        juce::MemoryBlock plaintext;
        // Decryption must take the padding off again, which brings the 80 bytes back to the 64 of
        // the plaintext.
        ASSERT_TRUE (aesCbcDecrypt (ciphertext, fromHex (v.key), fromHex (nistIv), plaintext));
        EXPECT_EQ (toHex (plaintext), nistPlaintext);
    }
}

// Padding is always added, so the size goes up to the next whole block even from a full one: 15
// bytes give 16, 16 give 32 and 33 give 48.
TEST (PlatformCrypto, AesCbcRoundTripsEveryLengthAroundABlock)
{
    // A SHA-256 digest is 32 bytes, the right length for an AES-256 key.
    const auto key = sha256OfUtf8 ("round trip key");
    const juce::MemoryBlock iv (16, true);

    for (size_t length = 0; length <= 33; ++length)
    {
        juce::MemoryBlock plain (length);
        // Neighbouring bytes differ (1, 8, 15 and so on), so a shifted or swapped byte would show
        // in the comparison.
        for (size_t i = 0; i < length; ++i)
            plain[i] = static_cast<char> (i * 7 + 1);

        juce::MemoryBlock cipher, back;
        ASSERT_TRUE (aesCbcEncrypt (plain, key, iv, cipher));
        EXPECT_EQ (cipher.getSize(), (length / 16 + 1) * 16) << "length " << length;
        ASSERT_TRUE (aesCbcDecrypt (cipher, key, iv, back));
        EXPECT_EQ (back, plain) << "length " << length;
    }
}

TEST (PlatformCrypto, DecryptWithWrongKeyOrDamagedInputFailsAndLeavesOutputAlone)
{
    // CBC carries no tag, so a wrong key shows only through padding that does not fit. About one
    // wrong key in 256 yields a last block that passes as padded; the fixed strings here keep the
    // result the same on every run, but changing them can change it.
    const auto key = sha256OfUtf8 ("right key");
    const auto otherKey = sha256OfUtf8 ("wrong key");
    const juce::MemoryBlock iv (16, true);
    juce::MemoryBlock cipher;
    ASSERT_TRUE (aesCbcEncrypt (juce::MemoryBlock ("{\"accessToken\":\"a\"}", 20), key, iv, cipher));

    const juce::MemoryBlock untouched ("keep", 4);

    // The same block goes through all three refused calls, so each one is checked for leaving it
    // alone.
    auto output = untouched;
    EXPECT_FALSE (aesCbcDecrypt (cipher, otherKey, iv, output));
    EXPECT_EQ (output, untouched);

    auto notWholeBlocks = cipher;
    // The 20 bytes of text were padded to 32; cutting 3 leaves 29, which is not a multiple of 16.
    notWholeBlocks.setSize (cipher.getSize() - 3);
    EXPECT_FALSE (aesCbcDecrypt (notWholeBlocks, key, iv, output));
    EXPECT_EQ (output, untouched);

    // Even an empty text encrypts to one block of padding, so an empty ciphertext cannot be valid.
    EXPECT_FALSE (aesCbcDecrypt ({}, key, iv, output));
    EXPECT_EQ (output, untouched);
}

TEST (PlatformCrypto, RefusesKeysAndVectorsOfTheWrongSize)
{
    juce::MemoryBlock output;
    const juce::MemoryBlock plain ("text", 4);
    // Each call has one wrong size and one right one, so a refusal can be traced to the key here
    // and to the vector in the next call.
    EXPECT_FALSE (aesCbcEncrypt (plain, juce::MemoryBlock (31, true), juce::MemoryBlock (16, true), output));
    EXPECT_FALSE (aesCbcEncrypt (plain, juce::MemoryBlock (32, true), juce::MemoryBlock (8, true), output));
    EXPECT_EQ (output.getSize(), 0u);
}

// McGrew and Viega's published GCM test cases 14 (AES-256, no associated data) and 16 (with it).
TEST (PlatformCrypto, AesGcmMatchesThePublishedVectorsAndRefusesAnyChange)
{
    struct Case
    {
        // The last field is the ciphertext followed directly by the 16-byte tag, the layout
        // aesGcmEncrypt writes. GCM adds no padding: the 60 bytes of the second case seal to 76.
        const char *key, *nonce, *plain, *associated, *cipherAndTag;
    };
    const Case cases[] = {
        { "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
          "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919" },
        { "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
          "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
          "feedfacedeadbeeffeedfacedeadbeefabaddad2",
          "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
          "76fc6ece0f4e1768cddf8853bb2d551b" },
    };

    for (const auto& c : cases)
    {
        const auto key = fromHex (c.key), nonce = fromHex (c.nonce), associated = fromHex (c.associated);
        juce::MemoryBlock sealed, opened;
        ASSERT_TRUE (aesGcmEncrypt (fromHex (c.plain), key, nonce, associated, sealed));
        EXPECT_EQ (toHex (sealed), c.cipherAndTag);
        ASSERT_TRUE (aesGcmDecrypt (sealed, key, nonce, associated, opened));
        EXPECT_EQ (toHex (opened), c.plain);

        // One bit changed in the text, in the tag, in the nonce or in the associated data.
        const auto flipped = [] (juce::MemoryBlock block, std::size_t at) {
            // The block is passed by value, so the flip changes a copy and the sealed data stays
            // good for the next change.
            block[at] = static_cast<char> (block[at] ^ 1);
            return block;
        };
        struct Change
        {
            juce::MemoryBlock sealed, nonce, associated;
        };
        // The sealed block starts with the text and ends with the tag, so its first and last bytes
        // reach one each.
        std::vector<Change> changes { { flipped (sealed, 0), nonce, associated },
                                      { flipped (sealed, sealed.getSize() - 1), nonce, associated },
                                      { sealed, flipped (nonce, 5), associated } };
        // Without associated data there is no byte to flip, and index 0 would lie outside the
        // block.
        if (! associated.isEmpty())
            changes.push_back ({ sealed, nonce, flipped (associated, 0) });

        for (const auto& change : changes)
        {
            const juce::MemoryBlock untouched ("keep", 4);
            auto output = untouched;
            EXPECT_FALSE (aesGcmDecrypt (change.sealed, key, change.nonce, change.associated, output));
            EXPECT_EQ (output, untouched);
        }
        EXPECT_FALSE (aesGcmDecrypt (sealed, fromHex (c.nonce) /* a 12-byte block is no key */, nonce, associated, opened));
    }
}

TEST (PlatformCrypto, SecureRandomFillsBuffersThatDiffer)
{
    std::set<juce::String> seen;

    for (int i = 0; i < 8; ++i)
    {
        // The block starts as zeros, so a call that reported success without filling it would give
        // equal blocks and a smaller set.
        juce::MemoryBlock block (32, true);
        ASSERT_TRUE (secureRandomBytes (block.getData(), block.getSize()));
        seen.insert (toHex (block));
    }

    // Two equal blocks among eight of 32 random bytes are too unlikely to make this fail by
    // chance.
    EXPECT_EQ (seen.size(), 8u);
    // Asking for no bytes succeeds even with a null pointer.
    EXPECT_TRUE (secureRandomBytes (nullptr, 0));
}
} // namespace RezovErizo::Platform
