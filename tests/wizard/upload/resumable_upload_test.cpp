// The resumable upload of capture files against the stand-in service's resumable store:
// what is sent, what the service ends up holding (checked by Python's gzip and hashlib),
// and each fault of the service with the outcome the user sees.

#include "upload_service_fixture.h"

#include "common/network/offline_capture_mode.h"
#include "wizard/upload/gzip_file.h"
#include "wizard/upload/resumable_file_uploader.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;
using Progress = UploadManager::UploadProgress;

// Base path of the files of measurement m1. The tests add "/" and a file key for a PUT or DELETE,
// and "/offset" after that for the query of how much is held.
constexpr const char* filesPath = "/api/measurements/m1/files";

// Every third byte is random and the others follow their index: byte 1 is 'b', byte 2 is 'c', byte
// 3 is random again. Of 20000 bytes 6667 are random, which gzip cannot shrink, so the compressed
// file stays longer than the 3000 and 4096 bytes at which tests split it. The same size and seed
// give the same bytes.
std::string fileBytes (int size, int seed)
{
    juce::Random random (seed);
    std::string bytes;
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char> (i % 3 == 0 ? random.nextInt (256) : 'a' + (i % 7)); // compresses, but not to nothing
    return bytes;
}

// The compressed form a test expects to be sent. Comparing it with a separate compression by the
// uploader works because the same file gives the same bytes, which
// TheSameFileCompressesToTheSameBytes checks.
std::string gzipOf (const juce::File& file)
{
    juce::MemoryBlock block;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a
    // function that returns a string. After a failure the function goes on with whatever the block
    // holds.
    EXPECT_TRUE (Wizard::gzipFileToMemory (file, block));
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

class ResumableUploadTest : public UploadServiceTest
{
public:
    void SetUp() override
    {
        UploadServiceTest::SetUp();
        // The base SetUp has to run first, because its manager is ended here and replaced by one
        // made with this fixture's own arguments.
        destroy();
        make (35000, true);
        signIn (account.accessToken());
        // The keys uploaded in the tests below. Most use take.wav; the other three belong to the
        // test that queues three files at once.
        store.serve (standin, { "003002.wav", "arrivals.json", "CAPTURE.WAV", "take.wav" });
    }

    void TearDown() override
    {
        // The flag is a global that outlives the fixture. Left on, it would make the uploads of a
        // later test fail.
        Wizard::offlineCaptureMode = false;
        UploadServiceTest::TearDown();
    }

    // Writes a file below the session folder, replacing one of the same name. Loops pass a new
    // seed per case so that a file of the same name and size still differs from the one before it.
    juce::File capture (const juce::String& name, int size, int seed = 1)
    {
        const auto file = home.home().getChildFile ("session").getChildFile (name);
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        const auto bytes = fileBytes (size, seed);
        EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        return file;
    }

    /** What Python makes of the stored bytes: the SHA-256 when they decompress to the
        file, else a failure text. */
    std::string pythonCheck (const std::string& stored, const juce::File& file)
    {
        const auto copy = home.home().getChildFile ("stored.gz");
        EXPECT_TRUE (copy.replaceWithData (stored.data(), stored.size()));
        juce::ChildProcess python;
        // With -c, argv[1] is the stored copy and argv[2] the captured file. The hash printed is
        // that of the compressed bytes, not of the file. Bytes that are not valid gzip raise an
        // exception whose text comes back instead, and that equals no hash.
        const juce::StringArray command { "/usr/bin/python3", "-c",
                                          "import gzip, hashlib, sys\n"
                                          "d = open(sys.argv[1], 'rb').read()\n"
                                          "f = open(sys.argv[2], 'rb').read()\n"
                                          "print(hashlib.sha256(d).hexdigest() if gzip.decompress(d) == f else 'different')",
                                          copy.getFullPathName(), file.getFullPathName() };
        if (! python.start (command))
            return "python3 did not start";
        // Reads until the process ends; the trim removes the newline that print adds, which would
        // spoil the comparison with a hash.
        return python.readAllProcessOutput().trim().toStdString();
    }

    // Queues one file for position "p" and waits for it to complete or fail. With the default
    // server name the file is stored as take.wav. On a time-out the failure is recorded and the
    // unfinished entry is returned.
    UploadManager::UploadProgress uploadOne (const juce::File& file, const juce::String& serverName = "take")
    {
        // Tests that loop call this several times; the measurement adopted by the first call is
        // kept for the others.
        if (! manager->hasActiveMeasurement())
            EXPECT_TRUE (manager->adoptExistingMeasurement ("m1"));
        // In a loop "p" still has the outcome of the case before. The wait below relies on
        // queueUpload replacing that state before it returns, or it would end at once with the old
        // result.
        manager->queueUpload (file.getFullPathName(), "p", "Left", serverName);
        EXPECT_TRUE (waitUntil ([&] {
            const auto state = manager->getUploadProgress ("p").state;
            return state == Progress::completeState || state == Progress::failedState;
        }, 60000));
        return manager->getUploadProgress ("p");
    }

    // Matches the start of a line, for messages whose tail varies, such as an attempt number or a
    // file size.
    int timesLoggedStarting (const juce::String& start) const
    {
        int times = 0;
        for (const auto& line : logger.snapshot().lines)
            times += line.message.startsWith (start) ? 1 : 0;
        return times;
    }

    StandinResumableStore store { filesPath };
};

TEST_F (ResumableUploadTest, ThreeFilesAreStoredCompressedAndHashedUnderTheirKeys)
{
    // Local file name, server name (used as the position too) and the key expected in the path.
    // The bare name 003002 is stored with .wav added, while names that have an extension keep it
    // and its case.
    const std::tuple<const char*, const char*, const char*> files[] = {
        { "003002.wav", "003002", "003002.wav" },
        { "arrivals.json", "arrivals.json", "arrivals.json" },
        { "CAPTURE.WAV", "CAPTURE.WAV", "CAPTURE.WAV" },
    };
    // The first query waits, so that all three are queued before any completes.
    store.faultOffsets ("003002.wav", { [] {
                            auto answer = StandinAnswer::json (200, R"({"offset": 0, "complete": false})");
                            // A normal first answer, just 300 ms late. Without the delay the first
                            // file could complete before the second is queued, and the completion
                            // of all files could be reported more than once.
                            answer.delayMs = 300;
                            return answer;
                        }() });
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    int seed = 1;
    for (const auto& [name, server, key] : files)
        manager->queueUpload (capture (name, 20000, seed++).getFullPathName(), server, "Left", server);
    ASSERT_TRUE (waitUntil ([&] { return listener.allCompletions.load() == 1; }, 60000));
    // Lets callbacks still waiting on the message thread arrive, so that the exact counts below
    // would also see a surplus one.
    flushMessages();
    EXPECT_EQ (listener.completions, 3);
    EXPECT_EQ (listener.allCompletions, 1);

    for (const auto& [name, server, key] : files)
    {
        SCOPED_TRACE (key);
        const auto path = std::string (filesPath) + "/" + key;
        EXPECT_EQ (standin.requests ("GET", path + "/offset").size(), 1u);
        const auto puts = standin.requests ("PUT", path);
        ASSERT_EQ (puts.size(), 1u);
        const auto& put = puts[0];
        EXPECT_EQ (put.header ("Content-Type"), "application/gzip");
        EXPECT_EQ (put.header ("Authorization"), "Bearer " + account.accessToken());
        EXPECT_EQ (put.header ("X-Upload-Offset"), "0");
        // The length is that of the compressed data. It equals the body here because the upload
        // starts at offset 0; a resumed one sends a shorter body with the same total.
        EXPECT_EQ (put.header ("X-Upload-Length"), std::to_string (put.body.size()));
        EXPECT_FALSE (put.hasHeader ("X-Velko-Client"));
        EXPECT_TRUE (store.isComplete (key));
        const auto file = home.home().getChildFile ("session").getChildFile (name);
        // One comparison proves two things: Python returns a hash only if the stored bytes
        // decompress to the file, and that hash must be the one announced in the header.
        EXPECT_EQ (pythonCheck (store.stored (key), file), put.header ("X-Content-SHA256"));
        EXPECT_EQ (manager->getUploadProgress (server).state, Progress::completeState);
    }
    // The access token is sent in a header of each PUT but must not reach the log.
    for (const auto& line : logger.snapshot().lines)
        EXPECT_FALSE (line.message.contains (account.accessToken().c_str())) << line.message;
}

// Resuming depends on this: the bytes kept from an earlier attempt must be a prefix of what a
// later compression yields, or the joined parts would not be one valid file.
TEST_F (ResumableUploadTest, TheSameFileCompressesToTheSameBytes)
{
    const auto file = capture ("take.wav", 50000);
    const auto first = gzipOf (file);
    EXPECT_EQ (gzipOf (file), first);
    ASSERT_GT (first.size(), 10u);
    // The length is passed because the fourth byte is zero and would otherwise end the string
    // after three.
    EXPECT_EQ (first.substr (0, 4), std::string ("\x1f\x8b\x08\x00", 4)); // no name
    EXPECT_EQ (first.substr (4, 4), std::string (4, '\0'));               // time 0
    juce::MemoryBlock none;
    EXPECT_FALSE (Wizard::gzipFileToMemory (home.home().getChildFile ("missing.wav"), none));
}

// The service already has the first 4096 compressed bytes. The single PUT must carry the
// remainder, and the hash of the joined parts must equal that of the whole.
TEST_F (ResumableUploadTest, AHeldOffsetSendsOnlyTheRest)
{
    const auto file = capture ("take.wav", 20000);
    const auto whole = gzipOf (file);
    ASSERT_GT (whole.size(), 4096u);
    store.hold ("take.wav", whole.substr (0, 4096));
    const auto entry = uploadOne (file);
    EXPECT_EQ (entry.state, Progress::completeState);
    const auto puts = standin.requests ("PUT", std::string (filesPath) + "/take.wav");
    ASSERT_EQ (puts.size(), 1u);
    EXPECT_EQ (puts[0].body.size(), whole.size() - 4096);
    EXPECT_EQ (puts[0].header ("X-Upload-Offset"), "4096");
    EXPECT_EQ (puts[0].header ("X-Upload-Length"), std::to_string (whole.size()));
    EXPECT_TRUE (logged ("Resuming from offset 4096/" + juce::String (static_cast<int> (whole.size()))));
    EXPECT_EQ (pythonCheck (store.stored ("take.wav"), file), StandinResumableStore::sha256Hex (whole));
}

TEST_F (ResumableUploadTest, FaultsOfTheServiceEndInTheOutcomeTheUserSees)
{
    const auto reopen = StandinAnswer::json (409, R"({"detail": {"code": "reopen_required"}})");
    const auto lockText = "Calibration in progress for this measurement. Please wait for it to finish before making changes.";
    // A row gives the faults to script, in order, and what must follow. Once its faults are used
    // up the store answers normally, so a row with fewer faults than attempts can still complete.
    struct Case
    {
        const char* name;
        std::vector<StandinAnswer> offsetFaults;
        std::vector<StandinAnswer> putFaults;
        int state;
        juce::String message; // of a failed entry
        // Exact numbers of requests. "reopen twice" is PUT, 409, reopen, PUT, 409, failure: two
        // PUTs but one reopen, since a second refusal is not answered by another reopen.
        size_t puts;
        size_t reopens;
        // The start of a log line, so that a row may leave out a varying end such as the total
        // after "(total: ".
        const char* line; // logged, or nullptr
    };
    const Case cases[] = {
        { "five 503", {}, std::vector<StandinAnswer> (5, StandinAnswer::json (503, "{}")), Progress::failedState,
          "Upload failed after retries", 5, 0, "Upload failed HTTP 503: {}" },
        { "reopen once", {}, { reopen }, Progress::completeState, {}, 2, 1, "Reopen-for-resume succeeded for m1" },
        { "reopen twice", {}, { reopen, reopen }, Progress::failedState, "Upload rejected by server", 2, 1, nullptr },
        { "calibration lock", {}, { StandinAnswer::json (409, R"({"detail": {"code": "calib_lock_held"}})") },
          Progress::failedState, lockText, 1, 0, nullptr },
        { "offset moved", {}, { StandinAnswer::json (409, R"({"detail": "offset mismatch"})") }, Progress::completeState, {}, 2, 0,
          "Offset mismatch (409), re-querying..." },
        { "partial accepted", {}, { StandinAnswer::json (200, R"({"complete": false})") }, Progress::completeState, {}, 2, 0,
          "Partial upload accepted, continuing..." },
        { "refused file", {}, { StandinAnswer::json (413, R"({"detail": "too big"})") }, Progress::failedState,
          "Upload rejected by server", 1, 0, "Permanent error 413, not retrying" },
        { "rate limited", {}, { StandinAnswer::json (429, R"({"detail": "slow down"})") }, Progress::failedState,
          "You've been rate limited. Please wait and try again later.", 1, 0, nullptr },
        { "offset 503, retried by the query itself", { StandinAnswer::json (503, "{}") }, {}, Progress::completeState, {}, 1, 0, nullptr },
        { "offset not found", { StandinAnswer::json (404, "{}") }, {}, Progress::failedState, "Upload rejected by server", 0, 0, nullptr },
        { "invalid offsets", { StandinAnswer::json (200, R"({"offset": -1})"), StandinAnswer::json (200, R"({"offset": 1e300})"),
                               StandinAnswer::json (200, R"({"offset": "12"})") },
          {}, Progress::completeState, {}, 1, 0, "Invalid offset from server: -1 (total: " },
        { "already uploaded", { StandinAnswer::json (200, R"({"complete": true})") }, {}, Progress::completeState, {}, 0, 0,
          "File already uploaded: take.wav" },
    };
    standin.script ("POST", "/api/measurements/m1/reopen-for-resume", { StandinAnswer::json (200, "{}") });
    int seed = 1;
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // The rows share one key and one service. What the row before stored is dropped and the
        // recorded requests are cleared, so that the counts below belong to this row.
        store.drop ("take.wav");
        store.faultOffsets ("take.wav", entry.offsetFaults);
        store.faultPuts ("take.wav", entry.putFaults);
        standin.clearRequests();
        const auto entryAfter = uploadOne (capture ("take.wav", 20000, seed++));
        EXPECT_EQ (entryAfter.state, entry.state);
        if (entry.state == Progress::failedState)
            EXPECT_EQ (entryAfter.errorMessage, entry.message);
        EXPECT_EQ (standin.requests ("PUT", std::string (filesPath) + "/take.wav").size(), entry.puts);
        EXPECT_EQ (standin.requests ("POST", "/api/measurements/m1/reopen-for-resume").size(), entry.reopens);
        if (entry.line != nullptr)
            EXPECT_GT (timesLoggedStarting (entry.line), 0);
        // A completed row without a PUT is left out: "already uploaded" completes on a scripted
        // answer, while the store itself was emptied and holds nothing.
        if (entry.state == Progress::completeState && entry.puts > 0)
            EXPECT_TRUE (store.isComplete ("take.wav"));
    }
    // Counted over the log of the whole table, so it also shows that the other rows, among them
    // the offset query that met a 503, add no such wait.
    EXPECT_EQ (timesLoggedStarting ("Retrying in 3s... (attempt "), 4); // five 503: no wait after the fifth
}

