// Ingesting bundles written by another writer (tests/support/make_bundle_fixtures.py):
// the order of the steps, the members' bytes after expansion, and hostile bundles, each
// refused with a clear text and without touching anything outside the working folder.

#include "platform/private_folders.h"
#include "wizard/bundles/bundle_ingest.h"

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

using namespace RezovErizo::Wizard;

namespace
{
// Holds both the source recordings (sources/take-N.wav) that expanded members are compared with
// and the bundles under hostile. The well-formed good.velkobundle lives in hostile too, so
// ingest() finds every bundle in one place.
const juce::File fixtures { REZOVERIZO_BUNDLE_FIXTURE_DIR };
const juce::File hostile = fixtures.getChildFile ("hostile");

// Compared in full, so any change of wording in the ingest has to be made here as well. It is
// expected for each refused bundle except an expanded size mismatch, and also when verification is
// stopped through its progress callback.
const juce::String unreadableText =
    "This measurement bundle can't be read. Make a new bundle with the current version of the Ondrel, and check that it finished copying.";
// A bomb is named as such, never blamed on free space.
const juce::String unpackText =
    "A recording in this bundle unpacks to more or less data than the bundle records for it, so the bundle was not unpacked. The bundle is damaged or was altered: make a new bundle with the current version of the Ondrel.";

/** Every entry below a folder with its kind, and a file's size and modification time
    (links not followed). */
std::map<juce::String, juce::String> snapshot (const juce::File& folder)
{
    // Keyed by relative path in an ordered map, so two snapshots are equal only when the same
    // entries exist with the same kind, size and time. Hidden files are skipped and would not show
    // up as a difference.
    std::map<juce::String, juce::String> entries;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, juce::File::FollowSymlinks::no))
    {
        // The link test has to come first: isDirectory() follows a link, so a link to a folder
        // would otherwise be recorded as "dir", and one to a file with its target's size and time.
        const auto& file = entry.getFile();
        // A folder's own time moves when an entry in it goes, so only its kind counts.
        entries[file.getRelativePathFrom (folder)] = file.isSymbolicLink() ? "link"
                                                     : file.isDirectory()  ? "dir"
                                                                           : "file " + juce::String (file.getSize()) + " "
                                                                                 + juce::String (file.getLastModificationTime().toMilliseconds());
    }
    return entries;
}

// Runs the real ingest against callbacks that only record what they were asked. A test sets the
// answers it wants (free space, cancel flags, the result of creating the measurement), calls
// ingest(), then checks the outcome against events, queued, creates and abandons. The job and the
// records live as long as the fixture object, so a test that ingests more than once sees counts
// add up unless it resets them, and finds the working folder as the previous run left it.
class BundleIngestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A random name keeps runs at the same time, or leftovers of an aborted one, from sharing
        // a folder.
        root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("bundle-ingest-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        ASSERT_TRUE (root.createDirectory());
        // A sentinel beside the cache folder: its text must survive each refusal, which shows that
        // nothing was written or deleted through a path or link leading out of the working folder.
        outside = root.getChildFile ("outside.txt");
        ASSERT_TRUE (outside.replaceWithText ("not the wizard's"));
        job.workingFolder = root.getChildFile ("cache/RezovErizoWizard/BundleIngest/7d0e3a52-0c8e-4d2a-9a57-3b1c1e0b9f10");
        ASSERT_TRUE (RezovErizo::Platform::makePrivateFolder (job.workingFolder));
        // The padding is deliberate: the submitted metadata is expected to hold the name trimmed,
        // "Living room".
        job.measurementName = "  Living room  ";

        // Returning false asks the verification to stop. The event is recorded first, so even a
        // stopped run shows its first step.
        steps.verifyProgress = [this] (int done, int total) {
            events.add ("verify " + juce::String (done) + "/" + juce::String (total));
            return ! cancelVerify;
        };
        steps.expandProgress = [this] (int done, int total) {
            events.add ("expand " + juce::String (done) + "/" + juce::String (total));
        };
        steps.cancelled = [this] { return cancelExpand; };
        // The free space query comes after verification and before the measurement is created,
        // which makes it the place where a test can change the bundle between the two passes over
        // its members.
        steps.freeBytes = [this] (const juce::File&) {
            if (beforeCreate)
                beforeCreate();
            return freeBytes;
        };
        // Three answers are possible: no value means the upload service is missing, an empty
        // string means the measurement was created, and any other string is the error text to
        // report.
        steps.createMeasurement = [this]() -> std::optional<juce::String> {
            ++creates;
            return createAnswer;
        };
        steps.queueUpload = [this] (const juce::File& file, const BundleFileEntry& entry) {
            queued.add (file.getFileName() + " as " + entry.serverBasename);
        };
        steps.abandonMeasurement = [this] { ++abandons; };
    }
    // A test may leave links in this tree, one of them pointing back at root, so the removal must
    // not follow them.
    void TearDown() override { RezovErizo::Platform::deleteWithoutFollowingLinks (root); }

    BundleIngestOutcome ingest (const juce::String& bundle)
    {
        job.bundleFolder = hostile.getChildFile (bundle);
        return runBundleIngest (job, steps);
    }

    juce::File root, outside;
    BundleIngestJob job;
    BundleIngestSteps steps;
    juce::StringArray events, queued;
    bool cancelVerify = false, cancelExpand = false;
    // 2^40 bytes, ample for the fixtures, so only the free space test meets the limit. The 64-bit
    // operand is needed because shifting a 32-bit int by 40 is undefined.
    std::int64_t freeBytes = std::int64_t { 1 } << 40;
    std::function<void()> beforeCreate;
    // An empty string, not an empty optional, so by default the creation succeeds.
    std::optional<juce::String> createAnswer = juce::String();
    int creates = 0, abandons = 0;
};

