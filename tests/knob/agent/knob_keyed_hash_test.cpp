/*
 * Checks the HMAC-SHA256 and HKDF-SHA256 functions against fixed answers, against the openssl
 * command line tool and through their own self test. Small helpers build byte vectors for keys,
 * messages, salts and infos, and outputs are compared as lower-case hex strings, the form to which
 * the text printed by openssl is also reduced. The two tests that run openssl start it through a
 * shell, so they need a command with the mac and kdf subcommands on the path, and they pass the
 * message as a file in a temporary folder. One input sequence is repeatable from its seed and the
 * other is drawn anew, so a failure in the second must be read from its printed values.
 */
#include "knob/agent/knob_keyed_hash.h"

#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// Writes the high four bits of each byte first, so 0x0b becomes "0b" and the text is exactly twice
// as long as the data.
std::string toHex (const uint8_t* data, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i)
        out += std::string { digits[data[i] >> 4], digits[data[i] & 15] };
    return out;
}

// The parentheses matter: braces would pick the vector's list constructor instead of count copies
// of value.
Bytes repeated (uint8_t value, size_t count) { return Bytes (count, value); }

// Takes the characters without a terminating zero, so "Jefe" is a key of 4 bytes.
Bytes text (const std::string& s) { return Bytes (s.begin(), s.end()); }

// The range excludes its end: counting (1, 26) is the 25 bytes 0x01 to 0x19. The loop runs on int
// so that an end of 0x100 works and the last byte is 0xff.
Bytes counting (int from, int to)
{
    Bytes out;
    for (int i = from; i < to; ++i)
        out.push_back (static_cast<uint8_t> (i));
    return out;
}

