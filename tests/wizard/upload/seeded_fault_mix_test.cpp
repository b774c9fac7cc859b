// Nothing is lost under a seeded mix of the stand-in's faults (dropped connections, 5xx,
// 409 and 429 answers, slow answers, a refused token on the adopt) while files are queued,
// a position is cancelled and queued again, the measurement is adopted again and failed
// files are retried: every file ends stored complete, and no manifest row says uploaded
// for a file the service does not hold complete.

#include "upload_service_fixture.h"

#include "wizard/upload/pending_upload_manifest.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;
using Progress = UploadManager::UploadProgress;

constexpr const char* m1Path = "/api/measurements/m1";
constexpr int fileCount = 6;

juce::String keyOf (int index)
{
    return "f" + juce::String (index) + ".wav";
}

class SeededFaultMixTest : public UploadServiceTest
{
public:
    void SetUp() override
    {
        // The network client's pauses between attempts are not what is tested here.
        Wizard::NetworkHelper::setRetryPauseFunction ([] (int) {});
        UploadServiceTest::SetUp();
        destroy();
        make (35000, true);
        signIn (account.accessToken());
        runOnMessageThread ([this] { manager->setManifestOwner (UploadManager::userEmailHash (account.email().c_str())); });
        std::vector<std::string> keys;
        for (int i = 0; i < fileCount; ++i)
            keys.push_back (keyOf (i).toStdString());
        store.serve (standin, keys);
        measurement.serve (standin, R"({"upload_status": "uploading"})");
    }

    void TearDown() override
    {
        UploadServiceTest::TearDown();
        Wizard::NetworkHelper::setRetryPauseFunction ({});
    }

    /** Scripts 0 to 3 faults of each file's offset query and PUT from the seed. */
    void scriptFaults (juce::Random& random)
    {
        const std::vector<StandinAnswer> answers = {
            StandinAnswer::json (503, R"({"detail": "unavailable"})"),
            StandinAnswer::json (500, R"({"detail": "boom"})"),
            StandinAnswer::json (429, R"({"detail": "Job queue full"})"),
            StandinAnswer::json (409, R"({"detail": {"code": "calib_lock_held"}})"),
            StandinAnswer::json (409, R"({"detail": "offset mismatch"})"),
            [] {
                auto slow = StandinAnswer::json (503, R"({"detail": "slow"})");
                slow.delayMs = 150;
                return slow;
            }(),
        };
        for (int i = 0; i < fileCount; ++i)
        {
            const auto key = keyOf (i).toStdString();
            std::vector<StandinAnswer> offsets, puts;
            for (int n = random.nextInt (4); n > 0; --n)
                (random.nextBool() ? offsets : puts).push_back (answers[static_cast<size_t> (random.nextInt (static_cast<int> (answers.size())))]);
            store.faultOffsets (key, offsets);
            store.faultPuts (key, puts);
            if (random.nextBool())
                standin.faultBodies ("PUT", std::string (m1Path) + "/files/" + key,
                                     { StandinBodyFault::cutAfter (static_cast<std::size_t> (1 + random.nextInt (4000))) });
        }
    }

    void queueAll()
    {
        runOnMessageThread ([this] {
            for (int i = 0; i < fileCount; ++i)
                manager->queueUpload (files[static_cast<size_t> (i)].getFullPathName(), "p" + juce::String (i), "Left",
                                      keyOf (i).upToLastOccurrenceOf (".", false, false));
        });
    }

    /** Waits until every position is complete or failed. */
    bool settled()
    {
        return waitUntil ([this] {
            const auto entries = manager->getAllUploadProgress();
            if (entries.size() != static_cast<size_t> (fileCount) || manager->isParkedForAuth())
                return false;
            for (const auto& entry : entries)
                if (entry.state != Progress::completeState && entry.state != Progress::failedState)
                    return false;
            return true;
        }, 120000);
    }

    bool allComplete() const
    {
        for (int i = 0; i < fileCount; ++i)
            if (manager->getUploadProgress ("p" + juce::String (i)).state != Progress::completeState)
                return false;
        return true;
    }

    /** Every row that says uploaded names a file the service holds complete. */
    void expectNoRowUploadedThatTheServiceLacks()
    {
        flushMessages();
        UploadManager::PendingUploadManifest record;
        if (! manager->readPendingUploadManifest (record))
            return;
        for (const auto& row : record.files)
            if (row.uploaded)
                EXPECT_TRUE (store.isComplete (UploadManager::fileKeyFor (row.serverBasename).toStdString())) << row.serverBasename;
    }

    StandinResumableStore store { std::string (m1Path) + "/files" };
    StandinMeasurement measurement { m1Path };
    std::vector<juce::File> files;
};

TEST_F (SeededFaultMixTest, EveryFileEndsStoredAndNoRowClaimsMore)
{
    for (const int seed : { 1, 2, 3 })
    {
        SCOPED_TRACE ("seed " + std::to_string (seed));
        juce::Random random (seed);
        files.clear();
        for (int i = 0; i < fileCount; ++i)
        {
            const auto file = home.home().getChildFile ("s" + juce::String (seed)).getChildFile (keyOf (i));
            ASSERT_TRUE (file.getParentDirectory().createDirectory());
            std::string bytes (static_cast<size_t> (8000 + random.nextInt (12000)), '\0');
            for (auto& byte : bytes)
                byte = static_cast<char> (random.nextInt (256));
            ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
            files.push_back (file);
            store.drop (keyOf (i).toStdString());
        }
        scriptFaults (random);
        standin.refuseUntilRefresh ("GET", m1Path, StandinAccount::refreshPath);
        ASSERT_TRUE (manager->adoptExistingMeasurement ("m1").wasOk());
        queueAll();
        ASSERT_TRUE (settled());
        expectNoRowUploadedThatTheServiceLacks();

        // A position cancelled and captured again, then the measurement adopted again and
        // every file queued once more, as a resume without the service's file list does.
        const auto again = random.nextInt (fileCount);
        runOnMessageThread ([&] {
            manager->cancelUploadsForPosition ("p" + juce::String (again));
            manager->queueUpload (files[static_cast<size_t> (again)].getFullPathName(), "p" + juce::String (again), "Left",
                                  keyOf (again).upToLastOccurrenceOf (".", false, false));
        });
        ASSERT_TRUE (settled());
        scriptFaults (random);
        ASSERT_TRUE (manager->adoptExistingMeasurement ("m1").wasOk());
        queueAll();
        ASSERT_TRUE (settled());
        expectNoRowUploadedThatTheServiceLacks();

        for (int round = 0; round < 10 && ! allComplete(); ++round)
        {
            manager->retryFailedUploads();
            ASSERT_TRUE (settled());
            expectNoRowUploadedThatTheServiceLacks();
        }
        EXPECT_TRUE (allComplete());
        for (int i = 0; i < fileCount; ++i)
            EXPECT_TRUE (store.isComplete (keyOf (i).toStdString())) << i;
        UploadManager::PendingUploadManifest record;
        flushMessages();
        ASSERT_TRUE (manager->readPendingUploadManifest (record));
        EXPECT_EQ (record.files.size(), static_cast<size_t> (fileCount));
        for (const auto& row : record.files)
            EXPECT_TRUE (row.uploaded) << row.serverBasename;
    }
}
} // namespace
