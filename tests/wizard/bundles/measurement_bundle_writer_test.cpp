// Writing a bundle folder from offline capture rows: the folder's bytes as other tools see
// them, the checks made before anything is written, and what is left after a failure.

#include "platform/private_folders.h"
#include "wizard/bundles/measurement_bundle_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace RezovErizo::Wizard;

namespace
{
// Gives each test its own tree with a place for recordings, one for bundles and a sessions folder
// that bundles must stay out of. All of it lies under one root, so a single delete clears it.
class BundleWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The random suffix keeps tests that run at the same time, or a folder left by an aborted
        // run, from getting in each other's way.
        root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("bundle-writer-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        ASSERT_TRUE (root.createDirectory());
        recordings = root.getChildFile ("recordings");
        destination = root.getChildFile ("destination");
        sessions = root.getChildFile ("cache/RezovErizoWizard/Sessions");
        ASSERT_TRUE (recordings.createDirectory());
        ASSERT_TRUE (destination.createDirectory());
        ASSERT_TRUE (sessions.createDirectory());
    }
    // Several tests put links in this tree. The links themselves are removed, and what they point
    // to is not entered through them.
    void TearDown() override { RezovErizo::Platform::deleteWithoutFollowingLinks (root); }

    // Writes a file of the given size whose bytes depend on nothing but that size, as the size is
    // also the random seed. A repeated call therefore restores the same content.
    juce::File recording (const juce::String& name, int bytes)
    {
        juce::MemoryBlock data (static_cast<std::size_t> (bytes));
        juce::Random random (bytes);
        // Every seventh byte is random and the others change only once in 64 bytes, so the data
        // compresses but not to almost nothing. Byte 130, for example, is 130 / 64 = 2.
        for (std::size_t i = 0; i < data.getSize(); ++i)
            data[i] = static_cast<char> (i % 7 == 0 ? random.nextInt (256) : (i / 64) & 0xff);
        const auto file = recordings.getChildFile (name);
        EXPECT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
        return file;
    }

    // Makes the recordings as well as the job, so calling it again brings back files that an
    // earlier case deleted. A test that removes a recording has to do so after this call.
    BundleWriteJob threeRowJob()
    {
        BundleWriteJob job;
        job.target = destination.getChildFile ("Living room.velkobundle");
        job.wizardVersion = "1.0.0";
        job.sessionsRoot = sessions.getFullPathName();
        auto* meta = new juce::DynamicObject();
        meta->setProperty ("measurement_name", "Living room");
        job.submitMetadata = juce::var (meta);
        const char* names[] { "000000.wav", "000001.wav", "geo/000000.wav" };
        // The sizes are 30000, 31000 and 32000 bytes, all different, so mixed-up rows would show.
        // The positions come out as p0, p0 and p1, and the middle row has an empty channel name,
        // which a bundle permits.
        for (int i = 0; i < 3; ++i)
            job.rows.add ({ recording ("take" + juce::String (i) + ".wav", 30000 + 1000 * i).getFullPathName(), names[i],
                            "p" + juce::String (i / 2), i == 1 ? "" : "L" });
        return job;
    }

    // The size of the sources before compression, 93000 bytes for the three rows. The free space
    // check is measured against this sum.
    static std::int64_t totalSize (const BundleWriteJob& job)
    {
        std::int64_t total = 0;
        for (const auto& row : job.rows)
            total += juce::File (row.localPath).getSize();
        return total;
    }

    juce::File root, recordings, destination, sessions;
};

TEST (BundleFolderName, NamesTheFolderOnceWithTheExtension)
{
    // An extension that is already there is recognised in any letter case and not added twice.
    // Characters unfit for a folder name are dropped, and a name with nothing left becomes
    // "measurement". The name is cut to 96 characters and then trimmed: 95 times y and two spaces
    // lose the second space and the z to the cut, and the remaining space to the trim.
    const std::pair<juce::String, juce::String> cases[] {
        { "X.VELKOBUNDLE  ", "X.velkobundle" },
        { "  Living room ", "Living room.velkobundle" },
        { "", "measurement.velkobundle" },
        { "///", "measurement.velkobundle" },
        { "\"*?<>|", "measurement.velkobundle" },
        { "a/b:c", "abc.velkobundle" },
        { juce::String::repeatedString ("x", 150), juce::String::repeatedString ("x", 96) + ".velkobundle" },
        { juce::String::repeatedString ("y", 95) + "  z", juce::String::repeatedString ("y", 95) + ".velkobundle" },
    };
    for (const auto& [name, folder] : cases)
        EXPECT_EQ (bundleFolderName (name), folder) << name;
}

