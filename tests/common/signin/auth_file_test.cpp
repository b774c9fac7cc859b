#include "common/signin/auth_file.h"
#include "common/signin/auth_file_settings.h"
#include "platform/machine_identity.h"

#include "support/temp_home.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* machineA = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* machineB = "aaaabbbbccccddddeeeeffff00001111";
constexpr const char* fullName = "Test User";

mode_t modeOf (const juce::File& file)
{
    struct stat info {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

StoredAuthData sampleRecord()
{
    StoredAuthData record;
    record.accessToken = "access-abc";
    record.refreshToken = "refresh-def";
    record.expiryTime = 1767225600; // seconds, 2026-01-01
    record.userEmail = "jane@example.test";
    record.userName = juce::String::fromUTF8 ("Jane D\xc3\xb6" "e");
    record.hasMeasurementsKnown = true;
    record.hasMeasurements = true;
    return record;
}

juce::String hex (const juce::MemoryBlock& block)
{
    return juce::String::toHexString (block.getData(), static_cast<int> (block.getSize()), 0);
}

// The AES key of a format as an older program computed it, with JUCE's own SHA-256.
juce::MemoryBlock keyFor (const juce::String& text)
{
    return juce::SHA256 (text.toUTF8()).getRawData();
}

// Runs the openssl command line tool: an independent reader and writer of the cipher.
bool runOpenSsl (const juce::StringArray& arguments)
{
    juce::ChildProcess process;
    juce::StringArray command { "openssl" };
    command.addArray (arguments);
    if (! process.start (command, juce::ChildProcess::wantStdErr))
        return false;
    process.readAllProcessOutput();
    return process.waitForProcessToFinish (10000) && process.getExitCode() == 0;
}

class AuthFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (auto* variable : { authFileSaltVariable, previousAuthFileSaltVariable, firstAuthFileSaltVariable })
            ::unsetenv (variable);
        useMachine (machineA);
        Platform::setAccountLookup ([] { return std::optional<Platform::AccountEntry> ({ "tuser", juce::String (fullName) + ",,," }); });
    }

    void TearDown() override
    {
        Platform::setMachineIdFiles ({});
        Platform::setAccountLookup ({});
        for (auto* variable : { authFileSaltVariable, previousAuthFileSaltVariable, firstAuthFileSaltVariable })
            ::unsetenv (variable);
    }

    void useMachine (const juce::String& id)
    {
        const auto file = home.home().getChildFile ("machine-id");
        file.replaceWithText (id + "\n");
        Platform::setMachineIdFiles ({ file });
    }

    void expectStoredFieldsEqual (const StoredAuthData& a, const StoredAuthData& b)
    {
        EXPECT_EQ (a.accessToken, b.accessToken);
        EXPECT_EQ (a.refreshToken, b.refreshToken);
        EXPECT_EQ (a.expiryTime, b.expiryTime);
        EXPECT_EQ (a.userEmail, b.userEmail);
        EXPECT_EQ (a.userName, b.userName);
    }

    // True when the file on disk is in the current format.
    bool fileIsCurrentFormat()
    {
        juce::MemoryBlock bytes;
        juce::String text;
        StoredAuthData record;
        return authFilePath().loadFileAsData (bytes) && decryptAuthBytes (bytes, deriveAuthFileKey(), text)
               && parseAuthJson (text, record);
    }

    // Writes an AES file the way an earlier program did, with the openssl tool.
    void writeAesFile (const juce::String& json, const juce::MemoryBlock& key)
    {
        const auto plain = home.home().getChildFile ("plain.json");
        ASSERT_TRUE (plain.replaceWithText (json));
        ASSERT_TRUE (authFilePath().getParentDirectory().createDirectory());
        ASSERT_TRUE (runOpenSsl ({ "enc", "-aes-256-cbc", "-K", hex (key), "-iv", juce::String::repeatedString ("0", 32),
                                   "-in", plain.getFullPathName(), "-out", authFilePath().getFullPathName() }));
    }

    // Writes a first-format file: JUCE's base-64 text of the Blowfish ciphertext.
    void writeFirstFormatFile (const juce::String& json, const juce::String& fullUserName)
    {
        juce::String address;
        for (const auto& a : juce::MACAddress::getAllAddresses())
            if (! a.isNull())
            {
                address = a.toString();
                break;
            }

        const auto keyText = address + defaultFirstAuthFileSalt + fullUserName;
        juce::MemoryBlock block (json.toRawUTF8(), json.getNumBytesAsUTF8());
        juce::BlowFish (keyText.toRawUTF8(), static_cast<int> (keyText.getNumBytesAsUTF8())).encrypt (block);

        ASSERT_TRUE (authFilePath().getParentDirectory().createDirectory());
        ASSERT_TRUE (authFilePath().replaceWithText (block.toBase64Encoding()));
    }

    Testing::TempHome home;
};
} // namespace

