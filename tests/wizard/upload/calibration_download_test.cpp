// The calibration download against the stand-in: the file's name and bytes, the client
// header, the progress, and failures that leave no file behind.

#include "upload_service_fixture.h"

#include "common/network/client_identity.h"
#include "support/sample_calibration.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;

const std::string calibrationPath = "/api/jobs/Job-7/calibration";

// Different gains stand for different files in these tests, so the bytes of a saved file show
// which answer it came from.
std::string sampleCalibration (int gainDb) { return sampleCalibrationBytes (gainDb); }

// Reads the raw bytes without any text decoding, so the comparison with the sent body is exact.
std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

class CalibrationDownloadTest : public UploadServiceTest
{
public:
    // The base set-up must run first: the account, the manager and the home folder used here come
    // from it.
    void SetUp() override
    {
        UploadServiceTest::SetUp();
        signIn (account.accessToken());
        folder = home.home().getChildFile ("Documents/RezovErizo/Calibrations");
    }

    // Returns the saved file's path, or an empty string on failure. The progress callback takes
    // the lock because one test runs this method on four threads at once, all adding to the same
    // vector.
    juce::String download (std::size_t maxBytes = UploadManager::defaultMaxCalibrationBytes)
    {
        return manager->downloadCalibrationFile (juce::String (calibrationPath), "Job-7",
                                                 [this] (double p) {
                                                     const std::lock_guard<std::mutex> hold (progressMutex);
                                                     fractions.push_back (p);
                                                 },
                                                 folder, maxBytes);
    }

    // Matches every file name, so a leftover temporary file is counted along with finished
    // calibrations.
    juce::Array<juce::File> filesInFolder() const { return folder.findChildFiles (juce::File::findFiles, false, "*"); }

    juce::File folder;
    std::mutex progressMutex;
    std::vector<double> fractions;
};

TEST_F (CalibrationDownloadTest, SavedUnderTheCalibrationIdWithItsBytesAndTheClientHeader)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* id8;
        const char* named; // the calibration the recipe header names
    };
    // The id in the file name is trimmed, put in lower case, stripped of unsafe characters and cut
    // to eight: " ABCDEF1234 " becomes "abcdef12". In "../../ab" the four dots and two slashes
    // each become an underscore, giving "______ab". Without the header the job id "Job-7" takes
    // its place as "job-7". The first row also shows that the header and the recipe's id are
    // compared regardless of case and outer spaces.
    const Case cases[] = {
        { "header id", { { "X-Velko-Calibration-Id", " ABCDEF1234 " } }, "abcdef12", "abcdef1234" },
        { "job id", {}, "job-7", "" },
        { "unsafe id", { { "X-Velko-Calibration-Id", "../../ab" } }, "______ab", "../../ab" },
    };
    for (const auto& c : cases)
    {
        const auto body = sampleCalibrationBytes (-3, 0, c.named);
        auto answer = StandinAnswer::bytes (200, body);
        ASSERT_FALSE (body.empty());
        answer.headers = c.headers;
        standin.script ("GET", calibrationPath, { answer });
        // Drops the recorded requests only; the answer scripted just before must still be served.
        standin.clearRequests();
        // A failed download gives an empty path, which makes an invalid juce::File, so the next
        // check catches it.
        const auto saved = juce::File (download());
        ASSERT_TRUE (saved.existsAsFile()) << c.name;
        EXPECT_EQ (saved.getParentDirectory(), folder) << c.name;
        EXPECT_TRUE (saved.getFileName().startsWith (juce::String ("calibration_") + c.id8 + "_")) << c.name;
        EXPECT_TRUE (saved.getFileName().endsWith (".tessaly-recipe")) << c.name;
        EXPECT_EQ (bytesOf (saved), body) << c.name;
        EXPECT_TRUE (anyLineHolds ("(" + std::to_string (body.size()) + " bytes)")) << c.name;
        const auto sent = standin.requests ("GET", calibrationPath);
        ASSERT_EQ (sent.size(), 1u) << c.name;
        EXPECT_EQ (juce::String (sent[0].header ("X-Velko-Client")), Wizard::makeClientIdentifier ("wizard", "1.0.0341"));
        // Also keeps the download after the loop free of a name clash. That one repeats the last
        // row's id, and within the same second a file still in place would bring a " (2)" into its
        // name, which the digits check would refuse.
        saved.deleteFile();
    }
    // The file name's stamp is the local time in seconds.
    const auto name = juce::File (download()).getFileNameWithoutExtension();
    EXPECT_TRUE (juce::String (name).fromLastOccurrenceOf ("_", false, false).containsOnly ("0123456789"));
}