TEST_F (BundleWriterTest, WritesMembersManifestAndMarkerWithProgressBeforeEachRowAndAtTheEnd)
{
    const auto job = threeRowJob();
    std::vector<std::pair<int, int>> calls;
    // Returning true lets the writer go on; false would cancel it.
    const auto result = writeMeasurementBundle (job, [&] (int done, int total) {
        calls.emplace_back (done, total);
        return true;
    });

    ASSERT_EQ (result.status, BundleStatus::ok) << bundleStatusName (result.status);
    EXPECT_EQ (result.path, job.target.getFullPathName());
    EXPECT_EQ (result.files, 3);
    EXPECT_EQ (result.skipped, 0);
    // Three rows give four calls: one before each row with the number already done, and a last one
    // when all are finished.
    EXPECT_EQ (calls, (std::vector<std::pair<int, int>> { { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 3 } }));

    MeasurementBundleManifest manifest;
    ASSERT_EQ (readMeasurementBundle (job.target, manifest), BundleStatus::ok);
    ASSERT_EQ (manifest.files.size(), 3u);
    // Adds up the compressed sizes, because result.bytes counts what was stored and not what was
    // read.
    std::int64_t stored = 0;
    for (int i = 0; i < 3; ++i)
    {
        const auto& entry = manifest.files[static_cast<std::size_t> (i)];
        EXPECT_EQ (entry.relativePath, bundleMemberPath (i));
        EXPECT_EQ (entry.serverBasename, job.rows[i].serverBasename);
        EXPECT_EQ (entry.sizeBytes, juce::File (job.rows[i].localPath).getSize());
        EXPECT_EQ (entry.storedBytes, job.target.getChildFile (entry.relativePath).getSize());
        stored += entry.storedBytes;
    }
    EXPECT_EQ (manifest.files[1].channelName, "");
    EXPECT_EQ (result.bytes, stored);
    EXPECT_EQ (manifest.submitMetadata["measurement_name"], juce::var ("Living room"));
    EXPECT_EQ (manifest.wizardVersion, "1.0.0");
    // Parsing the time and formatting it again must give the same text, which holds only if it was
    // written in exactly this ISO form. The time itself isn't known here and can't be compared.
    EXPECT_EQ (juce::Time::fromISO8601 (manifest.createdAtIso).toISO8601 (true), manifest.createdAtIso);

    // No temporary file is left beside what a bundle holds.
    EXPECT_EQ (job.target.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3);
    // One member for each row, so a leftover from compressing would raise the count.
    EXPECT_EQ (job.target.getChildFile ("files").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3);
}

