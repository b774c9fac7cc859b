/*
 * Exercises saving, loading and deleting the sign-in file in a temporary home, with a chosen
 * machine id and account name. Current files are sealed with a random-looking key kept in a
 * separate key file, while three earlier formats derive their key from the machine or account and
 * must still read. The fixture's helpers write those earlier formats with the openssl tool or
 * JUCE's Blowfish, and the sealed format is also read back through Python, so the code is not
 * checked only against itself. Keys found once may be kept in the process, so tests that swap or
 * remove the key file call forgetKeptAuthKeys before they load again.
 */
#include "common/signin/auth_file.h"
#include "common/signin/auth_file_settings.h"
#include "platform/machine_identity.h"

#include "support/temp_home.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* machineA = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* machineB = "aaaabbbbccccddddeeeeffff00001111";
constexpr const char* fullName = "Test User";

// Uses lstat so that a symbolic link would report itself and not its target. A missing file gives
// 0, which equals none of the expected modes.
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
    // The literal is split before the last letter because a hex escape takes in as many hex digits
    // as follow, and "e" is one.
    record.userName = juce::String::fromUTF8 ("Jane D\xc3\xb6" "e");
    // Both flags are set so that the tests can show they are neither written to the file nor
    // restored from it.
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

// Opens a sealed file with Python's cryptography library, an independent reader of
// the format: header (authenticated), nonce, ciphertext and tag.
juce::String openWithPython (const juce::File& sealed, const juce::File& keyFile)
{
    // Bytes 0 to 7 are the header, 8 to 19 the nonce, and the rest is ciphertext with the tag at
    // its end. The header goes in as associated data, so decryption also fails when only the
    // header was changed.
    constexpr const char* script = "import sys\n"
                                   "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                                   "data = open(sys.argv[1], 'rb').read()\n"
                                   "key = open(sys.argv[2], 'rb').read()\n"
                                   "sys.stdout.write(AESGCM(key).decrypt(data[8:20], data[20:], data[:8]).decode())\n";
    juce::ChildProcess process;
    if (! process.start (juce::StringArray { "/usr/bin/python3", "-c", script, sealed.getFullPathName(), keyFile.getFullPathName() }))
        return {};
    // The output is read before waiting, so the child cannot stall on a full pipe. Any failure
    // yields an empty string; the caller's order checks then compare -1 with -1 and fail.
    const auto text = process.readAllProcessOutput();
    return process.waitForProcessToFinish (10000) && process.getExitCode() == 0 ? text : juce::String();
}

