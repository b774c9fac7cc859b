// The upload of pending crash reports on real files in a temporary home, against the
// loopback stand-in of the service; the last test runs two uploading processes at once.

#include "common/crash/crash_consent.h"
#include "common/crash/crash_upload.h"
#include "common/crash/crash_upload_claim.h"
#include "common/network/service_settings.h"
#include "platform/os_version.h"
#include "support/helper_process.h"
#include "support/standin_service.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
constexpr juce::int64 hourMs = 3600000;
// The ages need 64 bits: 31 days are 2678400000 ms, more than a 32-bit int can hold.
constexpr juce::int64 dayMs = 24 * hourMs;
const char* const reportPath = "/api/crash/report";
const char* const minidumpPath = "/api/crash/minidump";

/** The output of a program given its arguments; empty when it did not end well. */
juce::String runProgram (const juce::StringArray& arguments)
{
    juce::ChildProcess child;
    if (! child.start (arguments))
        return {};
    // The output is read to its end before the wait. A child that filled the pipe while nobody
    // read it would block and never exit.
    auto output = child.readAllProcessOutput();
    return child.waitForProcessToFinish (60000) && child.getExitCode() == 0 ? output : juce::String();
}

// Each case gets its own home and its own running service that answers 200 on both paths. A case
// that needs another answer scripts the path again before it uploads. File ages are all counted
// from the one stored time, which lets cases compare modification times exactly.
class CrashUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (service.start());
        ::setenv (Wizard::serverBaseUrlVariable, service.baseUrl().c_str(), 1);
        service.script ("POST", reportPath, { StandinAnswer::json (200, "{}") });
        service.script ("POST", minidumpPath, { StandinAnswer::json (200, "{}") });
        // put does not create the folder, so it has to exist before a case writes its first file.
        ASSERT_TRUE (logs.createDirectory());
    }

    void TearDown() override
    {
        ::unsetenv (Wizard::serverBaseUrlVariable);
        service.stop();
    }

    /** A file in Logs, last modified ageMs ago. */
    juce::File put (const juce::String& name, const juce::String& text = "report", juce::int64 ageMs = 0)
    {
        const auto file = logs.getChildFile (name);
        // The line end is given because JUCE would write "\r\n" by default, and cases compare the
        // sent text character by character.
        EXPECT_TRUE (file.replaceWithText (text, false, false, "\n"));
        // Set after the text, since writing the file moves its modification time to the present.
        EXPECT_TRUE (setModificationTime (file, now - ageMs));
        return file;
    }

    juce::StringArray namesInLogs() const
    {
        juce::StringArray names;
        // Lists files directly in Logs only; subfolders do not appear, so cases check those on
        // their own.
        for (const auto& file : logs.findChildFiles (juce::File::findFiles, false, "*"))
            names.add (file.getFileName());
        // The sort is case-sensitive and by character, so expected lists put "….dmp" before
        // "…_crash.txt": '.' comes before '_'.
        names.sort (false);
        return names;
    }

    static juce::var jsonOf (const StandinRequest& request) { return juce::JSON::parse (juce::String (request.body)); }

    TempHome home;
    StandinService service;
    // Worked out after home is built, so the path lies in the temporary home. It is only a path
    // and stays usable when an upload removes the folder.
    const juce::File logs = CrashFolderSet::forCurrentUser().logs;
    const juce::int64 now = juce::Time::currentTimeMillis();
};
} // namespace

