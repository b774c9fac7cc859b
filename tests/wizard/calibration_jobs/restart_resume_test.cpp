// An upload whose process is killed mid-transfer, offered and resumed by the next
// wizard: room_measure measures a listening position of the simulated room with its
// recordings streaming up to the stand-in, and is killed while the stand-in stalls one
// PUT; a page controller over the same home then finds pending-upload.json at its
// welcome page, offers it, resumes it and saves the measurement without a calibration.

#include "interrupted_upload_fixture.h"

#include "support/helper_process.h"
#include "support/standin_measurement_uploads.h"

#include "platform/audio/simulated/simulated_room_file.h"

#include <algorithm>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr std::size_t keptBytes = 2500;
constexpr const char* stalledRecording = "000001.wav";

/** The "uploaded" flag of a row of the manifest file; void while there is no such row. */
juce::var uploadedFlag (const juce::String& serverName)
{
    const auto parsed = juce::JSON::parse (Wizard::pendingUploadManifestFile());
    if (auto* rows = parsed.getProperty ("files", {}).getArray())
        for (const auto& row : *rows)
            if (row.getProperty ("serverBasename", {}).toString() == serverName)
                return row.getProperty ("uploaded", {});
    return {};
}

/** The stand-in as it serves a wizard that creates its measurement (m1) and uploads
    whatever files its session made: the record the offer reads is the submissions' own,
    with the meta the run saved, in place of the fixture's set record. */
class KilledRoomUploadTest : public InterruptedUploadTest
{
public:
    void SetUp() override
    {
        InterruptedUploadTest::SetUp();
        serveMeasurementUploads (standin, "m1", submissions, store, listing);
    }

    /** A process of room_measure measuring one position of the simulated room with its
        recordings streaming up; it takes this test's home, sign-in and service. */
    static std::unique_ptr<HelperProcess> startRoomMeasurement()
    {
        juce::StringPairArray environment;
        environment.set (Platform::Audio::simulatedAudioSetting, SIMULATED_ROOM);
        return std::make_unique<HelperProcess> (ROOM_MEASURE, juce::StringArray { "position", "--upload" }, environment);
    }
};

TEST_F (KilledRoomUploadTest, AKilledUploadIsOfferedResumedAndSavedByTheNextWizard)
{
    standin.faultBodies ("PUT", std::string (filesPath) + "/" + stalledRecording, { StandinBodyFault::stallAfter (keptBytes) });

    {
        const auto run = startRoomMeasurement();
        ASSERT_TRUE (run->isRunning());
        // A whole position played through the room in real time, under the sanitizers on a
        // busy machine: minutes. The waits only guard against a run that hangs.
        const bool stalled = waitUntil ([&] { return store.stored (stalledRecording).size() == keptBytes; }, 900000);
        ASSERT_TRUE (stalled) << run->errorOutput();
        ASSERT_TRUE (waitUntil ([] { return uploadedFlag ("000000.wav") == juce::var (true); }, 60000)) << run->errorOutput();
        // The offer reads the meta the run saved on the service.
        ASSERT_TRUE (waitUntil ([&] { return standin.requestCount ("PATCH", std::string (measurementPath) + "/meta") >= 1u; }, 60000))
            << run->errorOutput();
        run->killHard();
    }
    EXPECT_EQ (uploadedFlag (stalledRecording), juce::var (false));
    Manifest left;
    ASSERT_TRUE (Wizard::readPendingManifestFile (Wizard::pendingUploadManifestFile(), left));
    std::vector<Row> recordings;
    for (const auto& row : left.files)
        if (row.serverBasename.endsWith (".wav"))
            recordings.push_back (row);
    std::sort (recordings.begin(), recordings.end(), [] (const Row& a, const Row& b) { return a.serverBasename < b.serverBasename; });
    // One recording per loudspeaker of the room.
    ASSERT_EQ (recordings.size(), 2u);
    ASSERT_EQ (recordings[0].serverBasename, "000000.wav");
    const auto& stalledRow = recordings[1];
    ASSERT_EQ (stalledRow.serverBasename, stalledRecording);
    standin.clearRequests();

    visitWelcomePage();
    ASSERT_EQ (events ("onInterruptedUploadFound").size(), 1u);
    const auto payload = events ("onInterruptedUploadFound").front();
    juce::StringArray keys;
    for (const auto& property : payload.getDynamicObject()->getProperties())
        keys.add (property.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "measurementId,fileCount,uploadedCount,staleCount,totalBytes,createdAtIso,localFolder");
    EXPECT_EQ (static_cast<int> (payload["fileCount"]), 1);
    EXPECT_EQ (static_cast<int> (payload["uploadedCount"]), 1);
    EXPECT_EQ (static_cast<int> (payload["staleCount"]), 0);
    EXPECT_EQ (static_cast<double> (payload["totalBytes"]), static_cast<double> (juce::File (stalledRow.localPath).getSize()));
    EXPECT_EQ (payload["localFolder"].toString(), juce::File (recordings[0].localPath).getParentDirectory().getFullPathName());

    call ("resumeInterruptedUpload");
    ASSERT_TRUE (waitUntil ([this] { return ! events ("onMeasurementSaved").empty(); }, 120000));
    ASSERT_TRUE (waitUntil ([this] {
        const auto updates = events ("onJobUpdate");
        return ! updates.empty() && updates.back()["status"].toString() == "saved_without_calibration";
    }, 60000));
    EXPECT_TRUE (errors().empty());

    // Only the files missing from the service's list went again; the stalled recording
    // carried on from the bytes the service kept.
    const auto rows = static_cast<int> (left.files.size());
    EXPECT_EQ (wizard->linesStartingWith (juce::String::fromUTF8 ("WebWizard: resuming upload m1 \xe2\x80\x94 queued ") + juce::String (rows - 1)
                                          + " of " + juce::String (rows) + " (server already had 1"),
               1);
    EXPECT_EQ (standin.requestCount ("PUT", std::string (filesPath) + "/000000.wav"), 0u);
    const auto resumedPuts = standin.requests ("PUT", std::string (filesPath) + "/" + stalledRecording);
    ASSERT_EQ (resumedPuts.size(), 1u);
    EXPECT_EQ (resumedPuts[0].header ("X-Upload-Offset"), std::to_string (keptBytes));
    for (const auto& row : recordings)
        EXPECT_TRUE (holdsWhole (row)) << row.serverBasename;

    const auto submits = standin.requests ("POST", std::string (measurementPath) + "/submit");
    ASSERT_EQ (submits.size(), 1u);
    EXPECT_EQ (juce::JSON::parse (juce::String (submits[0].body))["defer_calibration"], juce::var (true));
    EXPECT_TRUE (submissions.isStored());
    EXPECT_TRUE (waitUntil ([] { return ! manifestOnDisk(); }, 60000));
}
} // namespace