// Runs the openssl command line tool: an independent writer of the earlier formats.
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
    // Salts set in the developer's own environment would change the derived keys, so the tests
    // start from the built-in ones.
    void SetUp() override
    {
        for (auto* variable : { authFileSaltVariable, previousAuthFileSaltVariable, firstAuthFileSaltVariable })
            ::unsetenv (variable);
        useMachine (machineA);
        // The name carries trailing commas as in the comment field of a passwd entry. The
        // older-format files are keyed with the bare name, so they read only if the commas are cut
        // off.
        Platform::setAccountLookup ([] { return std::optional<Platform::AccountEntry> ({ "tuser", juce::String (fullName) + ",,," }); });
    }

    void TearDown() override
    {
        // Kept keys, machine id files and the account lookup belong to the process and not to the
        // fixture, so they are cleared here to keep them out of the next test.
        forgetKeptAuthKeys();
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

    // Leaves out the two measurement flags, which are not stored in the file.
    void expectStoredFieldsEqual (const StoredAuthData& a, const StoredAuthData& b)
    {
        EXPECT_EQ (a.accessToken, b.accessToken);
        EXPECT_EQ (a.refreshToken, b.refreshToken);
        EXPECT_EQ (a.expiryTime, b.expiryTime);
        EXPECT_EQ (a.userEmail, b.userEmail);
        EXPECT_EQ (a.userName, b.userName);
    }

    juce::MemoryBlock fileBytes() const
    {
        juce::MemoryBlock bytes;
        authFilePath().loadFileAsData (bytes);
        return bytes;
    }

    // True when the file on disk is sealed with the key in the key file.
    bool fileIsSealed() const
    {
        juce::String text;
        const auto key = findAuthKey (AuthKeyStore::keyFile, true);
        // The header alone would not prove the seal: the key must exist and open the bytes as
        // well. The order matters, because the key is dereferenced only after it is known to be
        // there.
        return sealedAuthFileStore (fileBytes()) == AuthKeyStore::keyFile && key && openSealedAuthBytes (fileBytes(), *key, text);
    }

    // Starts from a fresh record but does not forget kept keys; a test that changed the key file
    // has to do that itself.
    bool loads()
    {
        StoredAuthData loaded;
        return loadAuthFile (loaded);
    }

    // Writes an AES file the way an earlier program did, with the openssl tool.
    void writeAesFile (const juce::String& json, const juce::MemoryBlock& key)
    {
        // The ASSERT macros return from the function they stand in, which is why this helper
        // returns void.
        const auto plain = home.home().getChildFile ("plain.json");
        ASSERT_TRUE (plain.replaceWithText (json));
        ASSERT_TRUE (authFilePath().getParentDirectory().createDirectory());
        // The format has a fixed initialisation vector of 32 zero digits, that is 16 bytes, one
        // AES block. It is not stored in the file, so the writer and the reader must agree on it.
        ASSERT_TRUE (runOpenSsl ({ "enc", "-aes-256-cbc", "-K", hex (key), "-iv", juce::String::repeatedString ("0", 32),
                                   "-in", plain.getFullPathName(), "-out", authFilePath().getFullPathName() }));
    }

    // Writes a first-format file: JUCE's base-64 text of the Blowfish ciphertext.
    void writeFirstFormatFile (const juce::String& json, const juce::String& fullUserName)
    {
        // The first address that is not null goes into the key; if the machine has none, this part
        // stays empty.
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
        // JUCE's encoding puts the byte count and a dot before the text, so a block of 100 bytes
        // begins with "100.".
        ASSERT_TRUE (authFilePath().replaceWithText (block.toBase64Encoding()));
    }

    // Built before SetUp and destroyed after TearDown, so the folder exists for as long as the
    // fixture uses it.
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
    // Set beforehand, so the checks below show that loading clears the flags and does not merely
    // leave them alone.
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
    // The folder must be missing at this point, or its mode would say nothing about the save.
    ASSERT_FALSE (folder.exists());
    ::umask (0);
    // With a umask of 0 the system removes no permission bits, so the owner-only modes below must
    // come from the save itself. The result is checked only after the umask is set again, since a
    // failing ASSERT would return before that.
    const bool saved = saveAuthFile (sampleRecord());
    ::umask (022);
    ASSERT_TRUE (saved);
    EXPECT_EQ (modeOf (folder), 0700u);
    EXPECT_EQ (modeOf (authFilePath()), 0600u);
    EXPECT_EQ (modeOf (authKeyFilePath()), 0600u);
    EXPECT_EQ (authKeyFilePath().getSize(), 32);
    // The pattern matches names beginning with a dot, so the file and its key are not counted.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, ".*").size(), 0) << "temporary file left behind";
}