TEST_F (CrashUploadTest, AReportGoesAsJsonWithTheIdentityAndIsDeleted)
{
    writeCrashConsent (true);
    const auto homePath = home.home().getFullPathName();
    // The home path appears three times: before a slash, before a line end, and before a "2" that
    // makes it another folder's name. Only the first two may become "~".
    put ("RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt",
         "frame in " + homePath + "/lib/x.so\nhome " + homePath + "\nother " + homePath + "2/y\n");

    uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");

    const auto requests = service.requests ("POST", reportPath);
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].header ("Content-Type"), "application/json");
    EXPECT_EQ (requests[0].header ("Authorization"), "Bearer tok");

    const auto body = jsonOf (requests[0]);
    const auto* object = body.getDynamicObject();
    ASSERT_NE (object, nullptr);
    juce::StringArray members;
    for (const auto& property : object->getProperties())
        members.add (property.name.toString());
    // The parsed object keeps its members in the order they were sent, so this compares names,
    // number and order at once.
    EXPECT_EQ (members, juce::StringArray ({ "app_name", "crash_text", "timestamp", "user_email", "app_version", "os_info" }));
    EXPECT_EQ (body["app_name"].toString(), "Wizard");
    EXPECT_EQ (body["crash_text"].toString(), "frame in ~/lib/x.so\nhome ~\nother " + homePath + "2/y\n")
        << "the home folder is scrubbed, a longer name that starts like it is not";
    EXPECT_EQ (body["timestamp"].toString(), "2024-01-02_03-04-05");
    EXPECT_EQ (body["user_email"].toString(), "me@example.com");
    EXPECT_EQ (body["app_version"].toString(), "Wizard 1.0.0341");
    EXPECT_EQ (body["os_info"].toString(), "macOS Mac OSX " + Platform::operatingSystemVersion());
    // The comparison above would also pass with an empty version on both sides, so the version is
    // checked by itself.
    EXPECT_FALSE (Platform::operatingSystemVersion().isEmpty());

    EXPECT_FALSE (logs.exists()) << "the emptied Logs folder goes";
    // Removing Logs must not take the consent with it. The file is looked up with another
    // application's name than the one that uploaded.
    EXPECT_TRUE (consentFileFor (CrashFolderSet::forCurrentUser().shared, "Plugin-64io").existsAsFile());
}

TEST_F (CrashUploadTest, TheTokenIsNotSentOnToAnotherOrigin)
{
    writeCrashConsent (true);
    StandinService elsewhere;
    ASSERT_TRUE (elsewhere.start());
    elsewhere.script ("POST", reportPath, { StandinAnswer::json (200, "{}") });
    // A 307 makes the client repeat the POST with its body, so the second service receives the
    // whole report and only the missing header tells the two requests apart.
    service.script ("POST", reportPath, { StandinAnswer::redirect (307, elsewhere.url (reportPath)) });
    put ("RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt", "report");

    uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");

    ASSERT_EQ (service.requestCount ("POST", reportPath), 1u);
    EXPECT_EQ (service.requests()[0].header ("Authorization"), "Bearer tok");
    const auto forwarded = elsewhere.requests ("POST", reportPath);
    ASSERT_EQ (forwarded.size(), 1u);
    EXPECT_FALSE (forwarded[0].hasHeader ("Authorization"));
    EXPECT_EQ (jsonOf (forwarded[0])["crash_text"].toString(), "report");
    // The 200 at the end of the redirect counts as the answer to the report, so its file is
    // deleted.
    EXPECT_FALSE (logs.exists()) << "sent";
}

TEST_F (CrashUploadTest, AnotherProgramsReportGoesWithoutTheIdentity)
{
    // No consent is written in this case. The report of the other program goes all the same, while
    // the uploading program's own has to wait.
    put ("RezovErizo_Studio-2_crash.txt", "theirs");
    put ("RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt", "ours, without consent");

    uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");

    const auto requests = service.requests ("POST", reportPath);
    ASSERT_EQ (requests.size(), 1u);
    const auto body = jsonOf (requests[0]);
    EXPECT_EQ (body["app_name"].toString(), "Studio-2");
    EXPECT_EQ (body["user_email"].toString(), "anonymous");
    EXPECT_EQ (body["app_version"].toString(), "unknown");
    // "RezovErizo_Studio-2_crash" splits at its underscores into three parts, so there is no date
    // and time to take, and the member is sent empty.
    EXPECT_EQ (body["timestamp"].toString(), "") << "fewer than four tokens";
    EXPECT_FALSE (requests[0].hasHeader ("Authorization"));
    // An anonymous send keeps the file under a new ending even after a 200, where a send with the
    // identity deletes it.
    EXPECT_EQ (namesInLogs(), juce::StringArray ({ "RezovErizo_Studio-2_crash.txt.anonsent", "RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt" }));
}