TEST_F (BundleIngestTest, VerifiesThenExpandsEveryMemberToItsRecordingAndQueuesItUnderItsServerName)
{
    const auto outcome = ingest ("good.velkobundle");
    ASSERT_EQ (outcome.kind, BundleIngestOutcome::Kind::queued) << outcome.error;
    // Each pass reports 0 of 3 before its first member, giving four events per pass, and the last
    // verify event precedes the first expand event: no member is expanded until all of them have
    // been verified.
    EXPECT_EQ (events.joinIntoString (","), "verify 0/3,verify 1/3,verify 2/3,verify 3/3,expand 0/3,expand 1/3,expand 2/3,expand 3/3");
    EXPECT_EQ (creates, 1);
    EXPECT_EQ (abandons, 0);
    // Expanded files are named by position and the server name travels separately. The first and
    // third members share the basename 000000.wav, so naming the local files by basename would
    // make them collide.
    EXPECT_EQ (queued.joinIntoString (","), "000000.bin as 000000.wav,000001.bin as 000001.wav,000002.bin as geo/000000.wav");
    for (int i = 0; i < 3; ++i)
    {
        juce::MemoryBlock expanded, source;
        ASSERT_TRUE (job.workingFolder.getChildFile ("expanded").getChildFile (expandedMemberName (i)).loadFileAsData (expanded));
        ASSERT_TRUE (fixtures.getChildFile ("sources/take-" + juce::String (i) + ".wav").loadFileAsData (source));
        EXPECT_EQ (expanded, source) << i;
    }
    EXPECT_EQ (outcome.fileCount, 3);
    EXPECT_EQ (outcome.submitMetadata["measurement_name"].toString(), "Living room");
    EXPECT_EQ (outcome.submitMetadata["calibration_name"].toString(), "Cal"); // a blank name keeps the bundle's
}