TEST_F (AuthFileTest, FileIsSealedWithTheUsersKeyThatNothingAboutTheMachineGives)
{
    ASSERT_TRUE (saveAuthFile (sampleRecord()));

    const auto bytes = fileBytes();
    // The header is eight bytes: six letters, the format version and the number of the store that
    // holds the key.
    EXPECT_EQ (juce::String (static_cast<const char*> (bytes.getData()), 6), "RZAUTH");
    EXPECT_EQ (bytes[6], 1) << "format version";
    EXPECT_EQ (bytes[7], 2) << "the key is in the key file: this test's session offers no Secret Service";
    EXPECT_FALSE (bytes.toString().contains ("access-abc"));

    const auto text = openWithPython (authFilePath(), authKeyFilePath());
    // Members in their order, the expiry as an integer count of seconds, multi-line layout.
    EXPECT_LT (text.indexOf ("\"accessToken\""), text.indexOf ("\"refreshToken\""));
    EXPECT_LT (text.indexOf ("\"refreshToken\""), text.indexOf ("\"expiryTime\""));
    EXPECT_LT (text.indexOf ("\"expiryTime\""), text.indexOf ("\"userEmail\""));
    EXPECT_LT (text.indexOf ("\"userEmail\""), text.indexOf ("\"userName\""));
    EXPECT_TRUE (text.contains ("\"expiryTime\": 1767225600,")) << text;
    EXPECT_TRUE (text.containsChar ('\n'));
    EXPECT_FALSE (text.contains ("hasMeasurements"));

    // What anyone who reads /etc/machine-id could compute opens nothing.
    juce::String machineText;
    // Fails only if decryption reports success and the token is readable; garbled text from a
    // wrong key does not count as opened.
    EXPECT_FALSE (decryptAuthBytes (bytes, deriveAuthFileKey(), machineText) && machineText.contains ("access-abc"));

    // A new nonce for every save; the key stays.
    const auto key = authKeyFilePath().loadFileAsString();
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    // Record and key are the same as before, so the bytes differ through the nonce and what
    // depends on it.
    EXPECT_NE (fileBytes(), bytes);
    EXPECT_EQ (authKeyFilePath().loadFileAsString(), key);
}

TEST_F (AuthFileTest, FileReadsWithItsKeyOnAnyMachineAndWithoutItNowhere)
{
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    const auto before = fileBytes();

    useMachine (machineB);
    EXPECT_TRUE (loads()) << "a home folder moved to another machine keeps its sign-in";

    juce::MemoryBlock key;
    ASSERT_TRUE (authKeyFilePath().loadFileAsData (key));
    ASSERT_TRUE (authKeyFilePath().deleteFile());
    // Without this, a key kept from the earlier load could still open the file although its key
    // file is gone.
    forgetKeptAuthKeys();
    StoredAuthData loaded;
    // A marker that shows a failed load leaves the caller's record alone.
    loaded.accessToken = "untouched";
    EXPECT_FALSE (loadAuthFile (loaded));
    EXPECT_EQ (loaded.accessToken, "untouched");
    EXPECT_EQ (fileBytes(), before) << "an unreadable file must be left as it is";

    // Another program made a new key meanwhile: the key kept in this process is stale.
    ASSERT_TRUE (authKeyFilePath().replaceWithData (key.getData(), key.getSize()));
    EXPECT_TRUE (loads());
    // It has the length of a real key, so the refusal comes from its content and not from its
    // size.
    juce::MemoryBlock other (32, true);
    ASSERT_TRUE (authKeyFilePath().replaceWithData (other.getData(), other.getSize()));
    forgetKeptAuthKeys();
    EXPECT_FALSE (loads()) << "another key opens nothing";
}