TEST_F (CrashUploadTest, AnAnonymousReportGoesAgainOnlyOnceSignedIn)
{
    writeCrashConsent (true);
    const auto report = put ("RezovErizo_Plugin-16io_2024-01-02_03-04-05_crash.txt", "report", 2 * dayMs);

    uploadPendingCrashReports (false, "", "", "Plugin-16io 1.0.0345");
    EXPECT_EQ (namesInLogs(), juce::StringArray ({ report.getFileName() + ".anonsent" }));
    // A claim stamps the file with its own time, so the saved time has to be put back after the
    // send. Otherwise the two days of age would be lost.
    EXPECT_EQ (*modificationTimeOf (logs.getChildFile (report.getFileName() + ".anonsent")), now - 2 * dayMs)
        << "the age still counts from the report's creation";

    // Tries no identity, a token alone and an e-mail alone. Half an identity must count as none,
    // or the file would be sent anonymously again.
    for (const auto& [token, email] : { std::pair { "", "" }, std::pair { "tok", "" }, std::pair { "", "me@example.com" } })
        uploadPendingCrashReports (false, token, email, "Plugin-16io 1.0.0345");
    EXPECT_EQ (service.requestCount ("POST", reportPath), 1u) << "never again without a whole identity";

    uploadPendingCrashReports (false, "tok", "me@example.com", "Plugin-16io 1.0.0345");
    const auto requests = service.requests ("POST", reportPath);
    ASSERT_EQ (requests.size(), 2u);
    EXPECT_EQ (jsonOf (requests[1])["user_email"].toString(), "me@example.com");
    // The stamp is still found although the name now ends in ".anonsent".
    EXPECT_EQ (jsonOf (requests[1])["timestamp"].toString(), "2024-01-02_03-04-05");
    EXPECT_FALSE (logs.exists());
}

TEST_F (CrashUploadTest, AnswerNoLeavesEveryFileAsItIs)
{
    // An empty subfolder is something the clean-up after an upload would remove, so it shows
    // whether that step ran.
    const auto sub = logs.getChildFile ("empty");
    ASSERT_TRUE (sub.createDirectory());
    // The first round runs with a written "no". The consent file is deleted at its end, so the
    // second round runs with no answer at all.
    for (const auto* answer : { "no", "absent" })
    {
        if (juce::String (answer) == "no")
            writeCrashConsent (false);
        // At 40 days these files are past the age at which an upload with consent deletes them,
        // and the .txt below is empty. That they stay shows that the tidying waits for consent as
        // well.
        put ("RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt", "r", 40 * dayMs);
        put ("RezovErizo_Plugin_x.dmp", "d", 40 * dayMs);
        put ("RezovErizo_Vasq_y.txt", "", 0);
        // With a "no" another program's report waits as well.
        if (juce::String (answer) == "no")
            put ("RezovErizo_Studio-2_z.txt", "theirs");
        const auto before = namesInLogs();

        uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");

        EXPECT_EQ (namesInLogs(), before) << answer;
        EXPECT_EQ (*modificationTimeOf (logs.getChildFile ("RezovErizo_Plugin_x.dmp")), now - 40 * dayMs) << answer;
        EXPECT_TRUE (sub.isDirectory()) << answer;
        EXPECT_EQ (service.requestCount(), 0u) << answer;
        crashConsentFilePath().deleteFile();
        // Has to go before the second round: without any answer another program's report would be
        // sent, and the request count would no longer be zero.
        logs.getChildFile ("RezovErizo_Studio-2_z.txt").deleteFile();
    }
}

TEST_F (CrashUploadTest, ClaimsAreReleasedOnlyAfterAnHour)
{
    writeCrashConsent (true);
    // A claimed file's modification time is the time of its claim. The two files are 59 and 61
    // minutes old, one on each side of the hour.
    put ("uploading-RezovErizo_Wizard_young.txt", "young", hourMs - 60000);
    put ("uploading-RezovErizo_Wizard_old.txt", "old", hourMs + 60000);

    uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");

    const auto requests = service.requests ("POST", reportPath);
    ASSERT_EQ (requests.size(), 1u);
    // The released file is sent in the same run that releases it and does not wait for the next
    // one.
    EXPECT_EQ (jsonOf (requests[0])["crash_text"].toString(), "old");
    EXPECT_EQ (namesInLogs(), juce::StringArray ({ "uploading-RezovErizo_Wizard_young.txt" }));
}

TEST_F (CrashUploadTest, OldAndEmptyFilesGoUnsent)
{
    writeCrashConsent (true);
    put ("RezovErizo_Wizard_old.txt", "old", 31 * dayMs);
    put ("RezovErizo_Wizard_old.log", "old", 31 * dayMs);
    put ("RezovErizo_Wizard_empty.txt", "", 0);
    put ("RezovErizo_Wizard_empty.dmp", "", 0);
    // A recent log is neither sent nor deleted, and as the one file left it also keeps the Logs
    // folder in place.
    put ("RezovErizo_Wizard_note.log", "recent", 0);

    uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");

    EXPECT_EQ (service.requestCount(), 0u);
    EXPECT_EQ (namesInLogs(), juce::StringArray ({ "RezovErizo_Wizard_note.log" }));
}

