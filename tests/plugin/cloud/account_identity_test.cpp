// The account number every instance derives from the signed-in e-mail, and the instance
// nonce that tells instances apart in the shared pending update record.

#include "plugin/cloud/account_identity.h"

#include <gtest/gtest.h>

#include <set>

namespace RezovErizo
{
namespace
{
TEST (AccountIdentityTest, TheAccountNumberIsTheAddressesDigestIn31Bits)
{
    // Expected values from Python's hashlib: sha256(address)[0:4] big-endian & 0x7fffffff.
    const struct
    {
        const char* email;
        int id;
    } cases[] {
        { "user@example.com", 885629577 },
        { "  User@Example.COM ", 885629577 },
        { "a@b.c", 1447604803 },
        { "", -1 },
        { "   ", -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (accountUserIdForEmail (c.email), c.id) << "'" << c.email << "'";
}

TEST (AccountIdentityTest, NoncesAreVersion4UuidsInLowerCaseHexAndDiffer)
{
    std::set<juce::String> seen;
    for (int i = 0; i < 64; ++i)
    {
        const auto nonce = makeInstanceNonce();
        ASSERT_EQ (nonce.length(), 32) << nonce;
        EXPECT_TRUE (nonce.containsOnly ("0123456789abcdef")) << nonce;
        EXPECT_EQ (nonce[12], '4') << nonce;
        EXPECT_TRUE (juce::String ("89ab").containsChar (nonce[16])) << nonce;
        EXPECT_TRUE (seen.insert (nonce).second) << nonce;
    }
}
} // namespace
} // namespace RezovErizo
