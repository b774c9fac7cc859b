// The session's upload on its own, with a recording host in the controller's place: what the
// page's upload start refuses and in which order it tells the page and the sign-in, what it
// keeps of the page's microphone facts whatever the outcome, what it leaves for the uploads
// to finish, that a position is queued only once its measurement exists, and which upload
// metadata fields come from the wizard state, the submission and the positions.

#include "wizard/upload/session_upload.h"

#include "support/fake_wizard_neighbours.h"
#include "../calibration_jobs/idle_bundle_host.h"
#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "common/signin/stored_auth_data.h"
#include "wizard/capture_processing/position_upload_names.h"
#include "wizard/calibration_jobs/job_monitor.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/session_files/session_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records the page's events (name and one-line JSON), the log and the host calls, in order. */
struct RecordingUploadHost final : Wizard::SessionUploadHost
{
    // Event and payload are joined into one string, so a test that compares calls also pins the
    // JSON's property order and spacing. The number 0 sent with onUploadProgress, for example, is
    // kept as "onUploadProgress 0".
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        calls.push_back (event + " " + juce::JSON::toString (payload, true));
    }
    void pushToPage (const juce::String& event) override { calls.push_back (event); }
    void log (int, const juce::String& message) override { lines.add (message); }
    void noteSignInRequired() override { calls.push_back ("noteSignInRequired"); }
    void requestDeviceSignIn() override { calls.push_back ("requestDeviceSignIn"); }
    // Hands out the host's own array by reference, so a record that a test appends to it is what
    // the upload reads.
    juce::Array<Wizard::RecordedPosition>& recordedPositions() override { return positions; }
    // Answers from a field of its own and not from the array's size, so a test can announce
    // recorded positions without building a record for them.
    int recordedPositionCount() const override { return positionCount; }
    int recordedGeoCaptureCount() const override { return geoCount; }
    void recoverLoopbackStop() override { calls.push_back ("recoverLoopbackStop"); }
    void abortMetadataAutosave() override { calls.push_back ("abortMetadataAutosave"); }
    void syncMetadataAutosaver() override { calls.push_back ("syncMetadataAutosaver"); }
    // Sets one recognisable value, 0.5, by which the metadata test sees that the host's facts
    // reached the sources.
    void addSessionFacts (Wizard::MetadataSources& sources) const override { sources.sweepOutputGain = 0.5f; }

    // Page events and host calls share this one list, so their order relative to each other can be
    // compared, not just the order within each kind.
    std::vector<juce::String> calls;
    juce::StringArray lines;
    juce::Array<Wizard::RecordedPosition> positions;
    int positionCount = 0;
    int geoCount = 0;
};

/** The other neighbours' hosts: nothing of them is reached here. */
struct IdleJobHost final : Wizard::JobHost
{
    void pushToPage (const juce::String&, const juce::var&) override {}
    void pushToPage (const juce::String&) override {}
    void log (int, const juce::String&) override {}
    void awaitSignIn() override {}
    bool endResumeAttempt() override { return false; }
    void releaseResumedUpload() override {}
    void recoverLoopbackStop() override {}
    juce::var uploadMetadata() override { return {}; }
    Wizard::MetadataSources metadataSources() override { return {}; }
    bool usesThxCrossovers() override { return false; }
    void resubmit (const juce::var&, const juce::var&, const Wizard::JobSubmission::Options&, juce::int64,
                   const juce::String&) override
    {
    }
};

// SessionFiles cannot be constructed without a host. The test code itself uses that object only
// for its state, where it adds the nearfield captures.
struct IdleFilesHost final : Wizard::SessionFilesHost
{
    void pushToPage (const juce::String&, const juce::var&) override {}
    void log (int, const juce::String&) override {}
    Wizard::GeoManifestInputs geoManifestInputs() override { return {}; }
    Wizard::MeasurementManager* measurementManager() override { return nullptr; }
    juce::var uploadMetadata() override { return {}; }
    juce::String applicationVersion() const override { return "1.0"; }
    juce::AudioIODevice* openAudioDevice() override { return nullptr; }
    double deviceSampleRate() const override { return 0.0; }
    int pageMicInputChannel() const override { return -1; }
    bool useThxCrossovers() const override { return false; }
    void describeSessionSweep (int) override {}
};

