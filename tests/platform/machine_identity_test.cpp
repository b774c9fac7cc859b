#include "platform/machine_identity.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
class MachineIdentityTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        setMachineIdFiles ({});
        setAccountLookup ({});
    }

    juce::File writeFile (const char* name, const juce::String& content)
    {
        auto file = home.home().getChildFile (name);
        file.replaceWithText (content);
        return file;
    }

    Testing::TempHome home;
};
} // namespace

TEST_F (MachineIdentityTest, ReadsTheFirstMachineIdFileTrimmed)
{
    setMachineIdFiles ({ writeFile ("machine-id", "0123456789abcdef0123456789abcdef\n"),
                         writeFile ("dbus-machine-id", "ffffffffffffffffffffffffffffffff\n") });
    EXPECT_EQ (platformUuid(), "0123456789abcdef0123456789abcdef");
}

TEST_F (MachineIdentityTest, FallsBackToTheSecondFileWhenTheFirstIsMissingOrEmpty)
{
    const auto second = writeFile ("dbus-machine-id", "  aaaabbbbccccddddeeeeffff00001111 \n");

    setMachineIdFiles ({ home.home().getChildFile ("absent"), second });
    EXPECT_EQ (platformUuid(), "aaaabbbbccccddddeeeeffff00001111");

    setMachineIdFiles ({ writeFile ("empty-machine-id", "\n"), second });
    EXPECT_EQ (platformUuid(), "aaaabbbbccccddddeeeeffff00001111");
}

TEST_F (MachineIdentityTest, NoMachineIdGivesTheEmptyText)
{
    setMachineIdFiles ({ home.home().getChildFile ("absent-1"), home.home().getChildFile ("absent-2") });
    EXPECT_EQ (platformUuid(), "");
}

TEST_F (MachineIdentityTest, TheIdentityJoinsTheMachineAndTheAccount)
{
    setMachineIdFiles ({ writeFile ("machine-id", "0123456789abcdef0123456789abcdef\n") });
    EXPECT_EQ (machineIdentity(), "0123456789abcdef0123456789abcdef:" + juce::String (static_cast<juce::uint64> (::geteuid())));
    setMachineIdFiles ({ home.home().getChildFile ("none") });
    EXPECT_EQ (machineIdentity(), juce::String());
}

TEST_F (MachineIdentityTest, FullNameIsTheFirstGecosField)
{
    struct Case { const char* gecos; const char* fullName; };
    const Case cases[] = {
        { "Jane Q. Doe,Room 4,555-0100,,", "Jane Q. Doe" },
        { "Jane Doe", "Jane Doe" },
        { ",Room 4", "" },
        { "", "" },
        { "Zoë Ünal,,,", "Zoë Ünal" },
    };

    for (const auto& c : cases)
    {
        const auto gecos = juce::String::fromUTF8 (c.gecos);
        setAccountLookup ([gecos] { return std::optional<AccountEntry> ({ "jdoe", gecos }); });
        EXPECT_EQ (fullUserName(), juce::String::fromUTF8 (c.fullName)) << "gecos \"" << c.gecos << "\"";
        EXPECT_EQ (userName(), "jdoe");
    }
}

TEST_F (MachineIdentityTest, MissingAccountEntryGivesEmptyNames)
{
    setAccountLookup ([] { return std::optional<AccountEntry>(); });
    EXPECT_EQ (userName(), "");
    EXPECT_EQ (fullUserName(), "");
}

TEST_F (MachineIdentityTest, RealLookupNamesTheEffectiveUser)
{
    // Whatever the account is called, the password database knows its login name.
    EXPECT_TRUE (userName().isNotEmpty());
}
} // namespace RezovErizo::Platform