TEST_F (AuthFileTest, LivesInTheUserLibraryFolderBesideNoOtherSettings)
{
    EXPECT_EQ (authFilePath(), home.home().getChildFile (".local/share/RezovErizo/auth.dat"));
    EXPECT_EQ (sharedAppSupportFolder(), home.home().getChildFile (".config/RezovErizo"));
    EXPECT_FALSE (authFilePath().exists());
}

TEST_F (AuthFileTest, RoundTripsTheFiveStoredFieldsAndClearsTheFlags)
{
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    EXPECT_TRUE (authFileExists());

    StoredAuthData loaded;
    loaded.hasMeasurementsKnown = true;
    loaded.hasMeasurements = true;
    ASSERT_TRUE (loadAuthFile (loaded));
    expectStoredFieldsEqual (loaded, sampleRecord());
    EXPECT_FALSE (loaded.hasMeasurementsKnown);
    EXPECT_FALSE (loaded.hasMeasurements);
}

TEST_F (AuthFileTest, FirstSaveCreatesTheFolderOwnerOnlyAndTheFileOwnerReadWrite)
{
    const auto folder = authFilePath().getParentDirectory();
    ASSERT_FALSE (folder.exists());
    ::umask (0);
    const bool saved = saveAuthFile (sampleRecord());
    ::umask (022);
    ASSERT_TRUE (saved);
    EXPECT_EQ (modeOf (folder), 0700u);
    EXPECT_EQ (modeOf (authFilePath()), 0600u);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, ".*").size(), 0) << "temporary file left behind";
}

TEST_F (AuthFileTest, FileIsBareCiphertextThatTheOpensslToolDecryptsToTheJson)
{
    ASSERT_TRUE (saveAuthFile (sampleRecord()));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (authFilePath().loadFileAsData (bytes));
    EXPECT_GT (bytes.getSize(), 0u);
    EXPECT_EQ (bytes.getSize() % 16, 0u);
    EXPECT_NE (bytes[0], '{');
    EXPECT_FALSE (bytes.toString().contains ("access-abc"));

    const auto key = keyFor (juce::String (machineA) + defaultAuthFileSalt);
    const auto plain = home.home().getChildFile ("decrypted.json");
    ASSERT_TRUE (runOpenSsl ({ "enc", "-d", "-aes-256-cbc", "-K", hex (key), "-iv", juce::String::repeatedString ("0", 32),
                               "-in", authFilePath().getFullPathName(), "-out", plain.getFullPathName() }));

    const auto text = plain.loadFileAsString();
    // Members in their order, the expiry as an integer count of seconds, multi-line layout.
    EXPECT_LT (text.indexOf ("\"accessToken\""), text.indexOf ("\"refreshToken\""));
    EXPECT_LT (text.indexOf ("\"refreshToken\""), text.indexOf ("\"expiryTime\""));
    EXPECT_LT (text.indexOf ("\"expiryTime\""), text.indexOf ("\"userEmail\""));
    EXPECT_LT (text.indexOf ("\"userEmail\""), text.indexOf ("\"userName\""));
    EXPECT_TRUE (text.contains ("\"expiryTime\": 1767225600,")) << text;
    EXPECT_TRUE (text.containsChar ('\n'));
    EXPECT_FALSE (text.contains ("hasMeasurements"));
}