TEST_F (CrashUploadTest, TwoNewestMinidumpsGoCompressedAndThreeAreKept)
{
    writeCrashConsent (true);
    juce::StringArray contents;
    for (int second = 1; second <= 4; ++second)
    {
        juce::String data;
        for (int i = 0; i < 5000; ++i)
            data << "dump " << second << " line " << i << "\n";
        contents.add (data);
        // Ages run from 4000 ms for second 1 down to 1000 ms for second 4, so the names and the
        // modification times give the same order.
        put ("RezovErizo_Plugin-32io_2024-01-02_00-00-0" + juce::String (second) + ".dmp", data, (5 - second) * 1000);
    }

    uploadPendingCrashReports (false, "tok", "me@example.com", "Plugin-32io 1.0.0345");

    const auto requests = service.requests ("POST", minidumpPath);
    ASSERT_EQ (requests.size(), 2u);
    const auto scratch = home.home().getChildFile ("body.gz");
    for (int i = 0; i < 2; ++i)
    {
        const auto& request = requests[(size_t) i];
        // The newest goes first: request 0 belongs to second 4 and contents[3], request 1 to
        // second 3 and contents[2].
        const auto second = juce::String (4 - i);
        EXPECT_EQ (request.header ("Content-Type"), "application/octet-stream");
        EXPECT_EQ (request.header ("Authorization"), "Bearer tok");

        // strict_parsing makes Python fail on a malformed query. runProgram then answers an empty
        // text, which cannot equal the expected one.
        const auto query = runProgram ({ "/usr/bin/python3", "-c",
                                         "import sys, urllib.parse; q = urllib.parse.parse_qs(sys.argv[1], strict_parsing=True);"
                                         " print(q['app_name'][0] + '|' + q['orig_ts'][0], end='')",
                                         juce::String (request.query) });
        EXPECT_EQ (query, "Plugin-32io|2024-01-02_00-00-0" + second);

        // The body is compressed data, so it is written as raw bytes. The scratch file lies
        // outside Logs and does not disturb the listing below.
        ASSERT_TRUE (scratch.replaceWithData (request.body.data(), request.body.size()));
        EXPECT_EQ (runProgram ({ "gzip", "-d", "-c", scratch.getFullPathName() }), contents[4 - i - 1]) << second;
    }
    // Of the four, 04 and 03 were sent and renamed, 02 is kept unsent as the third, and 01 is
    // deleted.
    EXPECT_EQ (namesInLogs(), juce::StringArray ({ "RezovErizo_Plugin-32io_2024-01-02_00-00-02.dmp",
                                                   "RezovErizo_Plugin-32io_2024-01-02_00-00-03.dmp.sent",
                                                   "RezovErizo_Plugin-32io_2024-01-02_00-00-04.dmp.sent" }));
    EXPECT_EQ (*modificationTimeOf (logs.getChildFile ("RezovErizo_Plugin-32io_2024-01-02_00-00-04.dmp.sent")), now - 1000);
}

TEST_F (CrashUploadTest, MinidumpsOfOneStampGoInNameOrder)
{
    writeCrashConsent (true);
    // b is written before a, and all three files get the same modification time, so only the names
    // can decide the order.
    put ("RezovErizo_Wizard_2024-01-02_00-00-05_b.dmp", "b");
    put ("RezovErizo_Wizard_2024-01-02_00-00-05_a.dmp", "a");
    put ("RezovErizo_Wizard_2024-01-01_23-59-59_c.dmp", "c");

    uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");

    const auto requests = service.requests ("POST", minidumpPath);
    ASSERT_EQ (requests.size(), 2u);
    const auto scratch = home.home().getChildFile ("body.gz");
    juce::StringArray sent;
    for (const auto& request : requests)
    {
        ASSERT_TRUE (scratch.replaceWithData (request.body.data(), request.body.size()));
        sent.add (runProgram ({ "gzip", "-d", "-c", scratch.getFullPathName() }));
    }
    // Among equal stamps the later name goes first. With two sends a run, c with its older stamp
    // is left over, yet it is within the three that are kept.
    EXPECT_EQ (sent, juce::StringArray ({ "b", "a" }));
    EXPECT_TRUE (logs.getChildFile ("RezovErizo_Wizard_2024-01-01_23-59-59_c.dmp").existsAsFile());
}