// Checks the calculation alone, with a base of 3000 ms and a given jitter, so no service or real
// waiting is needed.
TEST (ResumableUploadRetryWait, BacksOffPerAttemptWithJitterUnlessTheServiceSaysHowLong)
{
    struct Case
    {
        int attempt;
        const char* retryAfter;
        // Scales the wait from 0.75 at 0 to 1.25 at 1: 3000 becomes 2250 or 3750. Larger values
        // count as 1, so 7.0 on the second attempt gives 6000 * 1.25 = 7500.
        double jitter;
        int wait;
    };
    // The wait doubles per attempt up to 16 times the base, so attempt 9 gives 48000. A
    // Retry-After in whole seconds replaces it, without jitter and limited to 120000 ms; spaces
    // around it are accepted and 0 means no wait. A negative number, a fraction, a date, other
    // text or a number too large to hold falls back to the doubling.
    const Case cases[] = {
        { 1, "", 0.5, 3000 },     { 2, "", 0.5, 6000 },      { 3, "", 0.5, 12000 },   { 4, "", 0.5, 24000 },
        { 9, "", 0.5, 48000 },    { 1, "", 0.0, 2250 },      { 1, "", 1.0, 3750 },    { 2, "", 7.0, 7500 },
        { 1, "7", 0.9, 7000 },    { 4, " 0 ", 0.5, 0 },      { 1, "100000", 0.5, 120000 },
        { 1, "-5", 0.5, 3000 },   { 1, "abc", 0.5, 3000 },   { 1, "1.5", 0.5, 3000 },
        { 2, "Wed, 21 Oct 2015 07:28:00 GMT", 0.5, 6000 },   { 1, "99999999999999999999", 0.5, 3000 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Wizard::ResumableFileUploader::retryWaitFor (3000, c.attempt, c.retryAfter, c.jitter), c.wait)
            << "attempt " << c.attempt << ", Retry-After \"" << c.retryAfter << "\", jitter " << c.jitter;
}

TEST_F (ResumableUploadTest, AServiceAnswering503PacesTheAttemptsAsItAsksAndThenTheUploadEnds)
{
    // Every PUT is refused; the first two say when to come back. Five attempts, then a failure
    // the user sees; the waits are read from the log, not timed.
    auto told = StandinAnswer::json (503, "{}");
    told.headers = { { "Retry-After", "1" } };
    const auto plain = StandinAnswer::json (503, "{}");
    // More refusals than the five attempts allowed, so that a sixth attempt would show up as a
    // further refused PUT and not as a success.
    store.faultPuts ("take.wav", { told, told, plain, plain, plain, plain, plain, plain });
    standin.clearRequests();
    const auto entry = uploadOne (capture ("take.wav", 20000, 3));
    EXPECT_EQ (entry.state, Progress::failedState);
    EXPECT_EQ (entry.errorMessage, "Upload failed after retries");
    EXPECT_EQ (standin.requests ("PUT", std::string (filesPath) + "/take.wav").size(), 5u);
    // One query per attempt: the offset is asked for again before each PUT, as the service may
    // have kept part of the last one.
    EXPECT_EQ (standin.requests ("GET", std::string (filesPath) + "/take.wav/offset").size(), 5u);

    std::vector<int> waits;
    for (const auto& line : logger.snapshot().lines)
        if (line.message.startsWith ("Next attempt in "))
            waits.push_back (line.message.fromFirstOccurrenceOf ("in ", false, false).getIntValue());
    // ASSERT, because the lines below index the first four entries.
    ASSERT_EQ (waits.size(), 4u) << "no wait after the fifth";
    EXPECT_EQ (waits[0], 1000);
    EXPECT_EQ (waits[1], 1000);
    // The fixture's base wait is 20 ms: the third and fourth back off to 80 and 160 ms, give or take a quarter.
    EXPECT_GE (waits[2], 60);
    EXPECT_LE (waits[2], 100);
    // 160 is 20 * 8, so the two waits set by the service still count as attempts in the doubling.
    EXPECT_GE (waits[3], 120);
    EXPECT_LE (waits[3], 200);
}

TEST_F (ResumableUploadTest, ACutOrStalledTransferResumesFromTheBytesTheServiceKept)
{
    // A stalled PUT ends only by the transfer's time-out.
    destroy();
    make (35000, true, 5000);
    const auto path = std::string (filesPath) + "/take.wav";
    const std::pair<const char*, StandinBodyFault> cases[] = {
        { "cut after 3000 bytes", StandinBodyFault::cutAfter (3000) },
        { "stall after 3000 bytes", StandinBodyFault::stallAfter (3000) },
    };
    int seed = 1;
    for (const auto& [name, fault] : cases)
    {
        SCOPED_TRACE (name);
        store.drop ("take.wav");
        standin.clearRequests();
        // One fault for the first PUT; the second goes through and finishes the file.
        standin.faultBodies ("PUT", path, { fault });
        const auto file = capture ("take.wav", 20000, seed++);
        const auto whole = gzipOf (file);
        ASSERT_GT (whole.size(), 3000u);
        // The log keeps the lines of the case before, so the new failures are counted as a
        // difference.
        const auto failedStreams = timesLogged ("Failed to create upload stream");

        EXPECT_EQ (uploadOne (file).state, Progress::completeState);
        EXPECT_EQ (timesLogged ("Failed to create upload stream") - failedStreams, 1);
        EXPECT_TRUE (logged ("Resuming from offset 3000/" + juce::String (static_cast<int> (whole.size()))));
        const auto puts = standin.requests ("PUT", path);
        ASSERT_EQ (puts.size(), 2u);
        EXPECT_TRUE (puts[0].bodyCut);
        EXPECT_EQ (puts[0].body.size(), 3000u);
        EXPECT_EQ (puts[1].header ("X-Upload-Offset"), "3000");
        EXPECT_EQ (puts[1].body.size(), whole.size() - 3000);
        // The hash names the whole compressed file, not the part sent, and so stays the same when
        // the second PUT carries just the rest.
        EXPECT_EQ (puts[1].header ("X-Content-SHA256"), puts[0].header ("X-Content-SHA256"));
        EXPECT_EQ (pythonCheck (store.stored ("take.wav"), file), StandinResumableStore::sha256Hex (whole));
    }
    standin.releaseHangs();
}

TEST_F (ResumableUploadTest, AFileTheServiceHoldsCompleteCostsOneQueryAndNoBytes)
{
    const auto file = capture ("take.wav", 20000);
    // The complete flag decides, not the offset: at offset 0 the file would otherwise be sent from
    // the start.
    store.faultOffsets ("take.wav", { StandinAnswer::json (200, R"({"offset": 0, "complete": true})") });
    EXPECT_EQ (uploadOne (file).state, Progress::completeState);
    EXPECT_EQ (standin.requests ("GET", std::string (filesPath) + "/take.wav/offset").size(), 1u);
    EXPECT_TRUE (standin.requests ("PUT", std::string (filesPath) + "/take.wav").empty());
    EXPECT_TRUE (logged ("File already uploaded: take.wav"));
}

TEST_F (ResumableUploadTest, AFullButIncompleteCopyIsDeletedAndSentAgain)
{
    const auto file = capture ("take.wav", 20000);
    // Holds every byte without being marked complete, so there is nothing left to send and yet no
    // finished file.
    store.hold ("take.wav", gzipOf (file));
    EXPECT_EQ (uploadOne (file).state, Progress::completeState);
    // The delete runs in the background: a query that overtakes it finds the full copy
    // again and asks once more.
    const auto deletes = standin.requests ("DELETE", std::string (filesPath) + "/take.wav").size();
    EXPECT_GE (deletes, 1u);
    // Each delete is followed by a new query, and the first query precedes them: one delete means
    // two queries, two deletes mean three.
    EXPECT_EQ (standin.requests ("GET", std::string (filesPath) + "/take.wav/offset").size(), deletes + 1);
    EXPECT_EQ (standin.requests ("PUT", std::string (filesPath) + "/take.wav").size(), 1u);
    EXPECT_TRUE (logged (juce::String::fromUTF8 ("Server has all bytes but file incomplete \xe2\x80\x94 clearing stale partial")));
}

TEST_F (ResumableUploadTest, A401OnTheOffsetQueryWaitsForSignInUntilResumedOrCancelled)
{
    const auto file = capture ("take.wav", 20000);
    // A single 401; the query repeated after resumeUploads gets the store's normal answer.
    store.faultOffsets ("take.wav", { StandinAnswer::json (401, "{}") });
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    manager->queueUpload (file.getFullPathName(), "p", "Left", "take");
    ASSERT_TRUE (waitUntil ([&] { return manager->isParkedForAuth(); }, 60000));
    ASSERT_TRUE (waitUntil ([&] { return listener.prompts.load() == 1; }));
    manager->resumeUploads();
    ASSERT_TRUE (waitUntil ([&] { return manager->getUploadProgress ("p").state == Progress::completeState; }, 60000));

    // The first half left the file complete. Without the drop, the retry at the end would find it
    // there and send nothing.
    store.drop ("take.wav");
    store.faultOffsets ("take.wav", { StandinAnswer::json (401, "{}") });
    manager->queueUpload (file.getFullPathName(), "p", "Left", "take");
    ASSERT_TRUE (waitUntil ([&] { return manager->isParkedForAuth(); }, 60000));
    manager->cancelAuth();
    ASSERT_TRUE (waitUntil ([&] { return manager->getUploadProgress ("p").state == Progress::failedState; }, 60000));
    const auto failed = manager->getUploadProgress ("p");
    EXPECT_EQ (failed.errorMessage, juce::String::fromUTF8 ("Sign-in cancelled \xe2\x80\x94 upload paused"));
    EXPECT_TRUE (failed.noAutoRetry);
    // noAutoRetry does not stop this explicit call, which takes up the failed entry again.
    manager->retryFailedUploads();
    EXPECT_TRUE (waitUntil ([&] { return manager->getUploadProgress ("p").state == Progress::completeState; }, 60000));
}

TEST_F (ResumableUploadTest, CancellingAllEndsARequestTheServiceAnswersLate)
{
    const auto file = capture ("take.wav", 20000);
    auto late = StandinAnswer::json (200, R"({"offset": 0, "complete": false})");
    // Twice as long as the 10 seconds allowed below for the thread to stop, so a stop in time
    // cannot come from the answer arriving.
    late.delayMs = 20000;
    store.faultOffsets ("take.wav", { late });
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    manager->queueUpload (file.getFullPathName(), "p", "Left", "take");
    // The query has to be in flight before the cancel, otherwise the test would cancel an upload
    // that is merely queued.
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::milliseconds (20000)));
    manager->cancelAllUploads();
    EXPECT_TRUE (waitUntil ([&] { return logged ("Upload thread stopped"); }, 10000)); // before the answer
    EXPECT_EQ (standin.requestCount ("PUT", std::string (filesPath) + "/take.wav"), 0u);
}

