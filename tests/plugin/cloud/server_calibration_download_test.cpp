// The download of a server calibration against the loopback stand-in: attempts and
// pauses, renewals, refusals, body sizes, progress, redirects, the process-wide gate and
// the supersession of older copies.

#include "plugin/cloud/server_calibration_download.h"

#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/cloud/calibration_download_gate.h"
#include "plugin/cloud/downloaded_calibration_files.h"

#include "cloud_test_support.h"
#include "recording_cloud_host.h"
#include "support/message_thread.h"

#include <regex>
#include <thread>

namespace RezovErizo::Testing
{
namespace
{
using Answer = StandinAnswer;

// Stored file names and redirect records carry only the first eight characters, abcdef12, so a
// copy placed by hand below counts as this calibration when its name holds that key.
constexpr const char* id = "abcdef12-3456-4789-8abc-def012345678";

// The body names id itself, so it passes the check that the bytes belong to the calibration asked
// for. formatVersion goes into the body and comes back as the v number of the stored name.
Answer calibration (int formatVersion = 2)
{
    return Answer::bytes (200, servedBytes (id, formatVersion));
}

class ServerCalibrationDownloadTest : public CloudTest
{
protected:
    // Reads host.token at the moment of the call, so a test can change the token between two
    // fetches. The result is an empty juce::File when nothing could be had.
    juce::File fetch (bool notify = true, bool requireCurrentFormat = false, const juce::String& calibrationId = id)
    {
        return download.ensureServerCalibrationFileLocal (calibrationId, host.token, notify, requireCurrentFormat);
    }

