// An upload whose process is killed mid-transfer, offered and resumed by the next
// wizard: a helper process (upload_peer) uploads the recordings of m1 and is killed
// while the stand-in stalls one PUT; a page controller over the same home then finds
// pending-upload.json at its welcome page, offers it, resumes it and saves the
// measurement without a calibration.

#include "interrupted_upload_fixture.h"

#include "support/helper_process.h"

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr std::size_t keptBytes = 2500;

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

TEST_F (InterruptedUploadTest, AKilledUploadIsOfferedResumedAndSavedByTheNextWizard)
{
    const auto first = recording ("000000.wav", false, 8000);
    const auto second = recording ("000001.wav", false, 9000);
    const auto third = recording ("001000.wav", false, 7000);
    standin.faultBodies ("PUT", std::string (filesPath) + "/000001.wav", { StandinBodyFault::stallAfter (keptBytes) });

    {
        HelperProcess peer (UPLOAD_PEER);
        ASSERT_EQ (peer.readLine (30000), "ready");
        ASSERT_EQ (peer.request ("signin " + juce::String (account.email()) + " " + account.accessToken() + " " + account.refreshToken(), 30000),
                   "signedin");
        ASSERT_EQ (peer.request ("adopt m1", 30000), "adopted");
        for (const auto* row : { &first, &second, &third })
            ASSERT_EQ (peer.request ("queue " + row->localPath + " " + row->positionId + " " + row->serverBasename, 30000), "queued");
        ASSERT_TRUE (waitUntil ([&] { return store.stored ("000001.wav").size() == keptBytes; }, 60000));
        ASSERT_TRUE (waitUntil ([] { return uploadedFlag ("000000.wav") == juce::var (true); }, 60000));
        peer.killHard();
    }
    EXPECT_EQ (uploadedFlag ("000001.wav"), juce::var (false));
    standin.clearRequests();

    visitWelcomePage();
    ASSERT_EQ (events ("onInterruptedUploadFound").size(), 1u);
    const auto payload = events ("onInterruptedUploadFound").front();
    juce::StringArray keys;
    for (const auto& property : payload.getDynamicObject()->getProperties())
        keys.add (property.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "measurementId,fileCount,uploadedCount,staleCount,totalBytes,createdAtIso,localFolder");
    EXPECT_EQ (static_cast<int> (payload["fileCount"]), 2);
    EXPECT_EQ (static_cast<int> (payload["uploadedCount"]), 1);
    EXPECT_EQ (static_cast<int> (payload["staleCount"]), 0);
    EXPECT_EQ (static_cast<double> (payload["totalBytes"]), 16000.0);
    EXPECT_EQ (payload["localFolder"].toString(), juce::File (first.localPath).getParentDirectory().getFullPathName());

    call ("resumeInterruptedUpload");
    ASSERT_TRUE (waitUntil ([this] { return ! events ("onMeasurementSaved").empty(); }, 120000));
    ASSERT_TRUE (waitUntil ([this] {
        const auto updates = events ("onJobUpdate");
        return ! updates.empty() && updates.back()["status"].toString() == "saved_without_calibration";
    }, 60000));
    EXPECT_TRUE (errors().empty());

    // Only the recordings missing from the service's list went again; the stalled one
    // carried on from the bytes the service kept.
    EXPECT_EQ (wizard->linesStartingWith (juce::String::fromUTF8 ("WebWizard: resuming upload m1 \xe2\x80\x94 queued 2 of 3 (server already had 1")), 1);
    EXPECT_EQ (standin.requestCount ("PUT", std::string (filesPath) + "/000000.wav"), 0u);
    const auto resumedPuts = standin.requests ("PUT", std::string (filesPath) + "/000001.wav");
    ASSERT_EQ (resumedPuts.size(), 1u);
    EXPECT_EQ (resumedPuts[0].header ("X-Upload-Offset"), std::to_string (keptBytes));
    for (const auto* row : { &first, &second, &third })
        EXPECT_TRUE (holdsWhole (*row)) << row->serverBasename;

    const auto submits = standin.requests ("POST", std::string (measurementPath) + "/submit");
    ASSERT_EQ (submits.size(), 1u);
    EXPECT_EQ (juce::JSON::parse (juce::String (submits[0].body))["defer_calibration"], juce::var (true));
    EXPECT_TRUE (submissions.isStored());
    EXPECT_TRUE (waitUntil ([] { return ! manifestOnDisk(); }, 60000));
}
} // namespace