TEST_F (ResumableUploadTest, DestroyingTheManagerEndsAPutTheServiceHoldsOpen)
{
    const auto file = capture ("take.wav", 20000);
    store.faultPuts ("take.wav", { StandinAnswer::hanging() });
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    manager->queueUpload (file.getFullPathName(), "p", "Left", "take");
    ASSERT_TRUE (waitUntil ([&] { return standin.requestCount ("PUT", std::string (filesPath) + "/take.wav") == 1; }, 20000));
    destroy(); // cancels the transfer and joins the thread; the answer never comes
    // Checked without waiting: the line must be in the log by the time destroy() returns.
    EXPECT_TRUE (logged ("Upload thread stopped"));
    EXPECT_FALSE (store.isComplete ("take.wav"));
    standin.releaseHangs();
}

TEST_F (ResumableUploadTest, AFileStoredForACancelledPositionIsDeletedAgain)
{
    const auto file = capture ("take.wav", 20000);
    auto held = StandinAnswer::json (200, R"({"complete": true})");
    // The answer reports success but is held back, so that the position can be cancelled while the
    // PUT is still open.
    held.hang = true;
    store.faultPuts ("take.wav", { held });
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    manager->queueUpload (file.getFullPathName(), "p", "Left", "take");
    ASSERT_TRUE (waitUntil ([&] { return standin.requestCount ("PUT", std::string (filesPath) + "/take.wav") == 1; }, 20000));
    manager->cancelUploadsForPosition ("p");
    // Now the success arrives for a position that no longer exists. The stored file must be
    // deleted, and the upload neither counted nor reported.
    standin.releaseHangs();
    EXPECT_TRUE (waitUntil ([&] { return standin.requestCount ("DELETE", std::string (filesPath) + "/take.wav") == 1; }, 20000));
    EXPECT_TRUE (logged ("Upload completed but position was deleted, ignoring: p"));
    EXPECT_EQ (manager->getUploadedCount(), 0);
    // Delivers callbacks still waiting, so that the zero below does not merely mean too early a
    // look.
    flushMessages();
    EXPECT_EQ (listener.completions, 0);
}