TEST_F (BundleIngestTest, HostileBundlesAreRefusedWithAClearTextAndTouchNothingOutsideTheWorkingFolder)
{
    const struct
    {
        // With created false the bundle is refused while verifying, before the server hears of it.
        // With created true it passes verification and fails only on expansion, so the measurement
        // made in between has to be abandoned.
        const char* bundle;
        BundleStatus status;
        bool created; // a server measurement was made (and then abandoned)
    } cases[] = {
        { "one_byte_over.velkobundle", BundleStatus::memberSizeMismatch, false },
        { "not_deflate.velkobundle", BundleStatus::memberNotGzipFramed, false },
        { "files_link.velkobundle", BundleStatus::memberMissing, false },
        { "member_link.velkobundle", BundleStatus::memberMissing, false },
        { "bomb.velkobundle", BundleStatus::expandedSizeMismatch, true },
        { "truncated.velkobundle", BundleStatus::memberNotGzipFramed, true },
        { "bad_crc.velkobundle", BundleStatus::memberNotGzipFramed, true },
        { "trailing.velkobundle", BundleStatus::memberNotGzipFramed, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        // The cases share one fixture object, so without this reset the counts of earlier cases
        // would be added in.
        creates = abandons = 0;
        // A case that got as far as creating a measurement removed the working folder, so it is
        // made again before the snapshot is taken.
        ASSERT_TRUE (RezovErizo::Platform::makePrivateFolder (job.workingFolder));
        const auto aroundBefore = snapshot (root.getChildFile ("cache"));
        const auto fixturesBefore = snapshot (hostile);

        const auto outcome = ingest (c.bundle);
        EXPECT_EQ (outcome.kind, BundleIngestOutcome::Kind::failed);
        // Statuses are compared by name so that a failure prints readable text.
        EXPECT_EQ (bundleStatusName (outcome.status), bundleStatusName (c.status));
        const bool unpacking = c.status == BundleStatus::expandedSizeMismatch;
        EXPECT_EQ (outcome.error, unpacking ? unpackText : unreadableText);
        EXPECT_EQ (creates, c.created ? 1 : 0);
        EXPECT_EQ (abandons, c.created ? 1 : 0);
        // The folder goes together with the abandoned measurement; a refusal during verification
        // leaves it in place.
        EXPECT_EQ (job.workingFolder.exists(), ! c.created);

        auto aroundAfter = snapshot (root.getChildFile ("cache"));
        auto expected = aroundBefore;
        // The trailing slash matters. "RezovErizoWizard/BundleIngest" does not contain
        // "BundleIngest/" and stays expected, while the job's folder below it does and is dropped.
        // Without a created measurement the whole tree must be unchanged, so verification may not
        // write anything there.
        if (c.created) // only the working folder went
            for (auto it = expected.begin(); it != expected.end();)
                it = it->first.contains ("BundleIngest/") ? expected.erase (it) : std::next (it);
        EXPECT_EQ (aroundAfter, expected);
        EXPECT_EQ (snapshot (hostile), fixturesBefore);
        EXPECT_EQ (outside.loadFileAsString(), "not the wizard's");
    }
}

// Calls the expansion of one member directly, without runBundleIngest, because only there is the
// number of bytes produced visible.
TEST_F (BundleIngestTest, AGzipBombStopsOneBytePastItsRecordedSize)
{
    MeasurementBundleManifest manifest;
    const auto bomb = hostile.getChildFile ("bomb.velkobundle");
    ASSERT_EQ (readMeasurementBundle (bomb, manifest), BundleStatus::ok);
    ASSERT_EQ (manifest.files[1].sizeBytes, 1000); // a gigabyte of zeros, as the manifest tells it
    const auto target = job.workingFolder.getChildFile ("000001.bin");
    // Starts at a value no expansion can produce, so the check below also proves that the count
    // was written on the failure path.
    std::int64_t expanded = -1;
    EXPECT_EQ (bundleStatusName (expandBundleMember (bomb, manifest.files[1], target, &expanded)),
               bundleStatusName (BundleStatus::expandedSizeMismatch));
    // 1000 recorded bytes plus one: the first byte too many already proves the mismatch, so the
    // rest is not expanded. The target must not be left behind half written either.
    EXPECT_EQ (expanded, 1001);
    EXPECT_FALSE (target.exists());
}

TEST_F (BundleIngestTest, FreeSpaceOfExactlyTheMembersAndTheMarginIsEnoughAndUnknownIsNot)
{
    std::int64_t total = 0;
    // The sources are byte for byte what the members expand to, so their sizes add up to the space
    // the ingest has to find.
    for (int i = 0; i < 3; ++i)
        total += fixtures.getChildFile ("sources/take-" + juce::String (i) + ".wav").getSize();
    // The limit is inclusive: total plus margin passes and one byte less is refused. A negative
    // answer stands for unknown free space and is refused with the same text.
    const struct
    {
        std::int64_t free;
        bool proceeds;
    } cases[] = { { total + bundleIngestFreeSpaceMargin, true }, { total + bundleIngestFreeSpaceMargin - 1, false }, { -1, false } };
    for (const auto& c : cases)
    {
        creates = 0;
        freeBytes = c.free;
        const auto outcome = ingest ("good.velkobundle");
        EXPECT_EQ (outcome.kind == BundleIngestOutcome::Kind::queued, c.proceeds) << c.free;
        // A refusal for lack of space must come before the server measurement is created, so there
        // is nothing to abandon.
        EXPECT_EQ (creates, c.proceeds ? 1 : 0) << c.free;
        if (! c.proceeds)
            EXPECT_EQ (outcome.error, "There is not enough free space on this computer to unpack the bundle. Free some space and try again.");
    }
}

TEST_F (BundleIngestTest, AMemberSwappedAfterVerificationIsCaughtWhileExpanding)
{
    // A copy is altered, since the fixture folder is shared with the other tests.
    const auto copy = root.getChildFile ("copy.velkobundle");
    ASSERT_TRUE (hostile.getChildFile ("good.velkobundle").copyDirectoryTo (copy));
    beforeCreate = [&] {
        // Same size, other bytes: the gzip framing still holds.
        juce::MemoryBlock member;
        const auto file = copy.getChildFile ("files/000001.gz");
        ASSERT_TRUE (file.loadFileAsData (member));
        // XOR with a nonzero value is certain to change the byte, and the middle of the member
        // lies away from the gzip header and trailer at its ends.
        member[member.getSize() / 2] = static_cast<char> (member[member.getSize() / 2] ^ 0x55);
        ASSERT_TRUE (file.replaceWithData (member.getData(), member.getSize()));
    };
    // Set by hand because ingest() looks only in the hostile folder.
    job.bundleFolder = copy;
    const auto outcome = runBundleIngest (job, steps);
    // The first pass saw the unaltered bytes, so this status can only come from hashing the member
    // again during expansion.
    EXPECT_EQ (bundleStatusName (outcome.status), bundleStatusName (BundleStatus::memberHashMismatch));
    EXPECT_EQ (abandons, 1);
    EXPECT_FALSE (job.workingFolder.exists());
}

TEST_F (BundleIngestTest, ALinkPlantedInTheWorkingFolderGoesWithoutItsTarget)
{
    const auto expanded = job.workingFolder.getChildFile ("expanded");
    ASSERT_TRUE (RezovErizo::Platform::makePrivateFolder (expanded));
    // The link takes the very name the second member expands to, and in this bundle the second
    // member is the bomb. Both writing through it and cleaning up after the failure could reach
    // the sentinel.
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), expanded.getChildFile ("000001.bin").getFullPathName().toRawUTF8()), 0);
    // Points at an ancestor of the working folder: a removal that followed it would take the cache
    // and the sentinel along.
    ASSERT_EQ (::symlink (root.getFullPathName().toRawUTF8(), job.workingFolder.getChildFile ("up").getFullPathName().toRawUTF8()), 0);

    const auto outcome = ingest ("bomb.velkobundle");
    EXPECT_EQ (bundleStatusName (outcome.status), bundleStatusName (BundleStatus::expandedSizeMismatch));
    EXPECT_FALSE (job.workingFolder.exists());
    EXPECT_EQ (outside.loadFileAsString(), "not the wizard's");
    EXPECT_TRUE (root.getChildFile ("cache").isDirectory());
}