TEST_F (AuthFileTest, FileWrittenOnAnotherMachineDoesNotRead)
{
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    juce::MemoryBlock before;
    authFilePath().loadFileAsData (before);

    useMachine (machineB);
    StoredAuthData loaded;
    loaded.accessToken = "untouched";
    EXPECT_FALSE (loadAuthFile (loaded));
    EXPECT_EQ (loaded.accessToken, "untouched");

    juce::MemoryBlock after;
    authFilePath().loadFileAsData (after);
    EXPECT_EQ (after, before) << "an unreadable file must be left as it is";

    useMachine (machineA);
    EXPECT_TRUE (loadAuthFile (loaded));
}

TEST_F (AuthFileTest, PreviousFormatReadsAndIsRewrittenInTheCurrentFormat)
{
    const auto previousKey = keyFor (juce::String (machineA) + defaultPreviousAuthFileSalt + fullName);
    writeAesFile (authJsonText (sampleRecord()), previousKey);
    ASSERT_FALSE (fileIsCurrentFormat());

    StoredAuthData loaded;
    ASSERT_TRUE (loadAuthFile (loaded));
    expectStoredFieldsEqual (loaded, sampleRecord());
    EXPECT_TRUE (fileIsCurrentFormat());
    EXPECT_EQ (modeOf (authFilePath()), 0600u);

    StoredAuthData again;
    EXPECT_TRUE (loadAuthFile (again));
    expectStoredFieldsEqual (again, sampleRecord());
}

TEST_F (AuthFileTest, PreviousFormatOfAnotherAccountNameDoesNotRead)
{
    writeAesFile (authJsonText (sampleRecord()),
                  keyFor (juce::String (machineA) + defaultPreviousAuthFileSalt + "Someone Else"));
    StoredAuthData loaded;
    EXPECT_FALSE (loadAuthFile (loaded));
    EXPECT_FALSE (fileIsCurrentFormat());
}

TEST_F (AuthFileTest, FirstFormatReadsAndIsRewrittenInTheCurrentFormat)
{
    writeFirstFormatFile (authJsonText (sampleRecord()), fullName);
    ASSERT_TRUE (authFilePath().loadFileAsString().containsChar ('.'));

    StoredAuthData loaded;
    ASSERT_TRUE (loadAuthFile (loaded));
    expectStoredFieldsEqual (loaded, sampleRecord());
    EXPECT_TRUE (fileIsCurrentFormat());
}

TEST_F (AuthFileTest, FirstFormatOfAnotherAccountNameDoesNotRead)
{
    writeFirstFormatFile (authJsonText (sampleRecord()), "Someone Else");
    StoredAuthData loaded;
    EXPECT_FALSE (loadAuthFile (loaded));
}

TEST_F (AuthFileTest, DamagedOrEmptyFilesDoNotRead)
{
    ASSERT_TRUE (authFilePath().getParentDirectory().createDirectory());
    struct Case
    {
        const char* name;
        juce::MemoryBlock content;
    };
    const Case cases[] = {
        { "empty", {} },
        { "random blocks", juce::MemoryBlock ("0123456789abcdef0123456789abcdef", 32) },
        { "first-format text without a dot", juce::MemoryBlock ("12AbCdEfGh", 10) },
        { "first-format count larger than its text", juce::MemoryBlock ("4000000000.AbCd", 15) },
        { "first-format count that overflows", juce::MemoryBlock ("99999999999999999999.AbCd", 25) },
        { "first-format count that is not a number", juce::MemoryBlock ("-8.AbCdAbCdAbCd", 15) },
        { "plain json", juce::MemoryBlock ("{\"refreshToken\":\"r\"}", 20) },
    };

    for (const auto& c : cases)
    {
        ASSERT_TRUE (authFilePath().replaceWithData (c.content.getData(), c.content.getSize()));
        StoredAuthData loaded;
        EXPECT_FALSE (loadAuthFile (loaded)) << c.name;
        juce::MemoryBlock after;
        authFilePath().loadFileAsData (after);
        EXPECT_EQ (after, c.content) << c.name << " must stay as it was";
    }
}

TEST_F (AuthFileTest, EmptyObjectReadsAsSignedOut)
{
    writeAesFile ("{}", deriveAuthFileKey());
    StoredAuthData loaded = sampleRecord();
    ASSERT_TRUE (loadAuthFile (loaded));
    EXPECT_EQ (loaded.accessToken, "");
    EXPECT_EQ (loaded.refreshToken, "");
    EXPECT_EQ (loaded.expiryTime, 0);
    EXPECT_EQ (loaded.userEmail, "");
    EXPECT_EQ (loaded.userName, "");
}

