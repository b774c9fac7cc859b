// The release-failure notes as the crash reporter sends them: notes written by the real
// recordEvent into the shared Logs folder, uploaded to the loopback stand-in of the service.
// A note sent without the user's identity is kept as ".anonsent"; the episode's next note
// deletes that copy, and the recovered note goes with the identity and leaves nothing.

#include "support/standin_service.h"
#include "support/temp_home.h"

#include "common/crash/crash_consent.h"
#include "common/crash/crash_folders.h"
#include "common/crash/crash_upload.h"
#include "common/network/service_settings.h"
#include "wizard/handshake/vasq_event_note.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::VasqEventNote::Event;

// Used both for scripting the answers and for reading back the requests, so the two cannot drift
// apart.
const char* const reportPath = "/api/crash/report";

class VasqNoteUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The service has to be running before its base URL is put into the environment.
        ASSERT_TRUE (service.start());
        ::setenv (Wizard::serverBaseUrlVariable, service.baseUrl().c_str(), 1);
        // One scripted answer for each of the two uploads in the test.
        service.script ("POST", reportPath, { StandinAnswer::json (200, "{}"), StandinAnswer::json (200, "{}") });
        writeCrashConsent (true);
    }

    void TearDown() override
    {
        ::unsetenv (Wizard::serverBaseUrlVariable);
        service.stop();
    }

    // The reason and the released flag are set for both kinds of event, and the kind tells
    // recordEvent which of them applies.
    Wizard::VasqEventNote::RecordResult record (bool failed, std::int64_t nowMs)
    {
        Event event;
        event.kind = failed ? Event::Kind::failed : Event::Kind::recovered;
        event.failure.reason = "timeout";
        event.vasq_released = true;
        return Wizard::VasqEventNote::recordEvent (logs, marker, event, nowMs, 5000, "1.0.0341", "Mac OSX 12");
    }

    juce::StringArray namesInLogs() const
    {
        juce::StringArray names;
        for (const auto& file : logs.findChildFiles (juce::File::findFiles, false, "*"))
            names.add (file.getFileName());
        // The order in which a folder is listed is not defined, so the names are sorted before
        // they are compared as a whole list.
        names.sort (false);
        return names;
    }

    // Declared before logs and marker because members are initialised in this order, and both
    // paths have to be worked out with the temporary home in place.
    TempHome home;
    StandinService service;
    const juce::File logs = CrashFolderSet::forCurrentUser().logs;
    const juce::File marker = home.home().getChildFile ("Library/RezovErizo/vasq-release-failed.json");
    // Read once, so the steps of 2000 and 4000 ms and the expected time stamp all refer to the
    // same instant.
    const std::int64_t now = juce::Time::currentTimeMillis();
};

TEST_F (VasqNoteUploadTest, AnEpisodesNotesGoAsWizardReportsAndEachNewNoteReplacesTheSentCopy)
{
    const auto first = record (true, now);
    ASSERT_TRUE (first.noteWritten);
    const juce::File firstNote (first.notePath);
    // Read before the upload, because afterwards the note is no longer there under this name.
    const auto firstText = firstNote.loadFileAsString();

    // With an empty token and address the report goes out as "anonymous", and the sent note is
    // kept under the ".anonsent" name.
    uploadPendingCrashReports (false, "", "", "Wizard 1.0.0341");
    auto requests = service.requests ("POST", reportPath);
    ASSERT_EQ (requests.size(), 1u);
    auto body = juce::JSON::parse (juce::String (requests[0].body));
    EXPECT_EQ (body["app_name"].toString(), "Wizard");
    EXPECT_EQ (body["crash_text"].toString(), firstText);
    // The report carries the time of the event, in local time, and not the time of sending.
    EXPECT_EQ (body["timestamp"].toString(), juce::Time (now).formatted ("%Y-%m-%d_%H-%M-%S"));
    EXPECT_EQ (body["user_email"].toString(), "anonymous");
    EXPECT_EQ (namesInLogs(), juce::StringArray ({ firstNote.getFileName() + ".anonsent" }));

    // The next failure's note holds the whole episode; the anonymous copy of the first goes.
    const auto second = record (true, now + 2000);
    ASSERT_TRUE (second.noteWritten);
    // The whole list is compared, so this also shows that no ".anonsent" copy is left.
    EXPECT_EQ (namesInLogs(), juce::StringArray ({ juce::File (second.notePath).getFileName() }));

    const auto recovered = record (false, now + 4000);
    ASSERT_TRUE (recovered.noteWritten);
    EXPECT_FALSE (marker.exists());
    uploadPendingCrashReports (false, "tok", "me@example.com", "Wizard 1.0.0341");
    requests = service.requests ("POST", reportPath);
    // The service keeps all requests since its start, so index 1 is the new one. The second
    // failure's note was replaced before any upload, which is why there are 2 requests and not 3.
    ASSERT_EQ (requests.size(), 2u);
    body = juce::JSON::parse (juce::String (requests[1].body));
    EXPECT_EQ (body["app_name"].toString(), "Wizard");
    EXPECT_TRUE (body["crash_text"].toString().contains ("State: recovered\n"));
    EXPECT_TRUE (body["crash_text"].toString().contains ("failures_count=2\n"));
    EXPECT_EQ (body["user_email"].toString(), "me@example.com");
    EXPECT_EQ (requests[1].header ("Authorization"), "Bearer tok");
    // Checks the folder itself, so an empty Logs folder left behind would fail too.
    EXPECT_FALSE (logs.exists()) << "sent with the identity: nothing is kept";
}
} // namespace
