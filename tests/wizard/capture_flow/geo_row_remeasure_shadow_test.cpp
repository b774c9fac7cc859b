// A nearfield row's re-measure shadow alone with a recording host over a temporary Geo folder:
// what the snapshot keeps of the parked row and of nothing else, the shadow generation that no
// file on disk uses, which replaced files go, and the page's re-park record.

#include "wizard/capture_flow/geo_row_remeasure_shadow.h"

#include "support/temp_home.h"

#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files_state.h"
#include "wizard/clock/session_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records the log's lines and the session files' requests; the Geo folder is the test's. */
struct RecordingShadowHost final : Wizard::GeoRowRemeasureShadowHost
{
    // The level is dropped; log lines and file requests share one list, so the tests check their
    // order as well as their content.
    void log (int, const juce::String& message) override { calls.push_back ("log " + message.toStdString()); }
    // A fixed value that the snapshot has to carry along with the timing reference.
    int streamEpoch() const override { return 7; }
    juce::File geoFolder() override { return folder; }
    void removeOfflineRows (const juce::String& localPath) override
    {
        // Only the file name is recorded, so the expected strings don't depend on the temporary
        // folder. A path without a slash is kept whole.
        calls.push_back ("dropOffline " + localPath.fromLastOccurrenceOf ("/", false, false).toStdString());
    }
    void writeArrivalsSidecar() override { calls.push_back ("arrivalsSidecar"); }

    // Hands over the recorded calls and leaves the list empty, so each check sees only what
    // happened since the one before.
    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    juce::File folder;
};

juce::var arrivalsOf (int parked)
{
    auto* object = new juce::DynamicObject();
    // The var made from this object takes a counted reference and frees it, so no delete is
    // needed.
    object->setProperty ("parkedChannel", parked);
    return juce::var (object);
}

class GeoRowRemeasureShadowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = uniqueTempChild ("geo_shadow_test");
        ASSERT_TRUE (folder.createDirectory());
        host.folder = folder;
    }
    void TearDown() override { folder.deleteRecursively(); }

    /** A capture file of the session, written to disk. */
    Wizard::GeoCaptureFile fileOf (int row, int channel, const juce::String& name)
    {
        Wizard::GeoCaptureFile entry;
        entry.row = row;
        entry.channel = channel;
        entry.path = folder.getChildFile (name).getFullPathName();
        // The file has to exist on disk, because the deletion test checks afterwards which files
        // are still there.
        juce::File (entry.path).replaceWithText ("wav");
        return entry;
    }

    /** Rows 2 and 3 were measured: their manifest rows, files, speaker rows, previews and arrivals. */
    void measureRows()
    {
        for (const int row : { 2, 3 })
        {
            Wizard::GeoCapture capture;
            capture.row = row;
            files.geoCaptures.add (capture);
            // The name is the row and then the channel, three digits each: row 3 at channel 3
            // gives "003003.wav", with its preview under "geo/003003.wav" and a standoff of 30 mm.
            files.geoCaptureFiles.add (fileOf (row, row, juce::String::formatted ("%03d%03d.wav", row, row)));
            Wizard::GeoSpeakerRow speaker;
            speaker.channel = row;
            speaker.measured = true;
            speaker.standoffMm = 10.0 * row;
            files.geoSpeakerRows.add (speaker);
            files.envelopePreviews.set (juce::String::formatted ("geo/%03d%03d.wav", row, row), row);
            // Index 0 belongs to row 2 and index 1 to row 3, an order the re-park test relies on.
            files.geoArrivals.add (arrivalsOf (row));
        }
    }

    juce::File folder;
    RecordingShadowHost host;
    Wizard::GeometryRows geometry;
    Wizard::TimingState timing;
    Wizard::SessionFilesState files;
    // Holds references to the host and the three state objects, so it has to stay declared after
    // them.
    Wizard::GeoRowRemeasureShadow shadow { host, geometry, timing, files };
};

TEST_F (GeoRowRemeasureShadowTest, TheSnapshotKeepsOnlyTheParkedRowAndTheLeftReferenceWithItsStream)
{
    measureRows();
    // The reference is channel 1, which is neither of the measured rows, so it can't be mistaken
    // for the parked one.
    timing.leftReferenceChannel = 1;
    timing.crossSessionOffset = 42.0;
    shadow.snapshotRow (3);

    const auto& snapshot = geometry.sweepAbort().geoRowSnapshot;
    EXPECT_TRUE (snapshot.valid);
    EXPECT_EQ (snapshot.parkedChannel, 3);
    ASSERT_EQ (snapshot.captures.size(), 1);
    EXPECT_EQ (snapshot.captures[0].row, 3);
    ASSERT_EQ (snapshot.files.size(), 1);
    EXPECT_EQ (snapshot.files[0].row, 3);
    EXPECT_TRUE (snapshot.measured);
    EXPECT_DOUBLE_EQ (snapshot.standoffMm, 30.0);
    EXPECT_EQ (snapshot.envelopeNames, juce::StringArray ("geo/003003.wav"));
    ASSERT_EQ (snapshot.arrivals.size(), 1);
    EXPECT_EQ ((int) snapshot.arrivals[0]["parkedChannel"], 3);
    EXPECT_TRUE (snapshot.hasTimingReference);
    EXPECT_EQ (snapshot.timingReference.channel, 1);
    EXPECT_DOUBLE_EQ (snapshot.timingReference.offsetSamples, 42.0);
    EXPECT_EQ (snapshot.streamEpoch, 7);

    EXPECT_EQ (geometry.shadowGeneration(), 1);
    // The flag picks the shadow name: row 3, channel 2 in generation 1 is "003002_new1.wav",
    // without it "003002.wav". New captures can so lie beside the old files until the row is
    // settled.
    EXPECT_EQ (shadow.captureFile (3, 2, true).getFileName(), "003002_new1.wav");
    EXPECT_EQ (shadow.captureFile (3, 2, false).getFileName(), "003002.wav");
    EXPECT_EQ (host.take(), (std::vector<std::string> { "log WebWizard: GEO re-measure of parked=3 \xe2\x80\x94 snapshotted 1 manifest row(s), "
                                                        "1 upload(s), 1 envelope(s), 1 arrivals row(s); new captures go to shadow WAVs "
                                                        "(\"_new1\") and hold their uploads" }));
}