TEST_F (AuthFileTest, ChangedFilesDoNotRead)
{
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    const auto sealed = fileBytes();

    // A value other than 0 is written as it stands; 0 means that one bit of the present byte is
    // flipped. For the row at 10, the byte becomes itself XOR 0x20, which differs whatever the
    // random nonce holds.
    struct Case
    {
        const char* name;
        std::size_t at;
        char value;
    };
    // The positions follow the layout: 6 and 7 in the header, 10 in the nonce, 30 in the
    // ciphertext that starts at 20, and the last byte in the tag.
    const Case cases[] = {
        { "another format version", 6, 2 },
        { "another key store named", 7, 1 },
        { "a byte of the nonce", 10, 0 },
        { "a byte of the text", 30, 0 },
        { "a byte of the tag", sealed.getSize() - 1, 0 },
    };

    for (const auto& c : cases)
    {
        // Each round starts from the intact bytes, so a refusal is due to this one change.
        auto changed = sealed;
        changed[c.at] = c.value != 0 ? c.value : static_cast<char> (changed[c.at] ^ 0x20);
        ASSERT_TRUE (authFilePath().replaceWithData (changed.getData(), changed.getSize()));
        EXPECT_FALSE (loads()) << c.name;
    }

    auto cut = sealed;
    cut.setSize (sealed.getSize() - 1);
    ASSERT_TRUE (authFilePath().replaceWithData (cut.getData(), cut.getSize()));
    EXPECT_FALSE (loads()) << "cut short";
}