TEST_F (CalibrationDownloadTest, TheSameNameIsNeverWrittenOver)
{
    // Two answers with different gains, served in order, so that an overwritten first file would
    // show by its bytes.
    standin.script ("GET", calibrationPath, { StandinAnswer::bytes (200, sampleCalibration (-1)), StandinAnswer::bytes (200, sampleCalibration (-2)) });
    const juce::File first (download());
    const juce::File second (download());
    ASSERT_TRUE (first.existsAsFile());
    ASSERT_TRUE (second.existsAsFile());
    EXPECT_NE (first, second);
    EXPECT_EQ (bytesOf (first), sampleCalibration (-1));
    EXPECT_EQ (bytesOf (second), sampleCalibration (-2));
    // The names clash only when both downloads fall in the same second. If the clock moved on
    // between them, the stamps differ, no suffix is needed and the condition is false.
    if (first.getFileNameWithoutExtension() == second.getFileNameWithoutExtension().upToLastOccurrenceOf (" (2)", false, false))
        EXPECT_TRUE (second.getFileNameWithoutExtension().endsWith (" (2)"));
}

TEST_F (CalibrationDownloadTest, DownloadsFinishingTogetherEachKeepTheirOwnFile)
{
    // Four answers that arrive together, so that their files are named in the same second.
    std::vector<StandinAnswer> answers;
    for (int i = 0; i < 4; ++i)
    {
        answers.push_back (StandinAnswer::bytes (200, sampleCalibration (-1 - i)));
        answers.back().delayMs = 200;
    }
    standin.script ("GET", calibrationPath, answers);
    // Sized before the threads start, so each worker writes to its own element without a lock and
    // the vector never moves its storage meanwhile.
    std::vector<juce::String> saved (4);
    std::vector<std::thread> workers;
    // The index is captured by value, since the loop changes it while the workers run; the rest is
    // captured by reference and stays valid until the joins below.
    for (std::size_t i = 0; i < saved.size(); ++i)
        workers.emplace_back ([&, i] { saved[i] = download(); });
    for (auto& worker : workers)
        worker.join();

    // Which worker receives which answer is not fixed, so names and bodies are compared as sets.
    // Four distinct names show that no two downloads shared a file, and the four bodies that none
    // was lost or mixed.
    std::set<juce::String> names;
    std::set<std::string> bodies;
    for (const auto& path : saved)
    {
        ASSERT_TRUE (juce::File (path).existsAsFile()) << path;
        names.insert (path);
        bodies.insert (bytesOf (juce::File (path)));
    }
    EXPECT_EQ (names.size(), 4u);
    EXPECT_EQ (bodies, (std::set<std::string> { sampleCalibration (-1), sampleCalibration (-2), sampleCalibration (-3), sampleCalibration (-4) }));
    EXPECT_EQ (filesInFolder().size(), 4); // no temporary file left
}