TEST_F (ResumableUploadTest, NothingIsSentOfflineForUnsafeNamesOrWithoutAFile)
{
    const auto file = capture ("take.wav", 2000);
    struct Case
    {
        const char* name;
        bool offline;
        juce::String serverName;
        const char* line;
    };
    // The unsafe names would alter the request path: a parent segment, a query string and an empty
    // segment. They are refused before anything is sent.
    const Case cases[] = {
        { "offline", true, "take", "Offline capture mode" },
        { "parent segment", false, "../take", "Upload refused, unsafe measurement id or file name" },
        { "query", false, "take?x=1", "Upload refused, unsafe measurement id or file name" },
        { "empty segment", false, "geo//take", "Upload refused, unsafe measurement id or file name" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        Wizard::offlineCaptureMode = entry.offline;
        standin.clearRequests();
        const auto after = uploadOne (file, entry.serverName);
        EXPECT_EQ (after.state, Progress::failedState);
        // The user sees the same message for the four rows; the log line tells the reasons apart.
        EXPECT_EQ (after.errorMessage, "Upload rejected by server");
        // Counts requests of any method and path, including whatever adopting the measurement in
        // the first row might send.
        EXPECT_EQ (standin.requestCount(), 0u);
        EXPECT_GT (timesLoggedStarting (entry.line), 0);
    }
}
} // namespace
