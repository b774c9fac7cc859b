/*
 * Checks X25519 and Ed25519 verification in two ways: against published answers, and against the
 * openssl command, which the shell must be able to find. Keys, scalars and signatures are raw
 * bytes, turned from hex and back by the small helpers on top, and little-endian where they are
 * numbers. The X25519 answers are mostly computed through ladder and the Ed25519 ones checked
 * through verify, where 0 means accepted and -1 refused. The last two tests swap in broken X25519
 * functions, first to see the self-test reject them, then to see that an engine given one neither
 * serves nor makes a server.
 */
#include "ed25519_vectors.h"
#include "knob/agent/knob_crypto.h"
#include "knob_engine_fixture.h"

#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;

Bytes fromHex (const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back (static_cast<uint8_t> (std::stoul (hex.substr (i, 2), nullptr, 16)));
    return out;
}

// hex may hold at most 32 bytes, since the copy is not limited to k; a shorter one is filled up
// with zeros.
Key key (const std::string& hex)
{
    const auto bytes = fromHex (hex);
    Key k {};
    std::copy (bytes.begin(), bytes.end(), k.begin());
    return k;
}

std::string toHex (const uint8_t* data, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Braces make a string of these two characters; with parentheses the first would be taken as a
    // count.
    for (size_t i = 0; i < size; ++i)
        out += std::string { digits[data[i] >> 4], digits[data[i] & 15] };
    return out;
}

std::string hexOf (const Key& k) { return toHex (k.data(), k.size()); }

Key ladder (const Key& scalar, const Key& u)
{
    Key out {};
    x25519 (out.data(), scalar.data(), u.data());
    return out;
}

/** Exit status of a shell command (its output thrown away). */
int shell (const std::string& command) { return std::system ((command + " >/dev/null 2>&1").c_str()); }

void writeBytes (const juce::File& file, const Bytes& bytes) { file.replaceWithData (bytes.data(), bytes.size()); }

Bytes readBytes (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    const auto* p = static_cast<const uint8_t*> (block.getData());
    return Bytes (p, p + block.getSize());
}

Bytes concat (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// The lengths of the first two are not passed on: signature must hold 64 bytes and publicKey 32.
int verify (const Bytes& signature, const Bytes& publicKey, const Bytes& message)
{
    return ed25519Verify (signature.data(), publicKey.data(), message.data(), message.size());
}
} // namespace

