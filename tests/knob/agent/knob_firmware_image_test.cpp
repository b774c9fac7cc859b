// The knob firmware file as the helper reads it: fixtures written and signed by the
// openssl command (tests/support/make_knob_firmware_fixtures.py), each refused with its
// own reason or loaded with the build, key id and digest the command-line tools see.

#include "knob/agent/knob_firmware_image.h"
#include "knob/agent/knob_firmware_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace RezovErizo::KnobHost
{
namespace
{
// Returns what the command printed, errors included. A failure shows as a text that starts with
// "(", which the Fixtures constructor looks for.
juce::String run (const juce::String& command)
{
    juce::ChildProcess process;
    if (! process.start (juce::StringArray { "/bin/sh", "-c", command }))
        return "(did not start)";
    // Reading comes before waiting: a command that fills the pipe would otherwise stall until the
    // timeout.
    auto text = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    return process.getExitCode() == 0 ? text : "(failed) " + text;
}

// The single quotes let the shell take a path with spaces as one word. The path must not contain a
// single quote itself.
juce::String quoted (const juce::File& file) { return "'" + file.getFullPathName() + "'"; }

struct Fixtures
{
    // Used only for its unused name, at which the constructor makes a folder. It must stand before
    // folder, which is initialised from it.
    juce::TemporaryFile folderName;
    juce::File folder = folderName.getFile();

    Fixtures()
    {
        folder.createDirectory();
        const auto made = run (juce::String ("/usr/bin/python3 '") + KNOB_FIRMWARE_FIXTURES + "' cases '" + KNOB_FIRMWARE_LAYOUT
                               + "' '" + KNOB_FIRMWARE_TEST_KEY + "' " + quoted (folder));
        // EXPECT and not ASSERT, because a fatal assertion returns a value of type void, which a
        // constructor does not allow.
        EXPECT_FALSE (made.startsWith ("(")) << made;
    }
    ~Fixtures() { folder.deleteRecursively(); }

    juce::File file (const juce::String& name) const { return folder.getChildFile (name + ".qkfw"); }
};

// Reads the list the script wrote beside the fixtures. Each line is split at its first space into
// a case name and the expected result, which is "impossible", "0" for a file that loads, or the
// number of the reason for refusal.
std::vector<std::pair<juce::String, juce::String>> caseTable (const Fixtures& fixtures)
{
    std::vector<std::pair<juce::String, juce::String>> table;
    juce::StringArray lines;
    fixtures.folder.getChildFile ("cases.txt").readLines (lines);
    for (const auto& line : lines)
        if (line.isNotEmpty())
            table.emplace_back (line.upToFirstOccurrenceOf (" ", false, false), line.fromFirstOccurrenceOf (" ", false, false));
    return table;
}

std::shared_ptr<const FirmwareImage> load (const juce::File& file, juce::StringArray& lines)
{
    // Blank facts for each call, so no load depends on an earlier one.
    FirmwareFileFacts facts;
    return loadFirmwareImageFile (file.getFullPathName(), facts, [&] (const juce::String& line) { lines.add (line); });
}

TEST (KnobFirmwareImage, EveryFixtureIsRefusedForItsOwnReasonOrLoaded)
{
    const Fixtures fixtures;
    const auto table = caseTable (fixtures);
    // A floor on the count, so that an empty or cut list cannot pass by checking nothing.
    ASSERT_GE (table.size(), 14u);
    for (const auto& [name, expected] : table)
    {
        SCOPED_TRACE (name.toStdString());
        juce::StringArray lines;
        const auto image = load (fixtures.file (name), lines);
        // Loaded or refused, a file gives exactly one line, so the checks below see the whole
        // message.
        ASSERT_EQ (lines.size(), 1);
        const auto path = fixtures.file (name).getFullPathName();
        if (expected == "impossible")
        {
            EXPECT_EQ (image, nullptr);
            // The three bytes are a long dash in UTF-8. They go through fromUTF8 because the plain
            // juce::String constructor expects ASCII.
            EXPECT_EQ (lines[0], "knob: firmware: " + path + " has an impossible size (" + juce::String (fixtures.file (name).getSize())
                                     + " bytes) " + juce::String::fromUTF8 ("\xe2\x80\x94") + " not offered");
        }
        else if (expected == "0")
        {
            ASSERT_NE (image, nullptr) << lines[0];
            EXPECT_TRUE (lines[0].startsWith ("knob: firmware: offering build 27 (")) << lines[0];
        }
        else
        {
            EXPECT_EQ (image, nullptr);
            EXPECT_EQ (lines[0], "knob: firmware: " + path + " refused " + juce::String::fromUTF8 ("\xe2\x80\x94") + " "
                                     + firmwareValidationText (expected.getIntValue()));
        }
    }
}

TEST (KnobFirmwareImage, AValidFileCarriesTheDigestAndSignatureTheCommandLineToolsSee)
{
    const Fixtures fixtures;
    const auto file = fixtures.file ("valid");
    juce::StringArray lines;
    const auto image = load (file, lines);
    ASSERT_NE (image, nullptr);
    EXPECT_EQ (image->build, 27u);
    EXPECT_EQ (image->keyId, FirmwareLayout::testKeyId);
    EXPECT_EQ (image->bytes.size(), size_t (file.getSize()));

    // sha256sum prints 64 hexadecimal digits and then the file name, so only the digits are kept.
    const auto sum = run ("sha256sum " + quoted (file)).substring (0, 64);
    // Sixteen bytes make 32 hexadecimal digits, so this compares the first half of the sum. The
    // log line shows the first 16 digits.
    EXPECT_EQ (juce::String::toHexString (image->digest.data(), 16, 0).toLowerCase(), sum.substring (0, 32));
    EXPECT_TRUE (lines[0].contains ("keyid " + juce::String (int (FirmwareLayout::testKeyId)) + ", sha256 " + sum.substring (0, 16) + "..."))
        << lines[0];

    // The signature is over every byte before it, and openssl agrees with the helper.
    const auto message = fixtures.folder.getChildFile ("message"), signature = fixtures.folder.getChildFile ("signature");
    // The signature is the tail of the file, so this length is both the size of the signed part
    // and the offset at which the signature starts.
    const auto signedBytes = image->bytes.size() - FirmwareLayout::signatureBytes;
    ASSERT_TRUE (message.replaceWithData (image->bytes.data(), signedBytes));
    ASSERT_TRUE (signature.replaceWithData (image->bytes.data() + signedBytes, FirmwareLayout::signatureBytes));
    const auto publicKey = fixtures.folder.getChildFile ("public.pem");
    run (juce::String ("openssl pkey -in '") + KNOB_FIRMWARE_TEST_KEY + "' -pubout -out " + quoted (publicKey));
    // With -rawin openssl takes the message itself and not a digest made beforehand.
    const auto verified = run ("openssl pkeyutl -verify -pubin -inkey " + quoted (publicKey) + " -rawin -in " + quoted (message)
                               + " -sigfile " + quoted (signature));
    EXPECT_TRUE (verified.contains ("Signature Verified Successfully")) << verified;
}

TEST (KnobFirmwareImage, AMissingFileOffersNothing)
{
    const Fixtures fixtures;
    juce::StringArray lines;
    // Made-up facts of an earlier file. The load has to reset them, or a file that has gone would
    // still seem present.
    FirmwareFileFacts facts { true, 5, 5 };
    const auto path = fixtures.folder.getChildFile ("velko_knob_fw.qkfw").getFullPathName();
    EXPECT_EQ (loadFirmwareImageFile (path, facts, [&] (const juce::String& line) { lines.add (line); }), nullptr);
    EXPECT_EQ (facts, FirmwareFileFacts {});
    EXPECT_EQ (lines[0], "knob: firmware: no image at " + path + " " + juce::String::fromUTF8 ("\xe2\x80\x94") + " nothing will be offered");
    // A folder of that name is no file either.
    ASSERT_TRUE (juce::File (path).createDirectory());
    EXPECT_FALSE (firmwareFileFacts (path).present);
}

TEST (KnobFirmwareImage, FileFactsKeepTheModificationTimeToTheMillisecond)
{
    const Fixtures fixtures;
    const auto path = fixtures.file ("valid").getFullPathName();
    // The first entry is the access time and the second the modification time. The different
    // values show which one is read, and 987654321 ns must give 987 ms: cut off, where rounding
    // would give 988.
    const timespec times[2] { { 7, 0 }, { 1767000000, 987654321 } };
    ASSERT_EQ (::utimensat (AT_FDCWD, path.toRawUTF8(), times, 0), 0);
    const auto facts = firmwareFileFacts (path);
    EXPECT_TRUE (facts.present);
    EXPECT_EQ (facts.size, 1000);
    EXPECT_EQ (facts.modifiedMs, int64_t (1767000000) * 1000 + 987);
}

TEST (KnobFirmwareImage, TheFileIsInTheBundleResourcesOrNextToTheProgram)
{
    // A program in Contents/MacOS looks in the Resources folder beside it, and one elsewhere looks
    // in its own folder.
    EXPECT_EQ (firmwareImagePathFor ("/Applications/Tilmet.app/Contents/MacOS/Tilmet"),
               "/Applications/Tilmet.app/Contents/Resources/velko_knob_fw.qkfw");
    EXPECT_EQ (firmwareImagePathFor ("/opt/rezoverizo/bin/Tilmet"), "/opt/rezoverizo/bin/velko_knob_fw.qkfw");
    EXPECT_TRUE (firmwareImagePath().endsWith ("/velko_knob_fw.qkfw"));
}

TEST (KnobFirmwareImage, OnlyTheBuildsKeysAreTrusted)
{
    EXPECT_NE (trustedFirmwareKey (FirmwareLayout::testKeyId), nullptr);
    // An id that is not in the table gives null, and so does 0, which therefore cannot stand for a
    // default key.
    EXPECT_EQ (trustedFirmwareKey (0x42), nullptr);
    EXPECT_EQ (trustedFirmwareKey (0), nullptr);
}
} // namespace
} // namespace RezovErizo::KnobHost