TEST_F (CalibrationDownloadTest, FailuresLeaveNoFileAndSayWhy)
{
    // A second service gives the redirect somewhere else to lead. Its 401 must be reported as a
    // refusal by that address and not as a problem with the account's sign-in.
    StandinService elsewhere;
    ASSERT_TRUE (elsewhere.start());
    elsewhere.script ("GET", "/files/c", { StandinAnswer::json (401, R"({"detail": "Not authenticated"})") });
    // Announces 65536 bytes more than the body holds, so the transfer ends early although the
    // status is 200 and the bytes sent are a whole calibration.
    auto cut = StandinAnswer::bytes (200, sampleCalibration (-3));
    cut.contentLength = cut.body.size() + 65536;
    struct Case
    {
        const char* name;
        StandinAnswer answer;
        std::size_t maxBytes;
        const char* logged;
        const char* said; // how the failure's words begin
    };
    // The service's own "detail" is passed on with the status when there is one, and "{}" falls
    // back to a general sentence. The rate limit has fixed words of its own. In the last row 64
    // bytes meet a limit of 16, so the size check answers before the content matters.
    const Case cases[] = {
        { "empty body", StandinAnswer::bytes (200, ""), UploadManager::defaultMaxCalibrationBytes,
          "Download failed: empty response body", "the service sent an empty file" },
        { "not found", StandinAnswer::json (404, R"({"detail": "no such job"})"), UploadManager::defaultMaxCalibrationBytes,
          "(HTTP 404)", "no such job (HTTP 404)" },
        { "not found, nothing said", StandinAnswer::json (404, "{}"), UploadManager::defaultMaxCalibrationBytes, "(HTTP 404)",
          "the service answered HTTP 404" },
        { "the job still running", StandinAnswer::json (409, R"({"detail": "Job is still running"})"),
          UploadManager::defaultMaxCalibrationBytes, "(HTTP 409)", "Job is still running (HTTP 409)" },
        { "rate limited", StandinAnswer::json (429, "{}"), UploadManager::defaultMaxCalibrationBytes, "(HTTP 429)",
          "You've been rate limited. Please wait and try again later." },
        { "redirected to a refusal", StandinAnswer::redirect (302, elsewhere.url ("/files/c")),
          UploadManager::defaultMaxCalibrationBytes, "(HTTP 401)", "the address the service redirected to refused it (HTTP 401)" },
        { "a body that breaks off", cut, UploadManager::defaultMaxCalibrationBytes, "Download failed: ",
          "the download broke off before its announced length" },
        { "too large", StandinAnswer::bytes (200, std::string (64, 'z')), 16, "Download failed: ",
          "the service sent more than a calibration can hold" },
    };
    for (const auto& c : cases)
    {
        standin.script ("GET", calibrationPath, { c.answer });
        juce::String failure;
        // This also covers a call without a progress callback.
        EXPECT_EQ (manager->downloadCalibrationFile (juce::String (calibrationPath), "Job-7", nullptr, folder, c.maxBytes, &failure),
                   "")
            << c.name;
        EXPECT_TRUE (anyLineHolds (c.logged)) << c.name;
        // Compared by its beginning only, as more detail may follow.
        EXPECT_TRUE (failure.startsWith (c.said)) << c.name << ": " << failure;
        // Runs after each row, so a file left behind is blamed on the failure that left it.
        EXPECT_TRUE (filesInFolder().isEmpty()) << c.name;
    }
    // The signed-out case stands apart because it needs no scripted answer: the download ends at
    // the missing token.
    runOnMessageThread ([this] { service->signOut(); });
    EXPECT_EQ (download(), "");
    EXPECT_TRUE (logged ("Download failed: authentication required"));
}