TEST_F (CrashUploadTest, AFailedSendRestoresNameAndTime)
{
    writeCrashConsent (true);
    const int failures[] = { 500, 302 };
    for (const int status : failures)
    {
        // The 302 leads to a path for which nothing is scripted. The redirect itself must not
        // count as a successful send.
        service.script ("POST", reportPath, { status == 302 ? StandinAnswer::redirect (302, "/elsewhere") : StandinAnswer::json (status, "{}") });
        service.script ("POST", minidumpPath, { StandinAnswer::json (status, "{}") });
        put ("RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt", "report", 3 * dayMs);
        put ("RezovErizo_Wizard_2024-01-02_03-04-05.dmp", "dump", 2 * dayMs);

        uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");

        // One request for each file: a failed send is not tried again within the same run.
        EXPECT_EQ (service.requestCount ("POST", reportPath), 1u) << status;
        EXPECT_EQ (service.requestCount ("POST", minidumpPath), 1u) << status;
        // Both files are back under their own names, without the "uploading-" prefix of a claim,
        // so a later run can find them.
        EXPECT_EQ (namesInLogs(), juce::StringArray ({ "RezovErizo_Wizard_2024-01-02_03-04-05.dmp",
                                                       "RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt" }))
            << status;
        EXPECT_EQ (*modificationTimeOf (logs.getChildFile ("RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt")), now - 3 * dayMs);
        EXPECT_EQ (*modificationTimeOf (logs.getChildFile ("RezovErizo_Wizard_2024-01-02_03-04-05.dmp")), now - 2 * dayMs);
        // Empties the record so that the next status again expects exactly one request on each
        // path.
        service.clearRequests();
    }
}

TEST_F (CrashUploadTest, TheLogsFolderGoesOnlyWhenNothingButEmptyFoldersRemain)
{
    writeCrashConsent (true);
    put ("RezovErizo_Wizard_a.txt");
    ASSERT_TRUE (logs.getChildFile ("x/y").createDirectory());
    // create also makes the missing parent folder, so "kept" holds a file while "x/y" holds none.
    ASSERT_TRUE (logs.getChildFile ("kept/file").create());

    uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");
    EXPECT_TRUE (logs.getChildFile ("kept/file").existsAsFile()) << "a file below is never deleted";
    // Empty folders go even when Logs itself has to stay because of a file elsewhere in it.
    EXPECT_FALSE (logs.getChildFile ("x").exists());

    ASSERT_TRUE (logs.getChildFile ("kept").deleteRecursively());
    ASSERT_TRUE (logs.getChildFile ("x/y").createDirectory());
    put ("RezovErizo_Wizard_b.txt");
    uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");
    EXPECT_FALSE (logs.exists());
}

TEST_F (CrashUploadTest, AClaimIsRefusedWhileLockedOrWhenTheTargetExists)
{
    const auto source = put ("RezovErizo_Wizard_a.txt", "a", dayMs);
    const auto target = logs.getChildFile ("uploading-RezovErizo_Wizard_a.txt");
    juce::int64 saved = -1;

    const int fd = ::open (source.getFullPathName().toRawUTF8(), O_RDONLY);
    ASSERT_GE (fd, 0);
    // A flock lock belongs to the open file description, so it also stops a second open of the
    // same file within this process.
    ASSERT_EQ (::flock (fd, LOCK_EX), 0);
    // The claim has to give up at once. If it waited for the lock it would hang, since the holder
    // is this very thread.
    EXPECT_FALSE (claimFileForUpload (source, target, now, &saved)) << "another holder has the lock";
    ::close (fd);

    ASSERT_TRUE (target.replaceWithText ("other"));
    EXPECT_FALSE (claimFileForUpload (source, target, now, &saved)) << "the target exists";
    EXPECT_EQ (target.loadFileAsString(), "other");
    // Holds for both refusals above, as neither may have stamped the source.
    EXPECT_EQ (*modificationTimeOf (source), now - dayMs) << "a refused claim leaves the time";
    ASSERT_TRUE (target.deleteFile());

    // The 5 ms added to now make the claim's stamp differ from both the fixture's time and the
    // file's old one.
    EXPECT_TRUE (claimFileForUpload (source, target, now + 5, &saved));
    EXPECT_EQ (saved, now - dayMs);
    EXPECT_EQ (*modificationTimeOf (target), now + 5);
    EXPECT_FALSE (source.exists());
}