TEST_F (GeoRowRemeasureShadowTest, ARowWithNothingMeasuredKeepsNothingAndTakesThePlainNames)
{
    measureRows();
    // Row 5 has no manifest row, file or speaker row, so the snapshot is not valid and leaves even
    // these arrivals out. The parked channel is noted all the same, and the generation stays 0.
    files.geoArrivals.add (arrivalsOf (5)); // arrivals alone are no measurement
    shadow.snapshotRow (5);

    const auto& snapshot = geometry.sweepAbort().geoRowSnapshot;
    EXPECT_FALSE (snapshot.valid);
    EXPECT_EQ (snapshot.parkedChannel, 5);
    EXPECT_TRUE (snapshot.arrivals.isEmpty());
    EXPECT_EQ (geometry.shadowGeneration(), 0);
    EXPECT_TRUE (host.take().empty());
}

TEST_F (GeoRowRemeasureShadowTest, TheGenerationSkipsEveryShadowNameAFileOfTheRowStillHas)
{
    // Two earlier promotions failed: the row's files stay under the shadow names of generations 1 and 2.
    files.geoCaptureFiles.add (fileOf (4, 4, "004004_new1.wav"));
    // The two leftovers belong to different channels, yet both count: the generation is chosen for
    // the whole row, so 1 and 2 are taken and 3 is the first free one.
    files.geoCaptureFiles.add (fileOf (4, 1, "004001_new2.wav"));
    shadow.snapshotRow (4);
    EXPECT_TRUE (geometry.sweepAbort().geoRowSnapshot.valid);
    EXPECT_EQ (geometry.shadowGeneration(), 3);
}

TEST_F (GeoRowRemeasureShadowTest, OnlyTheSnapshotsFilesNoLiveEntryListsAreDeleted)
{
    measureRows();
    files.offlineCaptureArmed = true;
    shadow.snapshotRow (2);
    // A reference into the live snapshot, so the entries added below are the ones
    // deleteReplacedSnapshotFiles() will go through.
    auto& kept = geometry.sweepAbort().geoRowSnapshot.files;
    const juce::File replaced (kept[0].path);
    const auto stillListed = fileOf (2, 0, "002000.wav");
    kept.add (stillListed);
    auto upper = stillListed;
    // Upper-cases the whole path and then puts the folder's own spelling back, so only the file
    // name differs: "002000.WAV" against "002000.wav".
    upper.path = stillListed.path.toUpperCase().replace (folder.getFullPathName().toUpperCase(), folder.getFullPathName());
    files.geoCaptureFiles.clear();
    files.geoCaptureFiles.add (upper); // listed again, letter case aside
    auto relative = stillListed;
    // No folder and no file behind it, but its offline row must still be dropped.
    relative.path = "002009.wav";
    kept.add (relative);
    host.take();

    shadow.deleteReplacedSnapshotFiles();
    EXPECT_FALSE (replaced.exists());
    EXPECT_TRUE (juce::File (stillListed.path).exists());
    // The requests follow the snapshot's order. "002000.wav" is missing because a live entry still
    // lists it, so it keeps both its file and its offline row.
    EXPECT_EQ (host.take(), (std::vector<std::string> { "dropOffline 002002.wav", "dropOffline 002009.wav" }));
}

TEST_F (GeoRowRemeasureShadowTest, TheReparkRecordGoesOnTheParkedRowsArrivalsOnly)
{
    measureRows();
    auto* page = new juce::DynamicObject();
    page->setProperty ("parkedChannel", 3);
    page->setProperty ("dL_repark", 1.5);
    // Starts as a text so that the void answer checked below proves the callback was called.
    juce::var answer = "unset";
    shadow.handleRecordReparkShadow ({ juce::var (page) }, [&] (juce::var v) { answer = v; });
    EXPECT_TRUE (answer.isVoid());
    // Row 2 is not the parked one and must stay untouched; the page's whole object goes onto row
    // 3, followed by one write of the sidecar.
    EXPECT_TRUE (files.geoArrivals[0]["repark_shadow"].isVoid());
    EXPECT_DOUBLE_EQ ((double) files.geoArrivals[1]["repark_shadow"]["dL_repark"], 1.5);
    EXPECT_EQ (host.take(), (std::vector<std::string> { "arrivalsSidecar" }));

    // An argument that is not an object must not cause a write.
    shadow.handleRecordReparkShadow ({ juce::var (7) }, [&] (juce::var v) { answer = v; });
    EXPECT_TRUE (host.take().empty());
}
} // namespace
} // namespace RezovErizo::Testing