/** What a command prints on its standard output, trimmed. */
std::string run (const std::string& command)
{
    std::string out;
    // A pipe that cannot be opened leaves the result empty. The callers compare it with the hex of
    // at least one byte, so that shows as a mismatch and not as a pass.
    if (FILE* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        while (const auto got = std::fread (buffer, 1, sizeof (buffer), pipe))
            out.append (buffer, got);
        ::pclose (pipe);
    }
    while (! out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The kdf subcommand prints upper-case pairs with colons and mac prints plain upper-case hex; both
// end up in the form toHex writes, so "3C:B2:5F" becomes "3cb25f".
std::string lowerNoColons (std::string s)
{
    std::string out;
    for (char c : s)
        if (c != ':')
            out += static_cast<char> (std::tolower (static_cast<unsigned char> (c)));
    return out;
}

// A linear congruential generator that wraps modulo 2^32: the same count and seed give the same
// bytes on each run. The byte comes from bits 16 to 23 because the low bits of such a generator
// repeat after a short period. With seed 7 the first state is 3429651764, which gives 0x6c.
Bytes pseudoRandom (size_t count, uint32_t seed)
{
    Bytes out (count);
    for (auto& byte : out)
    {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t> (seed >> 16);
    }
    return out;
}
} // namespace

TEST (KeyedHash, HmacMatchesTheStandardCases)
{
    struct Case
    {
        Bytes key, data;
        std::string mac; // a prefix of the digest where the case is truncated
    };
    // The keys are 20, 4, 20, 25, 20, 131 and 131 bytes long. The last two exceed SHA-256's
    // 64-byte block, so HMAC must hash the key before using it; the others are padded with zeros.
    const std::vector<Case> cases {
        { repeated (0x0b, 20), text ("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
        { text ("Jefe"), text ("what do ya want for nothing?"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
        { repeated (0xaa, 20), repeated (0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe" },
        { counting (1, 26), repeated (0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b" },
        { repeated (0x0c, 20), text ("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b" },
        { repeated (0xaa, 131), text ("Test Using Larger Than Block-Size Key - Hash Key First"),
          "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
        { repeated (0xaa, 131),
          text ("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
                "hashed before being used by the HMAC algorithm."),
          "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2" },
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        uint8_t out[32] {};
        RezovErizo::hmacSha256 (cases[i].key.data(), cases[i].key.size(), cases[i].data.data(), cases[i].data.size(), out);
        // The digest is cut to the length of the expected text. For the fifth case that is 32
        // digits, so only the first 16 of the 32 bytes are compared.
        EXPECT_EQ (toHex (out, 32).substr (0, cases[i].mac.size()), cases[i].mac) << "case " << i + 1;
    }
}

TEST (KeyedHash, HkdfMatchesTheStandardCases)
{
    struct Case
    {
        Bytes ikm, salt, info;
        std::string okm;
    };
    // The first and third cases ask for 42 bytes, one whole 32-byte block and 10 bytes of the
    // next; the second asks for 82 and so reaches a third block. The third case has no salt and no
    // info, and data() of its empty vectors may be null.
    const std::vector<Case> cases {
        { repeated (0x0b, 22), counting (0, 13), counting (0xf0, 0xfa),
          "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865" },
        { counting (0, 0x50), counting (0x60, 0xb0), counting (0xb0, 0x100),
          "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b83677"
          "93a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87" },
        { repeated (0x0b, 22), {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8" },
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        Bytes out (cases[i].okm.size() / 2);
        ASSERT_TRUE (RezovErizo::hkdfSha256 (cases[i].ikm.data(), cases[i].ikm.size(), cases[i].salt.data(), cases[i].salt.size(),
                                             cases[i].info.data(), cases[i].info.size(), out.data(), out.size()));
        EXPECT_EQ (toHex (out.data(), out.size()), cases[i].okm) << "case " << i + 1;
    }
}

// HKDF numbers its 32-byte blocks with one byte, counting from 1, so 255 * 32 = 8160 bytes is the
// most it can give.
TEST (KeyedHash, HkdfRefusesLengthsOutsideOneTo8160AndWritesNothing)
{
    const auto ikm = repeated (0x0b, 22);
    for (const size_t length : { size_t (0), size_t (8161), size_t (20000) })
    {
        // One byte more than the length asked for, so that even length 0 has a byte to watch. The
        // 0x5a fill makes a write inside or just past the requested range visible.
        Bytes out (length + 1, 0x5a);
        EXPECT_FALSE (RezovErizo::hkdfSha256 (ikm.data(), ikm.size(), nullptr, 0, nullptr, 0, out.data(), length)) << length;
        EXPECT_EQ (out, Bytes (length + 1, 0x5a)) << length;
    }
    // The same arguments with the largest allowed length succeed, so the refusals above come from
    // the length and not from the null salt and info.
    Bytes out (8160);
    EXPECT_TRUE (RezovErizo::hkdfSha256 (ikm.data(), ikm.size(), nullptr, 0, nullptr, 0, out.data(), out.size()));
}

TEST (KeyedHash, AgreesWithTheOpensslCommandOverKeyLengthsAroundTheBlock)
{
    // createTempFile only picks an unused name; the folder exists after createDirectory.
    const auto folder = juce::File::createTempFile ("keyed");
    ASSERT_TRUE (folder.createDirectory());
    const auto message = pseudoRandom (300, 7);
    const auto messageFile = folder.getChildFile ("message");
    ASSERT_TRUE (messageFile.replaceWithData (message.data(), message.size()));

    // HMAC pads a key of up to 64 bytes and hashes a longer one, so 63, 64 and 65 stand on both
    // sides of that switch. Length 0 checks that an empty key behaves like openssl's empty hexkey.
    for (const size_t keyLength : { size_t (0), size_t (63), size_t (64), size_t (65), size_t (200) })
    {
        const auto key = pseudoRandom (keyLength, static_cast<uint32_t> (keyLength + 1));
        const auto keyHex = toHex (key.data(), key.size());
        uint8_t mac[32] {};
        RezovErizo::hmacSha256 (key.data(), key.size(), message.data(), message.size(), mac);
        const auto expected = lowerNoColons (run ("openssl mac -digest SHA256 -macopt hexkey:" + keyHex + " -in "
                                                  + messageFile.getFullPathName().toStdString() + " HMAC"));
        EXPECT_EQ (toHex (mac, 32), expected) << "key of " << keyLength;

        // Less than one 32-byte block, exactly one, one byte into the second, 31 whole blocks and
        // 8 bytes, and the longest output there is.
        for (const size_t outLength : { size_t (1), size_t (32), size_t (33), size_t (1000), size_t (8160) })
        {
            const auto salt = pseudoRandom (17, 3);
            const auto info = pseudoRandom (9, 5);
            Bytes okm (outLength);
            ASSERT_TRUE (RezovErizo::hkdfSha256 (key.data(), key.size(), salt.data(), salt.size(), info.data(), info.size(),
                                                 okm.data(), okm.size()));
            const auto derived = lowerNoColons (run ("openssl kdf -keylen " + std::to_string (outLength)
                                                     + " -kdfopt digest:SHA256 -kdfopt hexkey:" + keyHex + " -kdfopt hexsalt:"
                                                     + toHex (salt.data(), salt.size()) + " -kdfopt hexinfo:"
                                                     + toHex (info.data(), info.size()) + " HKDF"));
            EXPECT_EQ (toHex (okm.data(), okm.size()), derived) << "key of " << keyLength << ", " << outLength << " bytes";
        }
    }
    folder.deleteRecursively();
}

TEST (KeyedHash, SelfTestPassesAndFailsWithABrokenHmac)
{
    EXPECT_TRUE (RezovErizo::keyedHashSelfTestPasses());
    // The unary plus turns the lambda, which captures nothing, into a plain function pointer. The
    // true HMAC is computed first and then one bit of its last byte is flipped, so a self test
    // that compared only the leading bytes of a digest would miss it.
    const auto broken = +[] (const uint8_t* k, size_t kl, const uint8_t* m, size_t ml, uint8_t* out) {
        RezovErizo::hmacSha256 (k, kl, m, ml, out);
        out[31] ^= 1;
    };
    EXPECT_FALSE (RezovErizo::keyedHashSelfTestPasses (broken));
}

// Keys, messages and lengths drawn afresh on each run, against the openssl command; a
// shorter HKDF output is always the start of a longer one.
TEST (KeyedHash, AgreesWithTheOpensslCommandOnRandomKeysAndLengths)
{
    const auto folder = juce::File::createTempFile ("keyed_random");
    ASSERT_TRUE (folder.createDirectory());
    juce::Random random;
    const auto draw = [&random] (size_t count) {
        Bytes out (count);
        for (auto& b : out)
            b = static_cast<uint8_t> (random.nextInt (256));
        return out;
    };
    for (int round = 0; round < 6; ++round)
    {
        // 1 to 150 bytes, so that keys fall on both sides of the 64-byte block.
        const auto key = draw (static_cast<size_t> (1 + random.nextInt (150)));
        // The first round has an empty message for certain; the others draw 0 to 399 bytes.
        const auto message = draw (round == 0 ? 0 : static_cast<size_t> (random.nextInt (400)));
        const auto messageFile = folder.getChildFile ("message" + juce::String (round));
        // replaceWithData deletes the file when given no bytes, and openssl needs a file to read,
        // so an empty message is made with create().
        ASSERT_TRUE (message.empty() ? messageFile.create().wasOk() : messageFile.replaceWithData (message.data(), message.size()));
        uint8_t mac[32] {};
        RezovErizo::hmacSha256 (key.data(), key.size(), message.data(), message.size(), mac);
        const auto keyHex = toHex (key.data(), key.size());
        EXPECT_EQ (toHex (mac, 32), lowerNoColons (run ("openssl mac -digest SHA256 -macopt hexkey:" + keyHex + " -in "
                                                        + messageFile.getFullPathName().toStdString() + " HMAC")))
            << "key " << keyHex << ", message of " << message.size();

        const auto salt = draw (static_cast<size_t> (1 + random.nextInt (40)));
        const auto info = draw (static_cast<size_t> (1 + random.nextInt (40)));
        const auto length = static_cast<size_t> (1 + random.nextInt (8160));
        Bytes okm (length);
        ASSERT_TRUE (RezovErizo::hkdfSha256 (key.data(), key.size(), salt.data(), salt.size(), info.data(), info.size(), okm.data(),
                                             okm.size()));
        EXPECT_EQ (toHex (okm.data(), okm.size()),
                   lowerNoColons (run ("openssl kdf -keylen " + std::to_string (length) + " -kdfopt digest:SHA256 -kdfopt hexkey:"
                                       + keyHex + " -kdfopt hexsalt:" + toHex (salt.data(), salt.size()) + " -kdfopt hexinfo:"
                                       + toHex (info.data(), info.size()) + " HKDF")))
            << length << " bytes";

        // The output length is not an input to HKDF's blocks, so the longest output for the same
        // key, salt and info must begin with the shorter one.
        Bytes longest (8160);
        ASSERT_TRUE (RezovErizo::hkdfSha256 (key.data(), key.size(), salt.data(), salt.size(), info.data(), info.size(),
                                             longest.data(), longest.size()));
        EXPECT_TRUE (std::equal (okm.begin(), okm.end(), longest.begin())) << length << " bytes are a prefix of 8160";
    }
    folder.deleteRecursively();
}