TEST (KnobCrypto, X25519GivesThePublishedAnswers)
{
    // RFC 7748, section 5.2: two single products.
    EXPECT_EQ (hexOf (ladder (key ("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                              key ("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
               "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    EXPECT_EQ (hexOf (ladder (key ("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                              key ("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
               "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

    // Section 5.2's iteration: k, u := X25519(k, u), k, starting from k = u = 9.
    Key k {}, u {};
    k[0] = u[0] = 9;
    for (int i = 1; i <= 1000; ++i)
    {
        // The new product needs the old k and u, so it is made before either is replaced. Every
        // step feeds the next, so one wrong product among the thousand spoils the final value.
        const auto next = ladder (k, u);
        u = k;
        k = next;
        if (i == 1)
            EXPECT_EQ (hexOf (k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
    EXPECT_EQ (hexOf (k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

    // Section 6.1: both public keys and the shared secret from either side.
    const auto alice = key ("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = key ("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Key nine {};
    nine[0] = 9;
    const auto alicePublic = ladder (alice, nine);
    const auto bobPublic = ladder (bob, nine);
    EXPECT_EQ (hexOf (alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ (hexOf (bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    EXPECT_EQ (hexOf (ladder (alice, bobPublic)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ (hexOf (ladder (bob, alicePublic)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    // A low-order u gives 32 zero bytes, also over a buffer that held something.
    for (const auto& lowOrder : { Key {}, key ("0100000000000000000000000000000000000000000000000000000000000000"),
                                  key ("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f") })
    {
        // The three inputs are 0, 1 and p - 1, where p = 2^255 - 19: its lowest byte is 0xed, so p
        // - 1 begins with ec.
        Key out;
        out.fill (0x5A);
        x25519 (out.data(), alice.data(), lowOrder.data());
        EXPECT_EQ (out, Key {}) << hexOf (lowOrder);
    }

    // The caller's scalar is not clamped in place.
    auto unclamped = key ("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    // Clamping clears the low three bits and the top bit, so done in place it would turn the first
    // byte into f8 and the last into 7f. The product itself is not needed.
    ladder (unclamped, nine);
    EXPECT_EQ (hexOf (unclamped), std::string (64, 'f'));
}

TEST (KnobCrypto, X25519AgreesWithTheOpensslCommand)
{
    juce::TemporaryFile folderFile;
    const auto folder = folderFile.getFile();
    ASSERT_TRUE (folder.createDirectory());
    // DER headers that the 32 raw key bytes complete. The second byte counts what follows it: 0x2e
    // = 46 = 14 + 32 here, and 0x2a = 42 = 10 + 32 for the public key.
    const Bytes privatePrefix = fromHex ("302e020100300506032b656e04220420");
    const Bytes publicPrefix = fromHex ("302a300506032b656e032100");

    // A fixed seed repeats the same eight cases on every run, so the n in a failure message is
    // enough to find the case again.
    std::mt19937 random (7748);
    for (int n = 0; n < 8; ++n)
    {
        Key scalar {}, u {};
        for (auto& b : scalar)
            b = static_cast<uint8_t> (random());
        for (auto& b : u)
            b = static_cast<uint8_t> (random());
        // Only 19 of the 2^255 values left once the top bit is ignored are p or more, so random
        // bytes would practically never test their reduction; such values are set by hand.
        if (n == 0) // u = 2^256 - 1: bit 255 cleared gives p + 18
            u.fill (0xff);
        if (n == 1) // u = p + 5 exactly, which reads as 5
            u = key ("f1ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
        if (n == 2)
            u[31] |= 0x80; // the top bit is ignored

        const auto priv = folder.getChildFile ("priv.der");
        const auto peer = folder.getChildFile ("peer.der");
        const auto out = folder.getChildFile ("out.bin");
        // Otherwise a command that wrote nothing would leave the last round's answer to be
        // compared.
        out.deleteFile();
        writeBytes (priv, concat (privatePrefix, Bytes (scalar.begin(), scalar.end())));
        writeBytes (peer, concat (publicPrefix, Bytes (u.begin(), u.end())));
        // A missing openssl gives a non-zero status too, so the test then fails and is not
        // skipped.
        ASSERT_EQ (shell ("openssl pkeyutl -derive -keyform DER -inkey '" + priv.getFullPathName().toStdString()
                          + "' -peerform DER -peerkey '" + peer.getFullPathName().toStdString() + "' -out '"
                          + out.getFullPathName().toStdString() + "'"),
                   0)
            << n;
        const auto theirs = readBytes (out);
        const auto ours = ladder (scalar, u);
        EXPECT_EQ (toHex (theirs.data(), theirs.size()), hexOf (ours)) << n;
    }
    // The folder still holds the last round's files, and the temporary file object removes only an
    // empty one.
    folder.deleteRecursively();
}

TEST (KnobCrypto, Ed25519VerifiesThePublishedSignaturesAndRefusesEveryFlippedBit)
{
    for (const auto& v : ed25519Vectors)
    {
        SCOPED_TRACE (v.name);
        const auto publicKey = fromHex (v.publicKey);
        const auto message = fromHex (v.message);
        const auto signature = fromHex (v.signature);
        ASSERT_EQ (signature.size(), 64u);
        EXPECT_EQ (verify (signature, publicKey, message), 0);

        // Successes are counted and checked once, which keeps a broken verifier from printing
        // hundreds of failures. Signature bit 300, for instance, is byte 37 with mask 0x10 (300 =
        // 37 * 8 + 4), in the S half.
        int accepted = 0;
        for (size_t bit = 0; bit < 512; ++bit)
        {
            auto changed = signature;
            changed[bit / 8] ^= static_cast<uint8_t> (1u << (bit % 8));
            accepted += verify (changed, publicKey, message) == 0;
        }
        for (size_t bit = 0; bit < message.size() * 8; ++bit)
        {
            auto changed = message;
            changed[bit / 8] ^= static_cast<uint8_t> (1u << (bit % 8));
            accepted += verify (signature, publicKey, changed) == 0;
        }
        // A changed key may fail to decode or may decode to another point; both must end in a
        // refusal.
        for (size_t bit = 0; bit < 256; ++bit)
        {
            auto changed = publicKey;
            changed[bit / 8] ^= static_cast<uint8_t> (1u << (bit % 8));
            accepted += verify (signature, changed, message) == 0;
        }
        EXPECT_EQ (accepted, 0);

        // S + L is the same residue but not canonical: refused.
        static const Bytes order = fromHex ("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
        // Verification multiplies the base point by S, and adding the group order L does not
        // change that product, so it takes a range check on S to refuse this copy.
        auto sPlusL = signature;
        unsigned carry = 0;
        for (size_t i = 0; i < 32; ++i)
        {
            // S is the second half of the signature, lowest byte first. A byte sum of 0xff + 0xed
            // = 0x1ec stores ec and carries 1.
            const unsigned sum = sPlusL[32 + i] + order[i] + carry;
            sPlusL[32 + i] = static_cast<uint8_t> (sum);
            carry = sum >> 8;
        }
        ASSERT_EQ (carry, 0u); // every published S is small enough for S + L to fit
        EXPECT_EQ (verify (sPlusL, publicKey, message), -1);
    }

    // y = 2 has no x on the curve: the key does not decode.
    const auto& first = ed25519Vectors[0];
    Bytes noPoint (32, 0);
    noPoint[0] = 2;
    EXPECT_EQ (verify (fromHex (first.signature), noPoint, {}), -1);
    EXPECT_EQ (ed25519Verify (fromHex (first.signature).data(), noPoint.data(), nullptr, 0), -1);
}

TEST (KnobCrypto, Ed25519AcceptsWhatTheOpensslCommandSigns)
{
    juce::TemporaryFile folderFile;
    const auto folder = folderFile.getFile();
    ASSERT_TRUE (folder.createDirectory());
    const auto path = [&] (const char* name) { return "'" + folder.getChildFile (name).getFullPathName().toStdString() + "'"; };

    std::mt19937 random (8032);
    for (int n = 0; n < 6; ++n)
    {
        SCOPED_TRACE (n);
        // openssl draws this key itself, so unlike the messages it differs from run to run.
        ASSERT_EQ (shell ("openssl genpkey -algorithm ed25519 -out " + path ("key.pem")), 0);
        ASSERT_EQ (shell ("openssl pkey -in " + path ("key.pem") + " -pubout -outform DER -out " + path ("pub.der")), 0);
        // The command cannot sign an empty file; the empty message is the first published vector.
        const size_t length = n == 0 ? 1 : n == 1 ? 300 : 1 + random() % 300;
        // Lengths 1 and 300 are always tried; the other four rounds draw from 1 to 300. The hash
        // also takes 64 bytes of R and public key ahead of the message, so 300 makes 364 bytes,
        // three 128-byte SHA-512 blocks with the padding.
        Bytes message (length);
        for (auto& b : message)
            b = static_cast<uint8_t> (random());
        writeBytes (folder.getChildFile ("message.bin"), message);
        ASSERT_EQ (shell ("openssl pkeyutl -sign -rawin -inkey " + path ("key.pem") + " -in " + path ("message.bin") + " -out "
                          + path ("sig.bin")),
                   0);
        const auto der = readBytes (folder.getChildFile ("pub.der"));
        ASSERT_EQ (der.size(), 44u);
        const Bytes publicKey (der.end() - 32, der.end());
        const auto signature = readBytes (folder.getChildFile ("sig.bin"));
        ASSERT_EQ (signature.size(), 64u);

        EXPECT_EQ (verify (signature, publicKey, message), 0);
        // A step of 3 saves time yet touches each byte and, since 3 and 8 share no factor, each
        // bit position within a byte.
        for (size_t bit = 0; bit < 512; bit += 3)
        {
            auto changed = signature;
            changed[bit / 8] ^= static_cast<uint8_t> (1u << (bit % 8));
            EXPECT_EQ (verify (changed, publicKey, message), -1) << "signature bit " << bit;
        }
        for (size_t bit = 0; bit < message.size() * 8; bit += 7)
        {
            auto changed = message;
            changed[bit / 8] ^= static_cast<uint8_t> (1u << (bit % 8));
            EXPECT_EQ (verify (signature, publicKey, changed), -1) << "message bit " << bit;
        }
    }
    folder.deleteRecursively();
}

TEST (KnobCrypto, TheSelfTestCatchesABrokenLadder)
{
    EXPECT_TRUE (x25519SelfTestPasses());
    struct Case
    {
        const char* name;
        X25519Function function;
    };
    const Case broken[] = {
        { "writes nothing", +[] (uint8_t*, const uint8_t*, const uint8_t*) {} },
        { "always zero", +[] (uint8_t* out, const uint8_t*, const uint8_t*) { std::fill (out, out + 32, uint8_t (0)); } },
        { "one bit off",
          +[] (uint8_t* out, const uint8_t* s, const uint8_t* u) {
              x25519 (out, s, u);
              out[31] ^= 0x40;
          } },
        { "never gives zero",
          +[] (uint8_t* out, const uint8_t* s, const uint8_t* u) {
              // Right for ordinary inputs, so it takes a self-test that tries a low-order u to
              // catch it.
              x25519 (out, s, u);
              if (std::all_of (out, out + 32, [] (uint8_t b) { return b == 0; }))
                  out[0] = 1;
          } },
    };
    for (const auto& c : broken)
        EXPECT_FALSE (x25519SelfTestPasses (c.function)) << c.name;
}

TEST (KnobCrypto, ABrokenX25519MakesTheEngineServeNothing)
{
    TempHome home;
    std::vector<juce::String> traces;
    KnobEngine::Seams seams;
    bool serverMade = false;
    seams.makeIpcServer = [&] {
        serverMade = true;
        return std::make_unique<FakeKnobIpcServer>();
    };
    seams.trace = [&] (const juce::String& line) { traces.push_back (line); };
    seams.x25519 = +[] (uint8_t* out, const uint8_t* s, const uint8_t* u) {
        x25519 (out, s, u);
        out[0] ^= 1;
    };
    // Declared last, so it is destroyed before the traces and the flag that its seams refer to.
    // The X25519 check has to happen in the constructor, as no start call follows.
    KnobEngine engine (juce::File(), {}, nullptr, seams);
    EXPECT_FALSE (engine.isServing());
    EXPECT_FALSE (serverMade);
    ASSERT_EQ (traces.size(), 1u);
    EXPECT_EQ (traces[0], juce::String::fromUTF8 ("knob: HMAC-SHA256 / HKDF self-test FAILED \xe2\x80\x94 the knob will not be served"));
    // The engine must give up before it makes its folder in the home, which is a temporary one
    // here.
    EXPECT_FALSE (home.home().getChildFile (".config/RezovErizo/knob").exists());
}