TEST_F (BundleWriterTest, TheBytesOnDiskAreWhatOtherToolsExpect)
{
    const auto job = threeRowJob();
    // An empty progress function is allowed; the writer then runs through without reporting.
    ASSERT_EQ (writeMeasurementBundle (job, {}).status, BundleStatus::ok);

    // One script checks what this program should not judge by itself: the marker is
    // sha256sum's digest of the manifest, the manifest has CR LF line breaks and its keys
    // in order, and every member passes gzip -t and equals zlib's own gzip of the source
    // at level 6, window 31, memory level 8, but for the header's system byte, which the
    // compressor sets to 255 ("unknown") so that every machine writes the same bytes.
    const auto script = root.getChildFile ("check.py");
    ASSERT_TRUE (script.replaceWithText (R"(import json, subprocess, sys, zlib
bundle = sys.argv[1]
raw = open(bundle + '/manifest.json', 'rb').read()
marker = open(bundle + '/complete', 'rb').read().decode()
digest = subprocess.run(['sha256sum', bundle + '/manifest.json'], capture_output=True, check=True).stdout.split()[0].decode()
assert marker == digest, (marker, digest)
assert b'\r\n' in raw and raw.count(b'\n') == raw.count(b'\r\n'), 'line breaks'
root = json.loads(raw, object_pairs_hook=list)
assert [k for k, _ in root] == ['bundleFormatVersion', 'createdAtIso', 'wizardVersion', 'submitMetadata', 'files'], root
files = dict(root)['files']
for entry, source in zip(files, sys.argv[2:]):
    assert [k for k, _ in entry] == ['relativePath', 'serverBasename', 'positionId', 'channelName', 'sha256', 'sizeBytes', 'storedBytes'], entry
    member = bundle + '/' + dict(entry)['relativePath']
    subprocess.run(['gzip', '-t', member], check=True)
    c = zlib.compressobj(6, zlib.DEFLATED, 31, 8)
    data = open(source, 'rb').read()
    expected = bytearray(c.compress(data) + c.flush())
    expected[9] = 255
    assert open(member, 'rb').read() == bytes(expected), member
assert len(files) == len(sys.argv) - 2
print('checked')
)"));
    // The sources follow the bundle path in the order of the rows, since the script pairs them
    // with the manifest's entries by position. That pairing stops at the shorter list, which is
    // why the script compares the two counts at the end.
    juce::StringArray args { "/usr/bin/python3", script.getFullPathName(), job.target.getFullPathName() };
    for (const auto& row : job.rows)
        args.add (row.localPath);
    juce::ChildProcess python;
    ASSERT_TRUE (python.start (args));
    // The output is read to its end before waiting. A child that fills the pipe while nobody reads
    // would block and never finish.
    const auto output = python.readAllProcessOutput();
    EXPECT_TRUE (python.waitForProcessToFinish (120000));
    EXPECT_EQ (python.getExitCode(), 0u) << output;
    EXPECT_TRUE (output.contains ("checked")) << output;
}

TEST_F (BundleWriterTest, RefusalsBeforeWritingLeaveTheDiskAsItWas)
{
    // The same path as the job's target, so what a case puts here is what the writer finds in its
    // way.
    const auto foreign = destination.getChildFile ("Living room.velkobundle");
    const auto insideSessions = sessions.getChildFile ("abc/x.velkobundle");
    const auto linkToSessions = root.getChildFile ("innocent");
    // Creates root/innocent as a link to the sessions folder. A target below it looks harmless by
    // its text and is recognised only once the link is resolved.
    ASSERT_TRUE (sessions.createSymbolicLink (linkToSessions, true));

    struct Case
    {
        const char* what;
        std::function<void (BundleWriteJob&)> change;
        BundleStatus status;
    };
    // Each case breaks one condition that can be judged before the first byte is written. A folder
    // at the target may be replaced only if it holds nothing but a bundle's own entries, so one
    // extra file, even a hidden one, or a link among the members protects it. A plain file there
    // gives writeFailed instead, as it is no folder that could be in use.
    const Case cases[] {
        { "no rows", [] (BundleWriteJob& job) { job.rows.clearQuick(); }, BundleStatus::noFiles },
        { "metadata not an object", [] (BundleWriteJob& job) { job.submitMetadata = juce::var ("x"); }, BundleStatus::missingMetadata },
        { "identity in metadata",
          [] (BundleWriteJob& job) {
              // The forbidden key sits in an object inside an array, so the writer has to search
              // the metadata in depth, as the reader does.
              auto* inner = new juce::DynamicObject();
              inner->setProperty ("baseUrl", "http://x");
              job.submitMetadata.getDynamicObject()->setProperty ("device", juce::Array<juce::var> { juce::var (inner) });
          },
          BundleStatus::forbiddenIdentityField },
        { "inside Sessions", [&] (BundleWriteJob& job) { job.target = insideSessions; }, BundleStatus::unsafeStagingLocation },
        { "Sessions itself", [&] (BundleWriteJob& job) { job.target = sessions; }, BundleStatus::unsafeStagingLocation },
        { "Sessions through a link", [&] (BundleWriteJob& job) { job.target = linkToSessions.getChildFile ("y.velkobundle"); },
          BundleStatus::unsafeStagingLocation },
        { "empty target", [] (BundleWriteJob& job) { job.target = juce::File(); }, BundleStatus::unsafeStagingLocation },
        { "every recording gone",
          [] (BundleWriteJob& job) {
              for (const auto& row : job.rows)
                  juce::File (row.localPath).deleteFile();
          },
          BundleStatus::memberMissing },
        { "one byte short of room", [&] (BundleWriteJob& job) { job.freeBytes = totalSize (job) + bundleFreeSpaceMargin - 1; },
          BundleStatus::notEnoughFreeSpace },
        { "a foreign folder of that name",
          [&] (BundleWriteJob&) {
              ASSERT_TRUE (foreign.createDirectory());
              ASSERT_TRUE (foreign.getChildFile ("notes.txt").replaceWithText ("mine"));
          },
          BundleStatus::destinationNotEmpty },
        { "a folder with a bundle's entries and something else",
          [&] (BundleWriteJob&) {
              // The marker's name alone must not make the folder pass for an old bundle, because
              // the hidden file would be lost with it.
              ASSERT_TRUE (foreign.createDirectory());
              ASSERT_TRUE (foreign.getChildFile ("complete").replaceWithText ("x"));
              ASSERT_TRUE (foreign.getChildFile (".hidden").replaceWithText ("mine"));
          },
          BundleStatus::destinationNotEmpty },
        { "a link in files/",
          [&] (BundleWriteJob&) {
              // All the names fit a bundle here; only the link in place of a member gives the
              // folder away.
              ASSERT_TRUE (foreign.getChildFile ("files").createDirectory());
              ASSERT_TRUE (foreign.getChildFile ("manifest.json").replaceWithText ("{}"));
              ASSERT_TRUE (recordings.createSymbolicLink (foreign.getChildFile ("files/000000.gz"), true));
          },
          BundleStatus::destinationNotEmpty },
        { "a link named like the bundle",
          [&] (BundleWriteJob&) { ASSERT_TRUE (recordings.createSymbolicLink (foreign, true)); },
          BundleStatus::destinationNotEmpty },
        { "a file named like the bundle", [&] (BundleWriteJob&) { ASSERT_TRUE (foreign.replaceWithText ("x")); },
          BundleStatus::writeFailed },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The cases share this path, so whatever the previous one left there goes first.
        RezovErizo::Platform::deleteWithoutFollowingLinks (foreign);
        auto job = threeRowJob();
        c.change (job);
        // Taken after the change, so that the files a case sets up itself belong to the state that
        // must be preserved. Links are listed but not followed.
        const auto before = destination.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no);
        // In one case the target is a link to this folder. A higher count afterwards would mean
        // that the bundle was written through it.
        const auto recordingsBefore = recordings.getNumberOfChildFiles (juce::File::findFilesAndDirectories);
        const auto result = writeMeasurementBundle (job, {});
        EXPECT_EQ (bundleStatusName (result.status), bundleStatusName (c.status));
        EXPECT_EQ (result.files, 0);
        EXPECT_EQ (result.bytes, 0);
        EXPECT_EQ (destination.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no), before);
        EXPECT_EQ (recordings.getNumberOfChildFiles (juce::File::findFilesAndDirectories), recordingsBefore);
        // Also shows that the refused target inside the sessions folder didn't leave its parent
        // "abc" behind.
        EXPECT_EQ (sessions.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    }
}