TEST_F (AuthFileTest, FolderInPlaceOfTheFileIsNeitherReadNorDeleted)
{
    ASSERT_TRUE (authFilePath().createDirectory());
    EXPECT_FALSE (authFileExists());
    StoredAuthData loaded;
    EXPECT_FALSE (loadAuthFile (loaded));
    deleteAuthFile();
    EXPECT_TRUE (authFilePath().isDirectory());
}

TEST_F (AuthFileTest, DeleteRemovesTheFileAndIsSilentWithoutOne)
{
    deleteAuthFile();
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    deleteAuthFile();
    EXPECT_FALSE (authFilePath().exists());
    StoredAuthData loaded;
    EXPECT_FALSE (loadAuthFile (loaded));
}

TEST_F (AuthFileTest, SaltsAreSettingsWithTheBuiltInDefaults)
{
    const auto salts = authFileSalts();
    EXPECT_EQ (salts.current, "_QorvenStashKey_v3_");
    EXPECT_EQ (salts.previous, "_QorvenStashKey_v2_");
    EXPECT_EQ (salts.first, "_QorvenPlinthSalt_1986");
    EXPECT_EQ (hex (deriveAuthFileKey()), hex (keyFor (juce::String (machineA) + "_QorvenStashKey_v3_")));

    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    ::setenv (authFileSaltVariable, "_another_distribution_", 1);
    EXPECT_EQ (authFileSalts().current, "_another_distribution_");
    StoredAuthData loaded;
    EXPECT_FALSE (loadAuthFile (loaded)) << "a file written with other salts must not read";

    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    EXPECT_TRUE (loadAuthFile (loaded));
}

TEST_F (AuthFileTest, MachineWithoutIdentifierStillRoundTrips)
{
    Platform::setMachineIdFiles ({ home.home().getChildFile ("no-such-id") });
    EXPECT_EQ (readPlatformUuid(), "");
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    StoredAuthData loaded;
    EXPECT_TRUE (loadAuthFile (loaded));
}

TEST_F (AuthFileTest, ParseAcceptsAnyLayoutAndIgnoresUnknownMembers)
{
    StoredAuthData record;
    ASSERT_TRUE (parseAuthJson (R"({"extra":[1,2],"refreshToken":"r","expiryTime":1700000000.0,"userName":"N"})", record));
    EXPECT_EQ (record.refreshToken, "r");
    EXPECT_EQ (record.expiryTime, 1700000000);
    EXPECT_EQ (record.userName, "N");
    EXPECT_EQ (record.accessToken, "");

    record.accessToken = "kept";
    EXPECT_FALSE (parseAuthJson ("[1,2,3]", record));
    EXPECT_FALSE (parseAuthJson ("not json", record));
    EXPECT_FALSE (parseAuthJson ("{'refreshToken':'r'}", record));
    EXPECT_FALSE (parseAuthJson (juce::String::repeatedString ("[", 60000), record));
    EXPECT_EQ (record.accessToken, "kept");

    // Integers beyond 64 bits and reals beyond their range saturate instead of wrapping.
    ASSERT_TRUE (parseAuthJson (R"({"expiryTime":123456789012345678901234567890})", record));
    EXPECT_EQ (record.expiryTime, (juce::int64) 9.0e18);
    ASSERT_TRUE (parseAuthJson (R"({"expiryTime":-1e300})", record));
    EXPECT_EQ (record.expiryTime, (juce::int64) -9.0e18);
    ASSERT_TRUE (parseAuthJson (R"({"expiryTime":"1700000000"})", record));
    EXPECT_EQ (record.expiryTime, 0);
}

// A FIFO in place of the file would block its reader until something writes to it.
TEST_F (AuthFileTest, FifoInPlaceOfTheFileDoesNotReadAndDoesNotBlock)
{
    ASSERT_TRUE (authFilePath().getParentDirectory().createDirectory());
    ASSERT_EQ (::mkfifo (authFilePath().getFullPathName().toRawUTF8(), 0600), 0);
    StoredAuthData loaded;
    EXPECT_FALSE (loadAuthFile (loaded));
}
} // namespace RezovErizo::Wizard