TEST_F (CrashUploadTest, SortKeysComeFromTheNameOrElseTheModificationTime)
{
    struct Case
    {
        const char* name;
        const char* key; // null: the modification time's
    };
    // juce::Time formats in local time, so the expected key from the modification time is local
    // too.
    const auto fallback = juce::Time (now - hourMs).formatted ("%Y-%m-%d_%H-%M-%S");
    // The third name lacks the seconds and the fourth has a one-digit month. Neither is read in
    // part; both fall back to the modification time like the name without any stamp.
    for (const auto& c : { Case { "RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt", "2024-01-02_03-04-05" },
                           Case { "RezovErizo_Wizard_2024-01-02_03-04-05.dmp.sent", "2024-01-02_03-04-05" },
                           Case { "RezovErizo_Wizard_2024-01-02_03-04.dmp", nullptr },
                           Case { "RezovErizo_Wizard_2024-1-02_03-04-05.dmp", nullptr },
                           Case { "RezovErizo_Wizard_x.dmp", nullptr } })
    {
        const auto file = put (c.name, "x", hourMs);
        EXPECT_EQ (parseCrashReportTimestamp (file), c.key != nullptr ? juce::String (c.key) : fallback) << c.name;
    }
    // None of these files exist, so the keys can only come from the names. Equal stamps are
    // ordered by name, and a later stamp does not come before an earlier one.
    EXPECT_TRUE (compareReportFiles (logs.getChildFile ("RezovErizo_Wizard_2024-01-02_03-04-05_a.dmp"),
                                     logs.getChildFile ("RezovErizo_Wizard_2024-01-02_03-04-05_b.dmp")));
    EXPECT_FALSE (compareReportFiles (logs.getChildFile ("RezovErizo_Wizard_2024-01-02_03-04-06_a.dmp"),
                                      logs.getChildFile ("RezovErizo_Wizard_2024-01-02_03-04-05_b.dmp")));
}

TEST_F (CrashUploadTest, TwoProcessesAtOnceSendEachFileOnce)
{
    writeCrashConsent (true);
    constexpr int reports = 24;
    // The seconds are padded to 00 up to 23 so that each name carries a whole stamp. The numbered
    // text tells the reports apart when the sends are counted.
    for (int i = 0; i < reports; ++i)
        put ("RezovErizo_Wizard_2024-01-02_03-04-" + juce::String (i).paddedLeft ('0', 2) + "_crash.txt", "report " + juce::String (i));
    for (int i = 1; i <= 3; ++i)
        put ("RezovErizo_Wizard_2024-01-02_03-05-0" + juce::String (i) + ".dmp", "dump " + juce::String (i));
    // Slow answers keep both runs busy at the same time.
    service.script ("POST", reportPath, { [] { auto a = StandinAnswer::json (200, "{}"); a.delayMs = 20; return a; }() });

    HelperProcess first (helperExecutable (CRASH_UPLOAD_PEER));
    HelperProcess second (helperExecutable (CRASH_UPLOAD_PEER));
    // Both processes have to be ready before either gets its command. Otherwise one could finish
    // all the work while the other was still starting.
    ASSERT_EQ (first.readLine (30000), "ready");
    ASSERT_EQ (second.readLine (30000), "ready");
    ASSERT_TRUE (first.send ("upload tok me@example.com"));
    ASSERT_TRUE (second.send ("upload tok me@example.com"));
    EXPECT_EQ (first.readLine (120000), "done");
    EXPECT_EQ (second.readLine (120000), "done");

    std::map<std::string, int> sends;
    for (const auto& request : service.requests ("POST", reportPath))
        ++sends[jsonOf (request)["crash_text"].toString().toStdString()];
    // The number of different texts shows that no report was lost, and the loop after it that none
    // was sent twice.
    EXPECT_EQ (sends.size(), (size_t) reports);
    for (const auto& [text, count] : sends)
        EXPECT_EQ (count, 1) << text;
    // Each run sends at most two minidumps, so between them all three go, each once.
    EXPECT_EQ (service.requestCount ("POST", minidumpPath), 3u);
    const auto left = namesInLogs();
    for (const auto& name : left)
        EXPECT_TRUE (name.endsWith (".dmp.sent")) << name;
    // The sent reports are gone, while the three sent minidumps remain because three is as many as
    // are kept.
    EXPECT_EQ (left.size(), 3);
}