TEST_F (BundleWriterTest, FreeSpaceOfExactlyTheNeedProceedsAndAnUnknownAmountIsNoReason)
{
    // The first pass offers exactly the sources' size plus the margin, one byte more than the
    // amount refused above. The second gives -1, which stands for an unknown amount and must not
    // stop the writing.
    for (const auto slack : { std::int64_t { 0 }, std::int64_t { -1 } })
    {
        auto job = threeRowJob();
        job.freeBytes = slack < 0 ? -1 : totalSize (job) + bundleFreeSpaceMargin;
        EXPECT_EQ (writeMeasurementBundle (job, {}).status, BundleStatus::ok) << slack;
    }
}

TEST_F (BundleWriterTest, AnOlderBundleOrAnEmptyFolderOfThatNameIsReplaced)
{
    auto job = threeRowJob();
    ASSERT_EQ (writeMeasurementBundle (job, {}).status, BundleStatus::ok);
    // The second bundle has one member fewer. If the writer only wrote over the old folder, the
    // third member of the first bundle would still be there, unlisted in the manifest.
    job.rows.removeLast();
    ASSERT_EQ (writeMeasurementBundle (job, {}).status, BundleStatus::ok);
    MeasurementBundleManifest manifest;
    ASSERT_EQ (readMeasurementBundle (job.target, manifest), BundleStatus::ok);
    EXPECT_EQ (manifest.files.size(), 2u);
    EXPECT_FALSE (job.target.getChildFile (bundleMemberPath (2)).exists());

    ASSERT_TRUE (RezovErizo::Platform::deleteWithoutFollowingLinks (job.target));
    // An empty folder holds nothing that could be lost, so it doesn't count as occupied.
    ASSERT_TRUE (job.target.createDirectory());
    EXPECT_EQ (writeMeasurementBundle (job, {}).status, BundleStatus::ok);
}