/** The session's upload and its neighbours, made and used on the message thread, with a
    recording upload manager or none, and a home of its own (so no stored sign-in is read). */
struct SessionUploadTest : ::testing::Test
{
    // Each test calls this itself, because whether there is an upload manager is settled at
    // construction. The sign-in service comes first since the other three take it by reference,
    // and the upload comes last since it takes the monitor and the files.
    void make (bool withUploadManager)
    {
        runOnMessageThread ([&] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            // A null pointer is how the objects learn that there is no upload service. The
            // monitor, the files and the upload all get the same one, so they agree on it.
            Wizard::UploadManager* manager = withUploadManager ? &uploads : nullptr;
            monitor = std::make_unique<Wizard::JobMonitor> (jobHost, job, bundles, *auth, manager, nullptr, "1.0");
            files = std::make_unique<Wizard::SessionFiles> (filesHost, *auth, manager, nullptr);
            upload = std::make_unique<Wizard::SessionUpload> (host, state, *auth, manager, nullptr, streaming, job, *monitor,
                                                              bundles, resume, *files);
        });
    }

    // Releases in the reverse order of make(), so nothing outlives an object it was given by
    // reference. Resetting an empty pointer does nothing, which lets a test call this between
    // cases, even before its first make().
    void TearDown() override
    {
        runOnMessageThread ([this] {
            upload.reset();
            files.reset();
            monitor.reset();
            auth.reset();
        });
    }

    // The expiry is in seconds while the clock gives milliseconds, hence the division before the
    // hour is added: a clock at 1700000000000 gives 1700003600. Needs make() first, as it uses the
    // sign-in service.
    void signIn()
    {
        Wizard::StoredAuthData record;
        record.accessToken = "access";
        record.refreshToken = "refresh";
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = "user@example.com";
        runOnMessageThread ([&] { auth->adoptSignIn (record); });
    }

    // Arguments go by position: measurement name, calibration name, a flag, microphone gain,
    // microphone name. A test may leave out the last two. The completion's answer is dropped, so
    // the outcome has to be read from the host's calls and from the state.
    void start (const juce::Array<juce::var>& args)
    {
        runOnMessageThread ([&] { upload->nativeStartUpload (args, [] (juce::var) {}); });
    }

    // Builds the metadata on the message thread, where the upload is made and used, and hands the
    // finished value back to the test's thread.
    juce::var metadata()
    {
        juce::var meta;
        runOnMessageThread ([&] { meta = upload->buildUploadMetadata(); });
        return meta;
    }

    // Members are destroyed from the last to the first. The home, the hosts and the plain
    // neighbours are therefore declared before the objects below that refer to them, and bundles
    // after the host it is constructed with.
    TempHome home;
    RecordingUploadHost host;
    IdleBundleHost bundleHost;
    IdleJobHost jobHost;
    IdleFilesHost filesHost;
    FakeUploadManager uploads;
    Wizard::WizardState state;
    Wizard::MeasurementUploads streaming;
    Wizard::JobSubmission job;
    Wizard::ResumeFlow resume;
    Wizard::MeasurementBundles bundles { bundleHost, nullptr };
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::JobMonitor> monitor;
    std::unique_ptr<Wizard::SessionFiles> files;
    std::unique_ptr<Wizard::SessionUpload> upload;
};

// The dash is written as its three UTF-8 bytes and decoded explicitly, because a juce::String made
// straight from a char literal expects plain ASCII.
const juce::String sessionExpired = juce::String::fromUTF8 ("Session expired \xe2\x80\x94 please log in again");