TEST_F (CalibrationDownloadTest, ABodyThePlugInCannotLoadIsSavedNowhereAndTheReasonIsGiven)
{
    const auto good = sampleCalibration (-3);
    // The rows below halve this body and change its middle byte, so an empty sample would make
    // them meaningless and the index invalid.
    ASSERT_FALSE (good.empty());
    struct Case
    {
        const char* name;
        std::string body;
    };
    // The damage ranges from no archive at all to a valid but empty one. The exclusive or with
    // 0x55 is certain to change the byte, whatever it was. The last row is a bare end record of 4
    // + 18 = 22 bytes, which is a well-formed zip with nothing in it, so recognising the format is
    // not enough to accept a file.
    const Case cases[] = {
        { "plain text", "abc" },
        { "a truncated archive", good.substr (0, good.size() / 2) },
        { "an archive with a byte spoiled", [&] { auto b = good; b[b.size() / 2] = char (b[b.size() / 2] ^ 0x55); return b; }() },
        { "a zip without members", std::string ("PK\x05\x06", 4) + std::string (18, '\0') },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        standin.script ("GET", calibrationPath, { StandinAnswer::bytes (200, c.body) });
        juce::String failure;
        EXPECT_EQ (manager->downloadCalibrationFile (juce::String (calibrationPath), "Job-7", nullptr, folder,
                                                     UploadManager::defaultMaxCalibrationBytes, &failure),
                   "");
        // The open bracket is part of the expected text: the loader's reason follows it and
        // differs from row to row.
        EXPECT_TRUE (failure.startsWith ("the downloaded file is not a calibration the plug-in can load (")) << failure;
        EXPECT_TRUE (anyLineHolds ("; nothing saved"));
        // Nothing in the calibrations folder, not even a temporary file.
        EXPECT_TRUE (! folder.exists() || folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no).isEmpty());
    }
}

// The answer names its calibration: a body whose recipe header names another one (or none
// at all) is not that calibration, and is kept under no name.
TEST_F (CalibrationDownloadTest, AnotherCalibrationUnderTheAnswersIdIsKeptNowhere)
{
    // Both ids are well formed and the body is a loadable calibration, so the mismatch between
    // them is the only ground for refusal.
    auto answer = StandinAnswer::bytes (200, sampleCalibrationBytes (-3, 0, "0a1b2c3d-5a3e-4c1b-9d00-00000000c0de"));
    answer.headers = { { "X-Velko-Calibration-Id", "5e1d7a30-9c2b-4f6e-8a41-3b7c0d9e2f58" } };
    standin.script ("GET", calibrationPath, { answer });
    juce::String failure;
    EXPECT_EQ (manager->downloadCalibrationFile (juce::String (calibrationPath), "Job-7", nullptr, folder,
                                                 UploadManager::defaultMaxCalibrationBytes, &failure),
               "");
    // Compared in full, since the order matters to the reader: first the id found in the body,
    // then the one the header promised.
    EXPECT_EQ (failure, "the service sent another calibration (0a1b2c3d-5a3e-4c1b-9d00-00000000c0de, not "
                        "5e1d7a30-9c2b-4f6e-8a41-3b7c0d9e2f58)");
    EXPECT_TRUE (anyLineHolds ("; nothing saved"));
    EXPECT_TRUE (! folder.exists() || folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*").isEmpty());

    // Without the header the job's id names the file, and the body is taken as it came.
    standin.script ("GET", calibrationPath, { StandinAnswer::bytes (200, sampleCalibrationBytes (-3, 0, "0a1b2c3d")) });
    EXPECT_TRUE (juce::File (download()).existsAsFile());
}

TEST_F (CalibrationDownloadTest, ProgressRisesBelowOne)
{
    // A large calibration (a member no reader uses makes it so): it arrives in pieces.
    const auto large = sampleCalibrationBytes (-3, 200000);
    // Makes sure that the padding was not packed away: a small body could arrive in one piece and
    // leave no steps to compare.
    ASSERT_GT (large.size(), 200000u);
    standin.script ("GET", calibrationPath, { StandinAnswer::bytes (200, large) });
    ASSERT_NE (download(), "");
    const std::lock_guard<std::mutex> hold (progressMutex);
    ASSERT_FALSE (fractions.empty());
    // Strictly rising, so a fraction that is merely repeated fails as well.
    for (size_t i = 1; i < fractions.size(); ++i)
        EXPECT_GT (fractions[i], fractions[i - 1]);
    // The values rise, so the last one is the largest and this bounds them all. The download
    // itself does not report 1.
    EXPECT_LE (fractions.back(), 0.99);
}
} // namespace