    // Declared before download, which is built from it: members are built in this order and
    // destroyed in reverse, so the host is there for the download's whole life.
    RecordingCloudHost host;
    ServerCalibrationDownload download { host };
};

// Only 502 and 503 are tried again here, up to three attempts, with 2000 ms before the second and
// 4000 ms before the third. A final failure is not followed by a pause, so three 503s add up to
// 6000 ms, the same as two 503s and a 200.
TEST_F (ServerCalibrationDownloadTest, AnswersDecideAttemptsPausesAndOutcome)
{
    struct Case
    {
        const char* name;
        std::vector<Answer> answers;
        bool stored;
        std::size_t requests;
        int pausedMs;
    };
    // A script repeats its last answer once it runs out, which is why a single 503 is enough for
    // the row that expects three requests.
    const std::vector<Case> cases {
        { "503, 503, 200", { Answer::json (503, "{}"), Answer::json (503, "{}"), calibration() }, true, 3, 6000 },
        { "503 three times", { Answer::json (503, "{}") }, false, 3, 6000 },
        { "502 then 200", { Answer::json (502, "{}"), calibration() }, true, 2, 2000 },
        { "404", { Answer::json (404, "{}") }, false, 1, 0 },
        { "500", { Answer::json (500, "{}") }, false, 1, 0 },
        { "99 bytes", { Answer::bytes (200, std::string (99, 'z')) }, false, 1, 0 },
        { "100 bytes that are no calibration", { Answer::bytes (200, std::string (100, 'z')) }, false, 1, 0 },
    };

    for (const auto& c : cases)
    {
        // A copy kept from the row before would be found locally and returned without a request,
        // and the counts below would be off.
        calibrations().deleteRecursively();
        service.clearRequests();
        {
            // Emptied for each row, or the 6000 ms of the first row would be added to the totals
            // of the rows after it.
            const std::lock_guard<std::mutex> lock (pauseMutex);
            pauses.clear();
        }
        service.script ("GET", downloadPath (id), c.answers);

        const auto file = fetch();

        EXPECT_EQ (file.existsAsFile(), c.stored) << c.name;
        EXPECT_EQ (service.requestCount(), c.requests) << c.name;
        EXPECT_EQ (pausedMs(), c.pausedMs) << c.name;
        // A pause is taken in slices, so a long wait is recorded as several entries. Each must
        // stay within the slice length while their sum matches the row.
        for (auto ms : pauses)
            EXPECT_LE (ms, ServerCalibrationDownload::pauseSliceMs) << c.name;
    }
}

// What a service that lies, stalls or breaks off sends in a 200: none of it is tried
// again, none of it is kept, and the calibration downloads once the service sends it.
TEST_F (ServerCalibrationDownloadTest, AnswersThatAreNotTheAskedCalibrationAreNeverKept)
{
    using Failure = ServerCalibrationDownload::Failure;
    // A small bound of 1 MiB lets the oversize rows cross it quickly. The row with 65536 extra
    // bytes stays below it, so that body is refused for its content and not for its size.
    constexpr std::size_t bound = 1 << 20; // the real bound is 2 GiB + 64 MiB
    ServerCalibrationDownload bounded { host, bound };
    const auto served = servedBytes (id);

    // One tebibyte sent in chunks announces no length, so the bound can only be met by counting
    // the bytes as they arrive. The announced row, four times the bound, covers a length that is
    // known beforehand.
    auto endless = Answer::filler (200, std::size_t { 1 } << 40);
    endless.chunked = true;
    // The 200 spaces take the page well past the 100 bytes that the first table tests from both
    // sides, so this row is about what the body holds and not about a very short one.
    auto htmlPage = Answer::text (200, "<!DOCTYPE html><html><head><title>Maintenance</title></head><body>"
                                           + std::string (200, ' ') + "We'll be back soon.</body></html>");
    htmlPage.contentType = "text/html; charset=utf-8";
    auto stalled = Answer::bytes (200, served);
    stalled.stallAfter = 200;
    auto truncated = Answer::bytes (200, served);
    // Announces 4096 bytes more than are sent and then ends, which is cutShort. The held answer
    // further down also announces too much but keeps the connection open, and that is stalled.
    truncated.contentLength = served.size() + 4096;
    auto dripped = Answer::bytes (200, served);
    // Bytes keep arriving, so this is never a stall; the rate alone ends the download.
    dripped.dripBytesPerSecond = 100;
    // All of it at once, announced longer, the connection then held: it stopped, it is not slow.
    auto heldShort = Answer::bytes (200, served);
    heldShort.contentLength = served.size() + 65536;
    heldShort.stallAfter = served.size();

    struct Case
    {
        const char* name;
        Answer answer;
        Failure failure;
    };
    const std::vector<Case> cases {
        { "endless body", endless, Failure::tooLarge },
        { "oversize body announced", Answer::filler (200, 4 * bound), Failure::tooLarge },
        { "the calibration with more after it", Answer::bytes (200, served + std::string (65536, 'f')), Failure::notACalibration },
        { "an html page", htmlPage, Failure::notACalibration },
        { "another calibration's bytes", Answer::bytes (200, servedBytes ("0a1b2c3d-5a3e-4c1b-9d00-00000000c0de")),
          Failure::otherCalibration },
        { "a calibration that names none", Answer::bytes (200, servedBytes ("")), Failure::otherCalibration },
        // The low-speed rule gives up on a body that stops, or keeps coming at a drip; only
        // the drip is too slow.
        { "a stall mid-body", stalled, Failure::stalled },
        { "the whole body, announced longer, the line held", heldShort, Failure::stalled },
        { "a drip of 100 B/s", dripped, Failure::tooSlow },
        { "a truncated body", truncated, Failure::cutShort },
    };

    for (const auto& c : cases)
    {
        calibrations().deleteRecursively();
        service.clearRequests();
        service.script ("GET", downloadPath (id), { c.answer });

        // None of the rows expects none, so a failure that does not write its reason through the
        // pointer fails the comparison below.
        auto why = Failure::none;
        // The stall is held until the service stops: the download ends on its own, once
        // the body stops arriving.
        const auto file = bounded.ensureServerCalibrationFileLocal (id, host.token, true, false, &why);

        EXPECT_EQ (file, juce::File()) << c.name;
        EXPECT_EQ (why, c.failure) << c.name;
        EXPECT_EQ (service.requestCount(), 1u) << c.name;
        EXPECT_EQ (calibrations().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 0)
            << c.name;
        // The count above skips hidden files, so a partial body left under a name that starts with
        // a dot is looked for separately.
        EXPECT_EQ (calibrations().getNumberOfChildFiles (juce::File::findFilesAndDirectories, ".*"), 0) << c.name;
        // A failure here is either a refused body or one of the three ways a transfer breaks down.
        // Whichever it is, its text must differ from the one for a service that gave no answer.
        EXPECT_TRUE (ServerCalibrationDownload::isRefusedBody (why) || why == Failure::cutShort || why == Failure::tooSlow
                     || why == Failure::stalled)
            << c.name;
        EXPECT_NE (ServerCalibrationDownload::failureText (why),
                   ServerCalibrationDownload::failureText (Failure::noAnswer)) << c.name;
        // A slow link is told so, not only to try again.
        EXPECT_EQ (ServerCalibrationDownload::failureText (why).contains ("connection is too slow for the download"),
                   why == Failure::tooSlow) << c.name;
        EXPECT_EQ (ServerCalibrationDownload::failureText (why).contains ("the download stopped before"), why == Failure::stalled)
            << c.name;
    }

    // The same id downloads whole once the service sends the calibration.
    service.script ("GET", downloadPath (id), { Answer::bytes (200, served) });
    // Starts as a failure on purpose: a successful download has to set the reason back to none,
    // not merely leave it alone.
    auto why = Failure::tooLarge;
    const auto file = bounded.ensureServerCalibrationFileLocal (id, host.token, true, false, &why);
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (why, Failure::none);
    // Compares the whole content, since a file that merely exists could still be incomplete or
    // altered.
    EXPECT_EQ (juce::String (file.loadFileAsString()), juce::String (served));
}

TEST_F (ServerCalibrationDownloadTest, StoredFileIsNamedByKeyFormatAndTimeAndSentTheClientHeader)
{
    service.script ("GET", downloadPath (id), { calibration (2) });

    const auto file = fetch();

    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getParentDirectory(), calibrations());
    // The last two groups are the date and time of the download, so only their digit counts can be
    // fixed: calibration_abcdef12_v2_20250101_000000.tessaly-recipe would match.
    EXPECT_TRUE (std::regex_match (file.getFileName().toStdString(),
                                   std::regex ("calibration_abcdef12_v2_[0-9]{8}_[0-9]{6}\\.tessaly-recipe")))
        << file.getFileName();
    const auto request = service.requests().at (0);
    EXPECT_EQ (request.header ("Authorization"), "Bearer token-1");
    EXPECT_EQ (request.header ("X-Velko-Client"), "vst_mac_test");
    // A header sent twice with the same value could still pass the comparison above, so its
    // occurrences are counted too.
    EXPECT_EQ (request.headerCount ("X-Velko-Client"), 1u);