TEST_F (AuthFileTest, KeyFileThatIsNoRegularFileOfTheUserIsNeverUsed)
{
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    juce::MemoryBlock key;
    ASSERT_TRUE (authKeyFilePath().loadFileAsData (key));
    forgetKeptAuthKeys();

    // A link to a file holding the right key.
    const auto elsewhere = home.home().getChildFile ("key-elsewhere");
    ASSERT_TRUE (elsewhere.replaceWithData (key.getData(), key.getSize()));
    ASSERT_TRUE (authKeyFilePath().deleteFile());
    // The link is made at the argument's path and points to the file the method is called on.
    ASSERT_TRUE (elsewhere.createSymbolicLink (authKeyFilePath(), true));
    EXPECT_FALSE (loads());
    EXPECT_FALSE (saveAuthFile (sampleRecord())) << "no key is made beside a planted link";
    // The refused save must not have replaced the link with a key file either.
    EXPECT_TRUE (authKeyFilePath().isSymbolicLink());

    // A key file of another user.
    ASSERT_TRUE (authKeyFilePath().deleteFile());
    ASSERT_TRUE (authKeyFilePath().replaceWithData (key.getData(), key.getSize()));
    // Changing the owner normally needs root, and a skip ends the test here, so the checks below
    // run only with that privilege.
    if (::chown (authKeyFilePath().getFullPathName().toRawUTF8(), 65534, 65534) != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    EXPECT_FALSE (loads());

    // One that others could read is used, and made owner-only again.
    ASSERT_EQ (::chown (authKeyFilePath().getFullPathName().toRawUTF8(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ (::chmod (authKeyFilePath().getFullPathName().toRawUTF8(), 0644), 0);
    EXPECT_TRUE (loads());
    EXPECT_EQ (modeOf (authKeyFilePath()), 0600u);
}

// Programs that save for the first time together must not make two keys: a file
// sealed with the one that lost would read nowhere.
TEST_F (AuthFileTest, ProgramsMakingTheKeyTogetherAllGetTheOneKeptOnDisk)
{
    // Sized before the threads start and not changed after, so the references they hold stay
    // valid. Each thread writes its own element, which needs no lock.
    std::vector<std::optional<AuthKey>> keys (6);
    std::vector<std::thread> programs;
    for (auto& key : keys)
        programs.emplace_back ([&key] { key = authKeyForSaving (std::nullopt); });
    // Joined before the first ASSERT: returning early with a running std::thread would end the
    // whole program.
    for (auto& program : programs)
        program.join();

    juce::MemoryBlock onDisk;
    ASSERT_TRUE (authKeyFilePath().loadFileAsData (onDisk));
    for (const auto& key : keys)
    {
        ASSERT_TRUE (key.has_value());
        EXPECT_EQ (key->store, AuthKeyStore::keyFile);
        // Comparing with the disk and not just among the threads also catches a key that was
        // agreed on but overwritten later.
        EXPECT_EQ (key->bytes, onDisk);
    }
}

TEST_F (AuthFileTest, MachineBoundFileReadsAndTheNextSaveSealsIt)
{
    // This format's key is the SHA-256 of the machine id followed by the current salt; the account
    // name plays no part.
    writeAesFile (authJsonText (sampleRecord()), keyFor (juce::String (machineA) + defaultAuthFileSalt));
    const auto machineBound = fileBytes();

    StoredAuthData loaded;
    ASSERT_TRUE (loadAuthFile (loaded));
    expectStoredFieldsEqual (loaded, sampleRecord());
    // Unlike the two older formats tested below, reading this one leaves the file alone, and only
    // a save changes it.
    EXPECT_EQ (fileBytes(), machineBound) << "read, not rewritten";

    ASSERT_TRUE (saveAuthFile (loaded));
    EXPECT_TRUE (fileIsSealed());
    EXPECT_TRUE (loads());
}

TEST_F (AuthFileTest, PreviousFormatReadsAndIsSealedAtOnce)
{
    const auto previousKey = keyFor (juce::String (machineA) + defaultPreviousAuthFileSalt + fullName);
    writeAesFile (authJsonText (sampleRecord()), previousKey);
    // Makes sure that the seal found after loading was put there by the load.
    ASSERT_FALSE (fileIsSealed());

    StoredAuthData loaded;
    ASSERT_TRUE (loadAuthFile (loaded));
    expectStoredFieldsEqual (loaded, sampleRecord());
    EXPECT_TRUE (fileIsSealed());
    EXPECT_EQ (modeOf (authFilePath()), 0600u);

    // This second load reads the newly sealed file, which shows that the conversion kept the
    // fields.
    StoredAuthData again;
    EXPECT_TRUE (loadAuthFile (again));
    expectStoredFieldsEqual (again, sampleRecord());
}

TEST_F (AuthFileTest, PreviousFormatOfAnotherAccountNameDoesNotRead)
{
    // Machine and salt are right and only the name differs, so the refusal shows that the name is
    // part of the key.
    writeAesFile (authJsonText (sampleRecord()),
                  keyFor (juce::String (machineA) + defaultPreviousAuthFileSalt + "Someone Else"));
    StoredAuthData loaded;
    EXPECT_FALSE (loadAuthFile (loaded));
    // A file that could not be read must not be converted.
    EXPECT_FALSE (fileIsSealed());
}

TEST_F (AuthFileTest, FirstFormatReadsAndIsSealedAtOnce)
{
    writeFirstFormatFile (authJsonText (sampleRecord()), fullName);
    // Confirms that the helper produced the count-and-dot form by which this format differs from
    // raw ciphertext.
    ASSERT_TRUE (authFilePath().loadFileAsString().containsChar ('.'));

    StoredAuthData loaded;
    ASSERT_TRUE (loadAuthFile (loaded));
    expectStoredFieldsEqual (loaded, sampleRecord());
    EXPECT_TRUE (fileIsSealed());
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
    // The 32 bytes of the second row are two whole AES blocks, so their length alone does not rule
    // them out. The counts test parsing: 4000000000 taken at its word would ask for about 4 GB for
    // four characters, and the twenty nines exceed 64 bits.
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
    // Starts filled, so the blanks below show that a successful load overwrites old values even
    // when the members are missing.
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
    // Deleting must leave a folder at this path in place, along with whatever it might hold.
    deleteAuthFile();
    EXPECT_TRUE (authFilePath().isDirectory());
}

TEST_F (AuthFileTest, DeleteRemovesTheFileAndIsSilentWithoutOne)
{
    // At this point not even the parent folder has been made by a save.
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
    // These texts are part of the earlier file formats. A changed default derives another key, and
    // files already written with the old one would no longer read.
    EXPECT_EQ (salts.current, "_QorvenStashKey_v3_");
    EXPECT_EQ (salts.previous, "_QorvenStashKey_v2_");
    EXPECT_EQ (salts.first, "_QorvenPlinthSalt_1986");
    EXPECT_EQ (hex (deriveAuthFileKey()), hex (keyFor (juce::String (machineA) + "_QorvenStashKey_v3_")));

    writeAesFile (authJsonText (sampleRecord()), deriveAuthFileKey());
    ::setenv (authFileSaltVariable, "_another_distribution_", 1);
    EXPECT_EQ (authFileSalts().current, "_another_distribution_");
    EXPECT_FALSE (loads()) << "a file written with other salts must not read";

    ::unsetenv (authFileSaltVariable);
    // The same file reads again once the variable is gone, so the salt is looked up at each load
    // and the failed load did no damage.
    EXPECT_TRUE (loads());
}

TEST_F (AuthFileTest, MachineWithoutIdentifierStillRoundTrips)
{
    // The sealed format takes its key from the key file, so saving and loading work without a
    // machine id.
    Platform::setMachineIdFiles ({ home.home().getChildFile ("no-such-id") });
    EXPECT_EQ (readPlatformUuid(), "");
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    StoredAuthData loaded;
    EXPECT_TRUE (loadAuthFile (loaded));
}

TEST_F (AuthFileTest, ParseAcceptsAnyLayoutAndIgnoresUnknownMembers)
{
    StoredAuthData record;
    // The expiry is accepted as a real number too, and a member that is absent leaves its field
    // empty.
    ASSERT_TRUE (parseAuthJson (R"({"extra":[1,2],"refreshToken":"r","expiryTime":1700000000.0,"userName":"N"})", record));
    EXPECT_EQ (record.refreshToken, "r");
    EXPECT_EQ (record.expiryTime, 1700000000);
    EXPECT_EQ (record.userName, "N");
    EXPECT_EQ (record.accessToken, "");

    // Marks the record, so the refusals below can be shown to change nothing in it.
    record.accessToken = "kept";
    EXPECT_FALSE (parseAuthJson ("[1,2,3]", record));
    EXPECT_FALSE (parseAuthJson ("not json", record));
    EXPECT_FALSE (parseAuthJson ("{'refreshToken':'r'}", record));
    // Nesting this deep could exhaust the stack of a parser that recurses without a limit; it has
    // to be refused as an ordinary failure.
    EXPECT_FALSE (parseAuthJson (juce::String::repeatedString ("[", 60000), record));
    EXPECT_EQ (record.accessToken, "kept");

    // Integers beyond 64 bits and reals beyond their range saturate instead of wrapping.
    ASSERT_TRUE (parseAuthJson (R"({"expiryTime":123456789012345678901234567890})", record));
    // The limit of 9.0e18 lies just below the largest 64-bit integer, about 9.22e18, so the
    // conversion from a real number cannot overflow.
    EXPECT_EQ (record.expiryTime, (juce::int64) 9.0e18);
    ASSERT_TRUE (parseAuthJson (R"({"expiryTime":-1e300})", record));
    EXPECT_EQ (record.expiryTime, (juce::int64) -9.0e18);
    ASSERT_TRUE (parseAuthJson (R"({"expiryTime":"1700000000"})", record));
    // A number in quotes is not converted. The parse still succeeds, and the 0 replaces the
    // negative limit left by the parse before.
    EXPECT_EQ (record.expiryTime, 0);
}

// A FIFO in place of the file would block its reader until something writes to it.
TEST_F (AuthFileTest, FifoInPlaceOfTheFileDoesNotReadAndDoesNotBlock)
{
    ASSERT_TRUE (authFilePath().getParentDirectory().createDirectory());
    // Nothing here opens the other end, so a plain blocking open would hang the test instead of
    // failing it.
    ASSERT_EQ (::mkfifo (authFilePath().getFullPathName().toRawUTF8(), 0600), 0);
    StoredAuthData loaded;
    EXPECT_FALSE (loadAuthFile (loaded));
}
} // namespace RezovErizo::Wizard