// The host's position count stays 0 in all three cases, so the table also fixes a precedence: a
// missing service and a missing sign-in are each reported ahead of the missing recordings.
TEST_F (SessionUploadTest, TheStartRefusesWithoutAServiceASignInOrARecordingAndTouchesNothingElse)
{
    struct Case
    {
        const char* name;
        bool uploadManager, signedIn;
        std::vector<juce::String> calls; // the host's calls and page events, in order
    };
    // The signed-out case has three steps in a fixed order: the host notes the need, the page
    // hears of it with authStarting already true, and only then is the device sign-in requested.
    const Case cases[] = {
        { "no upload service", false, true, { R"(onJobUpdate {"status": "error", "error": "Upload service not available"})" } },
        { "signed out", true, false,
          { "noteSignInRequired",
            R"(onJobUpdate {"status": "error", "error": ")" + sessionExpired + R"(", "authRequired": true, "authStarting": true})",
            "requestDeviceSignIn" } },
        { "nothing recorded", true, true, { R"(onJobUpdate {"status": "error", "error": "No recordings to upload"})" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Lets go of the previous case's objects before new ones are made, because the next case
        // may need a different upload manager. In the first round there is nothing to release.
        TearDown();
        host.calls.clear();
        make (c.uploadManager);
        if (c.signedIn)
            signIn();
        else
            runOnMessageThread ([this] { auth->signOut(); }); // an earlier case's sign-in is stored
        // These values differ from the arguments passed below, so a start that wrote any of them
        // before refusing would show.
        state.measurementName = "before";
        job.setCalibrationName ("cal before");
        job.setSubmitAfterUploads (true);

        start ({ "Living room", "cal", true, 3.0, "Mic" });

        // The whole list is compared, so one extra event or host call fails the case as surely as
        // a missing one.
        EXPECT_EQ (host.calls, c.calls);
        // A refused start names nothing and leaves the submission's options as they were.
        EXPECT_EQ (state.measurementName, "before");
        EXPECT_EQ (job.calibrationName(), "cal before");
        EXPECT_TRUE (job.submitsAfterUploads());
        // The start was given true as its third argument. An accepted start with the same flag
        // sets this option, so false here means the refusal came before the options were taken
        // over.
        EXPECT_FALSE (job.options().deferCalibration);
    }
}

TEST_F (SessionUploadTest, TheStartKeepsThePagesMicrophoneFactsRoundedAndCleanedEvenWhenRefused)
{
    // Without an upload manager every start in this test is refused, so whatever is found in the
    // device selection afterwards was stored despite the refusal.
    make (false);
    struct Case
    {
        const char* name;
        // A var, because the page may send something that is no number. Numbers are rounded to one
        // decimal and limited to 99.9 either way: 3.14 becomes 3.1, -2.25 becomes -2.3 and 250
        // becomes 99.9. The text "12" is not parsed and counts as no gain.
        juce::var gain;
        // The name is trimmed at both ends and a line break inside it becomes a space, so
        // "two\nlines" is kept as "two lines".
        juce::String micName;
        double keptGain; // NaN: none, and the metadata carries no gain
        const char* keptName;
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        { "one decimal", 3.14, "UMIK-1", 3.1, "UMIK-1" },
        { "a half goes away from zero", -2.25, "", -2.3, "" },
        { "clamped high", 250, "  padded  ", 99.9, "padded" },
        { "clamped low", -1000.0, "two\nlines", -99.9, "two lines" },
        { "text is no gain", "12", "Mic", none, "Mic" },
        { "missing", juce::var(), "", none, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Put back before each start so that the cases with an empty name prove something: the
        // empty name has to replace this one, not leave it standing.
        state.deviceSelection.micName = "left over";
        start ({ "", "", false, c.gain, c.micName });
        const auto kept = state.deviceSelection.micGainDb;
        // NaN equals nothing, itself included, so the cases without a gain need a test of their
        // own. They run after a case that stored -99.9, which shows that an unusable gain clears
        // the earlier one.
        if (std::isnan (c.keptGain))
            EXPECT_TRUE (std::isnan (kept));
        else
            EXPECT_DOUBLE_EQ (kept, c.keptGain);
        EXPECT_EQ (state.deviceSelection.micName, juce::String (c.keptName));

        // Follows the kept facts into the metadata. A missing gain must leave its field out
        // altogether, since JSON has no way to write NaN.
        const auto device = metadata()["device_info"];
        EXPECT_EQ (device.hasProperty ("mic_gain_db"), ! std::isnan (c.keptGain));
        EXPECT_EQ (device["mic_name"].toString(), juce::String (c.keptName));
    }
}

TEST_F (SessionUploadTest, AStartWhileTheMeasurementIsBeingCreatedNamesItAndLeavesTheSubmitToTheUploads)
{
    make (true);
    signIn();
    // One position is enough to get past the "No recordings to upload" refusal. The array can stay
    // empty.
    host.positionCount = 1;
    // Set by hand to represent a create request that has not been answered. Nothing in this test
    // answers it, so the start has to finish its work while the request is pending.
    streaming.streaming().uploadCreateInFlight = true;
    // The unnamed start runs second, when the state still says "Kitchen". Getting "Untitled" shows
    // that an empty name is replaced by the default and does not fall back on the previous name.
    const struct
    {
        const char* name;
        const char* expected;
    } names[] = { { "Kitchen", "Kitchen" }, { "", "Untitled" } };
    for (const auto& n : names)
    {
        SCOPED_TRACE (n.name);
        host.calls.clear();
        // The first round leaves this true, so it is lowered again for the second round to prove
        // that its own start raises it.
        job.setSubmitAfterUploads (false);
        start ({ n.name, "Cal A", true });
        // The names go to the autosave at once, before any upload ends.
        EXPECT_EQ (host.calls, (std::vector<juce::String> { "syncMetadataAutosaver", "onUploadProgress 0" }));
        EXPECT_EQ (state.measurementName, n.expected);
        EXPECT_EQ (job.calibrationName(), "Cal A");
        EXPECT_TRUE (job.options().deferCalibration);
        EXPECT_TRUE (job.submitsAfterUploads()) << "the create's answer submits";
        // Still pending after the start: the start neither cleared the flag nor took the create as
        // finished.
        EXPECT_TRUE (streaming.streaming().uploadCreateInFlight);
    }
}

TEST_F (SessionUploadTest, APositionIsQueuedOnlyOnceItsMeasurementExistsNeverWhenImportedAndNeverPastTheGrid)
{
    make (true);
    struct Case
    {
        const char* name;
        bool measurement, imported;
        // Here -1 means that no place has been taken yet. The case that uses uploadGridPositions
        // itself is already refused, so the last usable ordinal is one below it.
        int ordinal;
        bool withFile;
        bool queued; // it went on to the autosave's sync
    };
    const Case cases[] = {
        { "no measurement yet: the create's answer queues it", false, false, -1, true, false },
        { "imported: its files are the service's already", true, true, -1, true, false },
        { "its ordinal is past the grid", true, false, Wizard::uploadGridPositions, true, false },
        { "no files: nothing to name, still synced", true, false, -1, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.calls.clear();
        // Tells the fake manager whether a measurement exists, which is what separates the first
        // case from the others.
        uploads.activeMeasurement = c.measurement;
        Wizard::RecordedPosition position;
        position.stableId = 4;
        position.imported = c.imported;
        position.uploadOrdinal = c.ordinal;
        // A name given beforehand, so that a call which renamed the position or added a second
        // name would be noticed below.
        position.uploadNames.add ("kept.wav");
        // Only the path is added and no file is created. The cases with a file are the ones that
        // must stop before the sync.
        if (c.withFile)
            position.files.add (home.home().getChildFile ("rec0001.wav").getFullPathName());

        runOnMessageThread ([&] { upload->queuePositionForStreamingUpload (position); });

        // The autosave's sync is the visible sign that the call went through to its end. An empty
        // list means it stopped early.
        EXPECT_EQ (host.calls, c.queued ? std::vector<juce::String> { "syncMetadataAutosaver" } : std::vector<juce::String> {});
        EXPECT_EQ (position.uploadOrdinal, c.ordinal) << "no ordinal is taken";
        EXPECT_EQ (position.uploadNames, juce::StringArray ("kept.wav"));
        // The mark of used grid places stays at 0, so neither the refused positions nor the one
        // without files used up a place.
        EXPECT_EQ (streaming.streaming().uploadGridHighWater, 0);
    }
}

TEST_F (SessionUploadTest, TheMetadataTakesTheWizardStatesTheSubmissionsAndThePositionsFactsOverTheInputs)
{
    make (false);
    auto& table = state.speakerTable;
    // Deliberately smaller than the three rows below: the channel count is expected to be 3, so
    // the row of the subwoofer is not lost to a stale count.
    table.speakerCount = 2;
    table.enabled = { true, true, true };
    table.isSub = { false, false, true };
    table.isHeight = { false, false, false };
    table.names = { "L", "R", "Sub" };
    state.measurementName = "Den";
    job.setCalibrationName ("Night");
    upload->inputs().micName = "not the page's"; // the selection's name goes over it
    state.deviceSelection.micName = "Page mic";
    upload->inputs().recordedPositionCount = 9; // so does the host's count
    host.positionCount = 2;
    // The display index and the stable id differ, so the check for 7 below would catch one being
    // passed off as the other.
    Wizard::RecordedPosition recorded;
    recorded.displayIndex = 2;
    recorded.stableId = 7;
    // The name already given to this position has to turn up among the source's queued server
    // names, unchanged.
    recorded.uploadNames.add ("PPP01_L.wav");
    host.positions.add (recorded);
    // The nearfield captures' records go with them, in the order the rows made them.
    for (const auto* clock : { R"({"clock_map": [{"epoch_key": "k#1"}]})", R"({"clock_map": [{"epoch_key": "k#2"}]})" })
    {
        Wizard::GeoCapture capture;
        capture.multiTakeInfo = juce::JSON::parse (clock);
        files->state().geoCaptures.add (capture);
    }

    // These are the gathered facts before they are turned into JSON; the finished metadata is
    // looked at separately further down.
    Wizard::MetadataSources sources;
    runOnMessageThread ([&] { sources = upload->metadataSources(); });
    EXPECT_EQ (sources.speakers.channelCount, 3) << "the table's rows when the count is smaller";
    EXPECT_EQ (sources.measurementName, "Den");
    EXPECT_EQ (sources.calibrationName, "Night");
    EXPECT_EQ (sources.micName, "Page mic");
    EXPECT_EQ (sources.recordedPositionCount, 2);
    // An assertion and not an expectation, because the next lines index into the vector and would
    // read past its end if it were empty.
    ASSERT_EQ (sources.positions.size(), 1u);
    EXPECT_EQ (sources.positions[0].stableId, 7);
    EXPECT_EQ (sources.positions[0].queuedServerNames, juce::StringArray ("PPP01_L.wav"));
    EXPECT_FLOAT_EQ (sources.sweepOutputGain, 0.5f) << "the host's facts are laid on last";
    // Looking at the second record checks the order too: if the captures were reversed, "k#1"
    // would be found there.
    ASSERT_EQ (sources.geoCaptureRecords.size(), 2);
    EXPECT_EQ (sources.geoCaptureRecords[1]["clock_map"][0]["epoch_key"].toString(), "k#2");

    const auto meta = metadata();
    EXPECT_EQ (meta["measurement_name"].toString(), "Den");
    EXPECT_EQ (meta["calibration_name"].toString(), "Night");
    // Clears the name set above, so the field that was present a moment ago has to disappear from
    // the next metadata.
    job.setCalibrationName ({});
    EXPECT_FALSE (metadata().hasProperty ("calibration_name")) << "no calibration name, no field";
}
} // namespace
} // namespace RezovErizo::Testing