    // The copy is found again without a request.
    EXPECT_EQ (fetch(), file);
    EXPECT_EQ (service.requestCount(), 1u);
}

// A 401 leads to a renewal and an immediate repeat, without the pause a 503 brings. The repeats
// still count against the same three attempts, so a service that keeps refusing cannot cause
// endless renewals.
TEST_F (ServerCalibrationDownloadTest, UnauthorisedAnswerIsRepeatedOnceRenewedWithTheNewToken)
{
    service.script ("GET", downloadPath (id), { Answer::json (401, "{}"), calibration() });
    EXPECT_TRUE (fetch().existsAsFile());
    const auto requests = service.requests();
    ASSERT_EQ (requests.size(), 2u);
    EXPECT_EQ (requests[0].header ("Authorization"), "Bearer token-1");
    EXPECT_EQ (requests[1].header ("Authorization"), "Bearer token-2");
    EXPECT_EQ (pausedMs(), 0);

    // Three refusals in a row: the third is the last attempt.
    calibrations().deleteRecursively();
    service.clearRequests();
    service.script ("GET", downloadPath (id), { Answer::json (401, "{}") });
    EXPECT_FALSE (fetch().existsAsFile());
    EXPECT_EQ (service.requestCount(), 3u);

    // A renewal that gives no token ends the download.
    service.clearRequests();
    // With no new token there is nothing to repeat the request with, so the two attempts that are
    // left go unused.
    host.renewedToken = {};
    EXPECT_FALSE (fetch().existsAsFile());
    EXPECT_EQ (service.requestCount(), 1u);
}

// The three scripted answers are used up by three fetches, one each: 409 lists the id as needing
// an update, 429 lists it as rate limited, and the download takes it off both lists. The gate
// outlives the test, so ending on the success also leaves this id unlisted.
TEST_F (ServerCalibrationDownloadTest, RefusalsAreListedUntilTheSameIdIsDownloaded)
{
    auto& gate = CalibrationDownloadGate::instance();
    service.script ("GET", downloadPath (id), { Answer::json (409, "{}"), Answer::json (429, "{}"), calibration() });

    EXPECT_FALSE (fetch().existsAsFile());
    EXPECT_TRUE (gate.getUpdateRequiredIds().contains (id));
    // The dialog may reach the host after fetch has returned, so the test waits for it before it
    // reads the script.
    ASSERT_TRUE (waitUntil ([this] { return host.copy (host.scripts).size() == 1; }));
    EXPECT_EQ (host.copy (host.scripts)[0],
               ServerCalibrationDownload::warningDialogScript ("Update required to download this calibration",
                                                               ServerCalibrationDownload::updateToDownloadText));

    EXPECT_FALSE (fetch().existsAsFile());
    EXPECT_TRUE (gate.isRateLimited (id));
    // The later 429 does not replace the earlier 409: the id stays on both lists until it is
    // downloaded.
    EXPECT_TRUE (gate.isUpdateRequired (id));

    EXPECT_TRUE (fetch().existsAsFile());
    EXPECT_FALSE (gate.isUpdateRequired (id));
    EXPECT_FALSE (gate.isRateLimited (id));
    EXPECT_EQ (host.copy (host.scripts).size(), 1u); // a 429 shows nothing
}

TEST_F (ServerCalibrationDownloadTest, UpdateToDownloadDialogNeedsNotifyButTheLoadDialogDoesNot)
{
    auto newer = calibration();
    // The header says 4 while the body is format 2. The file is stored all the same, and the
    // header alone brings up the dialog about loading.
    newer.headers.emplace_back ("X-Velko-Recipe-Version", "4");
    service.script ("GET", downloadPath (id), { Answer::json (409, "{}"), newer });

    EXPECT_FALSE (fetch (false).existsAsFile());
    EXPECT_TRUE (fetch (false).existsAsFile());

    ASSERT_TRUE (waitUntil ([this] { return host.copy (host.scripts).size() == 1; }));
    // Lets messages still queued run first, so that a second dialog, such as one for the 409,
    // would be seen by the count below.
    flushMessages();
    const auto scripts = host.copy (host.scripts);
    ASSERT_EQ (scripts.size(), 1);
    EXPECT_EQ (scripts[0], ServerCalibrationDownload::warningDialogScript ("Update required to load this calibration",
                                                                          ServerCalibrationDownload::updateToLoadText));
    // Without notify no transfer but the completion's.
    EXPECT_EQ (host.phasesOf (id), (juce::StringArray { "download", "idle" }));
}

TEST_F (ServerCalibrationDownloadTest, PageSeesDownloadProgressThenIdle)
{
    auto unannounced = calibration();
    // Without an announced length no fraction can be worked out, so the pushes stay indeterminate.
    // The slow drip gives time for at least one before the body is complete.
    unannounced.chunked = true;
    unannounced.dripBytesPerSecond = 30000; // about a third of a second
    service.script ("GET", downloadPath (id), { unannounced });

    ASSERT_TRUE (fetch().existsAsFile());
    ASSERT_TRUE (waitUntil ([this] { return host.phasesOf (id).contains ("idle"); }));

    const auto transfers = host.transfersOf (id);
    EXPECT_EQ (host.phasesOf (id), (juce::StringArray { "download", "idle" }));
    // The last two entries are the completed body and idle, so the loop leaves them out: of three
    // transfers it checks only the first. The phases list has two entries for these three or more
    // transfers because repeats of a phase are folded together.
    ASSERT_GE (transfers.size(), 3u);
    // Before the body completes every push is indeterminate at 0; then progress 1.
    for (std::size_t i = 0; i + 2 < transfers.size(); ++i)
    {
        EXPECT_TRUE (transfers[i].indeterminate) << i;
        EXPECT_EQ (transfers[i].progress, 0.0) << i;
    }
    EXPECT_EQ (transfers[transfers.size() - 2].progress, 1.0);
    EXPECT_FALSE (transfers[transfers.size() - 2].indeterminate);
}

TEST_F (ServerCalibrationDownloadTest, RedirectsFollowTheNetworkRules)
{
    StandinService storage;
    ASSERT_TRUE (storage.start());
    storage.script ("GET", "/bucket/c", { calibration() });
    service.script ("GET", downloadPath (id), { Answer::redirect (302, storage.url ("/bucket/c?sig=1")) });

    EXPECT_TRUE (fetch().existsAsFile());
    ASSERT_EQ (storage.requestCount(), 1u);
    // The token belongs to the service and must not travel on to the address it redirects to,
    // which is a different server here.
    EXPECT_FALSE (storage.requests()[0].hasHeader ("Authorization"));

    // A 401 from the address redirected to is that download's end: no renewal, no second
    // attempt, and the log line names the address's refusal.
    calibrations().deleteRecursively();
    service.clearRequests();
    storage.clearRequests();
    storage.script ("GET", "/bucket/c", { Answer::json (401, R"({"detail": "Not authenticated"})") });
    service.script ("GET", downloadPath (id), { Answer::redirect (302, storage.url ("/bucket/c?sig=1")) });
    // Compared again after the download: a 401 from the service would renew the token, and one
    // from the redirected address must not.
    const auto renewalsBefore = host.renewals;
    auto why = ServerCalibrationDownload::Failure::none;
    int status = 0;
    EXPECT_FALSE (download.ensureServerCalibrationFileLocal (id, host.token, false, false, &why, &status).existsAsFile());
    EXPECT_EQ (why, ServerCalibrationDownload::Failure::refusedElsewhere);
    EXPECT_EQ (host.renewals, renewalsBefore);
    EXPECT_EQ (service.requestCount(), 1u);
    EXPECT_EQ (storage.requestCount(), 1u);
    // The line is built from what the call reported, the reason and the status 401, and names the
    // calibration by its eight-character key.
    EXPECT_EQ (ServerCalibrationDownload::automaticFailureLine (id, why, status),
               "Velko Pellisk: automatic download of calibration abcdef12 failed: the address the service redirected it to "
               "answered HTTP 401; nothing was kept");

    // Plain http to a host that is not loopback is never followed.
    calibrations().deleteRecursively();
    service.script ("GET", downloadPath (id), { Answer::redirect (302, "http://files.rezoverizo.test/c") });
    EXPECT_FALSE (fetch().existsAsFile());
}

TEST_F (ServerCalibrationDownloadTest, IdsWhoseFilesCouldNotBeFoundAgainAndUnsafeTokensSendNothing)
{
    // Each would spoil the key that file names are built on and searched by: too short, holding a
    // path separator or a colon within the first eight characters, or empty.
    for (const auto* bad : { "abc", "ab/cdefgh", "ab:cdefghij", "" })
        EXPECT_EQ (fetch (true, false, bad), juce::File()) << bad;

    // The line break would end the Authorization header and begin another one, so such a token is
    // turned down before a request is made.
    host.token = "tok\r\nX-Evil: 1";
    EXPECT_EQ (fetch(), juce::File());
    EXPECT_EQ (service.requestCount(), 0u);
}

// The same old copy is good enough for one call and not for the next: requireCurrentFormat alone
// decides whether a first-format file on disk is returned or downloaded anew.
TEST_F (ServerCalibrationDownloadTest, FirstFormatCopyIsDownloadedAgainOnlyWhenTheCurrentFormatIsRequired)
{
    const auto old = placeCopy ("calibration_abcdef12_v1_20250101_000000.tessaly-recipe", 1);
    service.script ("GET", downloadPath (id), { calibration (2) });

    EXPECT_EQ (fetch (true, false), old);
    EXPECT_EQ (service.requestCount(), 0u);

    const auto fresh = fetch (true, true);
    EXPECT_NE (fresh, old);
    EXPECT_EQ (calibrationFileVersion (fresh), 2);
    EXPECT_EQ (service.requestCount(), 1u);
    // The old copy now leads to the new one.
    const auto record = ConfigurationManager::readRedirectRecord (old);
    ASSERT_TRUE (record.has_value());
    EXPECT_EQ (record->to, fresh.getFileName());
}

TEST_F (ServerCalibrationDownloadTest, OlderCopiesBecomeRecordsOfTheNewDownloadAndANewerOneStays)
{
    // The first-format copy is the newest, so a current format is downloaded (format 3).
    const auto v1 = placeCopy ("calibration_abcdef12_v1_20250103_000000.tessaly-recipe", 1, 3000000000);
    const auto v2 = placeCopy ("calibration_abcdef12_v2_20250102_000000.tessaly-recipe", 2, 2000000000);
    const auto v4 = placeCopy ("calibration_abcdef12_v4_20250101_000000.tessaly-recipe", 4, 1000000000);
    // Also first format, but under another key, so the download of abcdef12 must leave it alone.
    const auto otherId = placeCopy ("calibration_12345678_v1_20250101_000000.tessaly-recipe", 1);
    service.script ("GET", downloadPath (id), { calibration (3) });

    const auto fresh = fetch (true, true);

    ASSERT_TRUE (fresh.existsAsFile());
    EXPECT_EQ (calibrationFileVersion (fresh), 3);
    // Formats 1 and 2 are below the downloaded 3, so both copies become records; 4 is above it and
    // keeps its bytes. The expected fromUuid is the one the placed copy carried before it was
    // rewritten.
    for (const auto& [stub, uuid] : { std::pair (v1, "cloud-format-1"), std::pair (v2, "cloud-format-2") })
    {
        const auto record = ConfigurationManager::readRedirectRecord (stub);
        ASSERT_TRUE (record.has_value()) << stub.getFileName();
        EXPECT_EQ (record->to, fresh.getFileName());
        EXPECT_EQ (record->fromUuid, uuid);
        EXPECT_EQ (record->toUuid, juce::String (id));
        EXPECT_EQ (record->calibrationId, "abcdef12");
    }
    // Rewriting a copy as a record keeps its modification time, so time alone cannot tell a record
    // from a real calibration.
    EXPECT_EQ (v1.getLastModificationTime().toMilliseconds(), 3000000000);
    EXPECT_EQ (juce::String (fixtureBytes (4)), juce::String (v4.loadFileAsString()));
    EXPECT_FALSE (ConfigurationManager::readRedirectRecord (v4).has_value());
    EXPECT_FALSE (ConfigurationManager::readRedirectRecord (otherId).has_value());
    // The newest copy that is not a record is the download.
    EXPECT_EQ (findNewestLocalCalibration (id), fresh);
}

TEST_F (ServerCalibrationDownloadTest, TheDownloadIsTheAnswerEvenWhenAnOlderCopyCarriesALaterTime)
{
    // A first-format copy stamped in the future (copied from a machine whose clock ran ahead).
    const auto ahead = juce::Time::currentTimeMillis() + 24 * 3600000;
    // The stamp lies 86400000 ms ahead, so the old file still looks newer than the download after
    // it has become a record. Choosing by time alone would return it.
    const auto old = placeCopy ("calibration_abcdef12_v1_20250101_000000.tessaly-recipe", 1, ahead);
    service.script ("GET", downloadPath (id), { calibration (2) });

    const auto fresh = fetch (true, true);

    EXPECT_NE (fresh, old);
    EXPECT_EQ (calibrationFileVersion (fresh), 2);
    EXPECT_TRUE (ConfigurationManager::readRedirectRecord (old).has_value());
    // The second call must pass over the record despite its later time and settle on the download,
    // without another request.
    EXPECT_EQ (fetch (true, true), fresh);
    EXPECT_EQ (service.requestCount(), 1u);
}

TEST_F (ServerCalibrationDownloadTest, TwoInstancesAskingForOneIdShareOneRequest)
{
    auto slow = calibration();
    // Keeps the first request open long enough for the second instance to ask while it is still
    // running.
    slow.delayMs = 400;
    service.script ("GET", downloadPath (id), { slow });
    RecordingCloudHost otherHost;
    ServerCalibrationDownload other { otherHost };

    juce::File second;
    // Starts asking only once the first request has reached the service, so the second call meets
    // a running download and does not race to be the first.
    std::thread waiter ([&] {
        service.waitForRequests (1, std::chrono::seconds (10));
        second = other.ensureServerCalibrationFileLocal (id, "token-1", true, false);
    });
    const auto first = fetch();
    waiter.join();

    EXPECT_TRUE (first.existsAsFile());
    // The second instance has its own host and download object, so the two can only meet through
    // state shared across the process. It ends with the very file the first one stored.
    EXPECT_EQ (second, first);
    EXPECT_EQ (service.requestCount(), 1u);
}

TEST_F (ServerCalibrationDownloadTest, CancellingOneInstancesDownloadLetsTheWaitingInstanceTryItself)
{
    // The first request gets the hanging answer and can only end by being cancelled; the
    // calibration is left for the request the second instance then makes.
    service.script ("GET", downloadPath (id), { Answer::hanging(), calibration() });
    RecordingCloudHost otherHost;
    ServerCalibrationDownload other { otherHost };

    juce::File firstResult;
    std::thread first ([&] { firstResult = fetch(); });
    ASSERT_TRUE (service.waitForRequests (1, std::chrono::seconds (10)));
    juce::File secondResult;
    std::thread second ([&] { secondResult = other.ensureServerCalibrationFileLocal (id, "token-1", true, false); });
    juce::Thread::sleep (200); // the second instance is waiting for the first's download

    // Cancels by owner, so only the first instance's download ends. The waiting one has another
    // owner and must not inherit the cancellation as its own result.
    cancelCalibrationDownloadsOf (host.ownerKey());
    first.join();
    second.join();

    EXPECT_EQ (firstResult, juce::File());
    EXPECT_TRUE (secondResult.existsAsFile());
    EXPECT_EQ (service.requestCount(), 2u);
    ASSERT_TRUE (waitUntil ([this] { return host.phasesOf (id).contains ("idle"); }));
    // A cancelled download still has to report idle, or the page would go on showing it as
    // running.
    EXPECT_EQ (host.phasesOf (id), (juce::StringArray { "download", "idle" }));
}

TEST_F (ServerCalibrationDownloadTest, AFifthDownloadWaitsAsPendingUntilAnotherCallersCopyLands)
{
    // Four different keys, each with an answer that never completes, fill the places for
    // simultaneous downloads, so the next one has to wait.
    const juce::StringArray busy { "11111111", "22222222", "33333333", "44444444" };
    for (const auto& busyId : busy)
        service.script ("GET", downloadPath (busyId.toStdString()), { Answer::hanging() });

    std::vector<std::thread> running;
    for (const auto& busyId : busy)
        running.emplace_back ([this, busyId] { download.ensureServerCalibrationFileLocal (busyId, "token-1", false, false); });
    ASSERT_TRUE (service.waitForRequests (4, std::chrono::seconds (10)));

    juce::File fifth;
    std::thread waiting ([&] { fifth = fetch(); });
    ASSERT_TRUE (waitUntil ([this] { return host.phasesOf (id).contains ("pending"); }));
    // Plays the part of another caller's finished download. The waiting call looks for a local
    // copy while it waits, finds this one and returns it without having had a place.
    const auto landed = placeCopy ("calibration_abcdef12_v2_20250101_000000.tessaly-recipe", 2);
    // Joined before the hanging answers are released: with all four places still taken, the fifth
    // call can only have ended through the copy on disk.
    waiting.join();

    // The four busy calls end only after this, so joining their threads any earlier would block.
    service.releaseHangs();
    for (auto& t : running)
        t.join();

    EXPECT_EQ (fifth, landed);
    EXPECT_EQ (service.requestCount ("GET", downloadPath (id)), 0u);
    ASSERT_TRUE (waitUntil ([this] { return host.phasesOf (id).size() == 2; }));
    EXPECT_EQ (host.phasesOf (id), (juce::StringArray { "pending", "idle" }));
}

TEST_F (ServerCalibrationDownloadTest, StoppingInstanceDownloadsNothing)
{
    // A good answer is ready, so the empty result and the missing request can only come from the
    // host being in the middle of stopping.
    service.script ("GET", downloadPath (id), { calibration() });
    host.stopping = true;
    EXPECT_EQ (fetch(), juce::File());
    EXPECT_EQ (service.requestCount(), 0u);
}
} // namespace
} // namespace RezovErizo::Testing