TEST_F (BundleWriterTest, FailuresWhileWritingRemoveTheWholeFolder)
{
    struct Case
    {
        const char* what;
        std::function<void (BundleWriteJob&)> change;
        BundleStatus status;
    };
    // The leading space in " 000001.wav" matters: the name equals that of the second row only
    // after trimming, so duplicates have to be looked for among the trimmed names.
    const Case cases[] {
        { "a duplicate server name", [] (BundleWriteJob& job) { job.rows.getReference (2).serverBasename = " 000001.wav"; },
          BundleStatus::duplicateServerBasename },
        { "an unsafe server name", [] (BundleWriteJob& job) { job.rows.getReference (1).serverBasename = "../x.wav"; },
          BundleStatus::unsafeServerBasename },
        { "a blank position", [] (BundleWriteJob& job) { job.rows.getReference (2).positionId = "  "; }, BundleStatus::rowIncomplete },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto job = threeRowJob();
        c.change (job);
        EXPECT_EQ (bundleStatusName (writeMeasurementBundle (job, {}).status), bundleStatusName (c.status));
        // No part of the bundle may remain, as a folder without a marker would look like a copy
        // that never finished.
        EXPECT_FALSE (job.target.exists());
    }

    auto job = threeRowJob();
    int calls = 0;
    // The first call returns true and the second false, so the writer stops after one member, with
    // something on disk to remove.
    const auto result = writeMeasurementBundle (job, [&] (int, int) { return ++calls < 2; });
    EXPECT_EQ (result.status, BundleStatus::cancelled);
    EXPECT_FALSE (job.target.exists());
}

TEST_F (BundleWriterTest, ARecordingThatWentOrIsALinkIsSkippedWithoutANumberingGap)
{
    auto job = threeRowJob();
    // Of the three rows only the middle one stays usable: the first recording is deleted here and
    // the third becomes a link below.
    ASSERT_TRUE (juce::File (job.rows[0].localPath).deleteFile());
    // A link must not pull the file it points to into the bundle.
    const auto link = recordings.getChildFile ("link.wav");
    ASSERT_TRUE (juce::File (job.rows[2].localPath).createSymbolicLink (link, true));
    job.rows.getReference (2).localPath = link.getFullPathName();

    const auto result = writeMeasurementBundle (job, {});
    ASSERT_EQ (result.status, BundleStatus::ok);
    EXPECT_EQ (result.files, 1);
    // Skipped rows are counted and don't fail the bundle as long as at least one recording is
    // left.
    EXPECT_EQ (result.skipped, 2);
    MeasurementBundleManifest manifest;
    ASSERT_EQ (readMeasurementBundle (job.target, manifest), BundleStatus::ok);
    ASSERT_EQ (manifest.files.size(), 1u);
    // The member takes the first free number, 000000, although it was the second row. Its server
    // name stays 000001.wav, so the two numbers need not agree.
    EXPECT_EQ (manifest.files[0].relativePath, bundleMemberPath (0));
    EXPECT_EQ (manifest.files[0].serverBasename, "000001.wav");
}
} // namespace