TEST_F (BundleIngestTest, StopsAndFailuresAroundTheServerMeasurement)
{
    // A stop during verification is reported with the same text as an unreadable bundle, and no
    // measurement is created.
    cancelVerify = true;
    auto outcome = ingest ("good.velkobundle");
    EXPECT_EQ (outcome.error, unreadableText);
    EXPECT_EQ (creates, 0);

    cancelVerify = false;
    createAnswer = std::nullopt;
    EXPECT_EQ (ingest ("good.velkobundle").error, "Upload service not available");
    createAnswer = juce::String ("HTTP 500");
    EXPECT_EQ (ingest ("good.velkobundle").error, "HTTP 500");
    // Neither failed creation left a measurement on the server, so abandoning one would be wrong.
    // The working folder stays, and the next ingest uses it again.
    EXPECT_EQ (abandons, 0);
    EXPECT_TRUE (job.workingFolder.exists());

    createAnswer = juce::String();
    // This stop comes after the measurement was created, so it is abandoned and the folder
    // removed, and the outcome is stopped rather than failed.
    cancelExpand = true;
    outcome = ingest ("good.velkobundle");
    EXPECT_EQ (outcome.kind, BundleIngestOutcome::Kind::stopped);
    EXPECT_EQ (abandons, 1);
    // Holds for all four ingests above, since the list is not cleared in between.
    EXPECT_TRUE (queued.isEmpty());
    EXPECT_FALSE (job.workingFolder.exists());
}
} // namespace
