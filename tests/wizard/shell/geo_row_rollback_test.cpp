// A sweep's abort and the rollback of the geometry row it interrupted: the page's notices in
// their order, and the row put back as it was before it was measured again.

#include "faked_session_controller.h"

#include "support/wait_until.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/start_offset_state.h"

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// The tests write the controller's state through the probe, abort the sweep or end the row, and
// then read the traces left behind: scripts sent to the page, the session's lists, the log and the
// files on disk. Where the state and the call share one onController block, no other message can
// run between them. Recorded events pile up during a test, so the loops over page notices take the
// last event or compare with a count from before. Snapshot and session lists work as a pair:
// rollback removes the row's entries from the lists and puts the snapshot's back.
class GeoRowRollbackTest : public FakedSessionController
{
protected:
    /** The page events sent so far, by name, in order. */
    juce::StringArray eventNames() const
    {
        juce::StringArray names;
        // Only scripts that open with the bridge guard count as events. The guard mentions the
        // bridge twice, but only the second mention is followed by a dot, so
        // "if(window.nativeBridge&&window.nativeBridge.onSweepAborted)" is cut down to
        // "onSweepAborted".
        for (const auto& script : scripts())
            if (script.startsWith ("if(window.nativeBridge&&window.nativeBridge."))
                names.add (script.fromFirstOccurrenceOf ("window.nativeBridge.", false, false).upToFirstOccurrenceOf (")", false, false));
        return names;
    }

    // Writes the JSON on one line, so the expected strings must match in property order and
    // spacing too.
    static juce::String payloadText (const juce::var& v) { return juce::JSON::toString (v, true); }

    // Row and output channel get the same number. The length serves as a tag that tells two
    // captures of one row apart, such as 111 and 999 below.
    static Wizard::GeoCapture captureOf (int row, int lengthSamples)
    {
        Wizard::GeoCapture capture;
        capture.row = row;
        capture.outputChannel = row;
        capture.lengthSamples = lengthSamples;
        return capture;
    }
};

TEST_F (GeoRowRollbackTest, AnAbortedStartOffsetCaptureReportsAfterTheAbortNotice)
{
    struct Case
    {
        const char* name;
        // Handed to abortSweep as it is; null is the abort without a reason.
        const char* reason;
        const char* aborted; // the notice's payload, null for none
        const char* result;
    };
    // The abort's reason and the result's reason are different words: no reason gives "aborted",
    // while "deviceRestart" gives "deviceState". The text stays empty in both.
    const Case cases[] = {
        { "the page's stop", nullptr, nullptr, R"({"ok": false, "reason": "aborted", "text": ""})" },
        { "a device restart", "deviceRestart", R"({"reason": "deviceRestart"})", R"({"ok": false, "reason": "deviceState", "text": ""})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Nothing is cleared between the cases, so the second one would otherwise also see the
        // names sent by the first.
        const auto namesBefore = eventNames().size();
        const auto abortedBefore = events ("onSweepAborted").size();
        onController ([&] (WebWizardController& controller) {
            // Both flags are needed for the two notices: a row in progress whose start-offset
            // capture is still running.
            Probe::geoCapture (controller).geoRowInProgress = true;
            Probe::startOffset (controller).running = true;
            Probe::geoRow (controller).parkedChannel = 0;
            Probe::abortSweep (controller, c.reason);
        });
        auto names = eventNames();
        names.removeRange (0, namesBefore);
        // The session rate notice is left out because its place among the others is not what is
        // compared here.
        names.removeString ("onSessionRateState");
        EXPECT_EQ (names.joinIntoString (","), "onSweepAborted,onStartOffsetResult");
        const auto aborted = events ("onSweepAborted");
        ASSERT_EQ (aborted.size(), abortedBefore + 1);
        // Without a reason the notice still goes out, but with a void payload rather than an empty
        // object.
        EXPECT_EQ (aborted.back().isVoid(), c.aborted == nullptr);
        if (c.aborted != nullptr)
            EXPECT_EQ (payloadText (aborted.back()), c.aborted);
        EXPECT_EQ (payloadText (events ("onStartOffsetResult").back()), c.result);
        // The abort must also leave the controller ready for another row: both running flags are
        // down, and the outcome kind is 11 whichever reason was given.
        onController ([&] (WebWizardController& controller) {
            EXPECT_FALSE (Probe::geoCapture (controller).geoRowInProgress);
            EXPECT_FALSE (Probe::startOffset (controller).running);
            EXPECT_EQ (Probe::startOffset (controller).outcomeKind, 11);
        });
    }
}

TEST_F (GeoRowRollbackTest, WhileAJobRunsTheNoticesWaitForIt)
{
    // A job that runs until it is cancelled: the abort's deferred trims cancel it, and its
    // message back is the idle point that releases the held notices.
    onController ([&] (WebWizardController& controller) {
        // The job ends only through its token, so if the abort did not cancel it the wait further
        // down would time out. The one millisecond sleep keeps the loop from spinning.
        Probe::runDspJob (controller, [] (const Wizard::DspCancelToken& token) {
            while (! token.cancelled())
                juce::Thread::sleep (1);
        }, {}, false);
        Probe::geoCapture (controller).geoRowInProgress = true;
        Probe::startOffset (controller).running = true;
        Probe::abortSweep (controller, nullptr);

        // These checks run in the same block as the abort. The message thread is still occupied
        // here, so the job's message back cannot have been handled yet, however fast the job
        // stopped.
        EXPECT_EQ (events ("onSweepProcessing").size(), 1u);
        EXPECT_EQ (payloadText (events ("onSweepProcessing")[0]), "true");
        EXPECT_TRUE (events ("onSweepAborted").empty());
        EXPECT_TRUE (events ("onStartOffsetResult").empty());
        // One queued entry covers the pair: the abort notice and the result that has to follow it.
        EXPECT_EQ (Probe::dspJobs (controller).queuedNoticeCount(), 1);
    });

    // The wait sits outside onController, because the job's message needs the message thread free
    // to be delivered. The result comes last, so once it is there the abort notice must be there
    // as well.
    ASSERT_TRUE (waitUntil ([&] { return events ("onStartOffsetResult").size() == 1; }));
    EXPECT_EQ (events ("onSweepAborted").size(), 1u);
    EXPECT_TRUE (events ("onSweepAborted")[0].isVoid());
    EXPECT_EQ (events ("onStartOffsetResult")[0]["reason"], juce::var ("aborted"));
    auto names = eventNames();
    names.removeString ("onSessionRateState");
    names.removeString ("onSweepProcessing");
    EXPECT_EQ (names.joinIntoString (","), "onSweepAborted,onStartOffsetResult") << "the result follows the notice it waited for";
}

TEST_F (GeoRowRollbackTest, NoSoundNamesTheParkedSpeaker)
{
    struct Case
    {
        int channel;
        const char* text;
    };
    // Channel 2 has the name "Left" in the table. Channel 4 lies past the table's last index, 3,
    // so the text falls back to the channel number plus one: "Speaker 5".
    const Case cases[] = {
        { 2, "No sound was detected from Left. Please check to make sure that it's connected and turned on." },
        { 4, "No sound was detected from Speaker 5. Please check to make sure that it's connected and turned on." },
    };
    onController ([&] (WebWizardController&) { state.speakerTable.names = { "", "", "Left", "" }; });
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.channel);
        onController ([&] (WebWizardController& controller) {
            Probe::geoCapture (controller).geoRowInProgress = true;
            Probe::startOffset (controller).running = true;
            Probe::geoRow (controller).parkedChannel = c.channel;
            // The outcome is set before the rollback and the notice, since the result's reason and
            // text are taken from it: kind 9 comes out as "noSound".
            Probe::startOffset (controller).outcomeKind = 9;
            Probe::rollBackGeoRow (controller);
            Probe::pushSweepAborted (controller, {});
        });
        const auto result = events ("onStartOffsetResult").back();
        EXPECT_EQ (result["reason"], juce::var ("noSound"));
        EXPECT_EQ (result["text"], juce::var (c.text));
    }
}

TEST_F (GeoRowRollbackTest, AnAbortedReMeasurePutsTheRowBackAsItWas)
{
    const auto own = juce::JSON::parse ("[0.1, 0.5, 0.2]");
    const auto other = juce::JSON::parse ("[0.3]");
    onController ([&] (WebWizardController& controller) {
        auto& files = Probe::sessionFiles (controller);
        // Row 1 starts as not measured with a standoff of 0.0, so the true and 350.0 checked at
        // the end can only come from the snapshot.
        files.geoSpeakerRows.add ({ 1, "Right", "front", false, 0.0, false });
        files.geoCaptures.add (captureOf (1, 111)); // the previous capture of row 1
        files.geoCaptures.add (captureOf (0, 100));
        files.geoCaptures.add (captureOf (1, 999)); // the interrupted one
        // This name is also in the snapshot, so its value must be replaced, while "geo/000000.wav"
        // belongs to row 0 and must survive.
        files.envelopePreviews.set ("geo/001001.wav", juce::var ("interrupted"));
        files.envelopePreviews.set ("geo/000000.wav", other);
        files.geoArrivals.add (juce::JSON::parse (R"({"parkedChannel": 1, "take": "interrupted"})"));
        files.geoArrivals.add (juce::JSON::parse (R"({"parkedChannel": 0})"));

        auto& s = Probe::sweepAbort (controller);
        Probe::geoCapture (controller).geoRowInProgress = true;
        Probe::geoCapture (controller).geoParkedChannel = 1;
        // The interrupted take has the same path as the snapshot's first file but is not queued.
        // The queued flag therefore shows which of the two entries is in the list afterwards.
        files.geoCaptureFiles.add ({ "/x/geo/001001.wav", "geo/001001.wav", 1, 1, false, false });
        auto& snapshot = s.geoRowSnapshot;
        // The valid flag is what marks the snapshot as holding a previous capture to restore.
        snapshot.valid = true;
        snapshot.parkedChannel = 1;
        snapshot.measured = true;
        snapshot.standoffMm = 350.0;
        snapshot.captures.add (captureOf (1, 111));
        snapshot.files.add ({ "/x/geo/001001.wav", "geo/001001.wav", 1, 1, true, false });
        snapshot.files.add ({ "/x/geo/001002.wav", "geo/001002.wav", 2, 1, false, false });
        // Names and values are parallel lists: the value at an index belongs to the name at the
        // same index, so both must keep the same length and order.
        snapshot.envelopeNames = { "geo/001001.wav", "geo/001002.wav" };
        snapshot.envelopeValues = { own, other };
        snapshot.arrivals.add (juce::JSON::parse (R"({"parkedChannel": 1, "take": "previous"})"));
        Probe::rollBackGeoRow (controller);

        // The list starts as 111, 100, 999. Rollback drops both entries of row 1, which leaves
        // 100, and then appends the snapshot's 111.
        std::vector<int> lengths;
        for (const auto& capture : files.geoCaptures)
            lengths.push_back (capture.lengthSamples);
        EXPECT_EQ (lengths, (std::vector<int> { 100, 111 })) << "the previous capture, moved last";
        ASSERT_EQ (files.geoCaptureFiles.size(), 2);
        EXPECT_TRUE (files.geoCaptureFiles[0].queued);
        EXPECT_FALSE (files.geoCaptureFiles[1].queued);
        EXPECT_EQ (payloadText (files.envelopePreviews["geo/001001.wav"]), payloadText (own));
        EXPECT_TRUE (files.envelopePreviews.contains ("geo/001002.wav"));
        EXPECT_TRUE (files.envelopePreviews.contains ("geo/000000.wav")) << "other rows' previews stay";
        // Row 0's arrival stays first, and the interrupted one of channel 1 gives way to the
        // snapshot's, added at the end.
        ASSERT_EQ (files.geoArrivals.size(), 2);
        EXPECT_EQ (files.geoArrivals[1]["take"], juce::var ("previous"));
        EXPECT_TRUE (files.geoSpeakerRows[0].measured);
        EXPECT_EQ (files.geoSpeakerRows[0].standoffMm, 350.0);
        // A snapshot is used up by the rollback, and the parked channel goes back to -1, which
        // stands for none because 0 is a real channel.
        EXPECT_FALSE (s.geoRowSnapshot.valid);
        EXPECT_EQ (Probe::geoCapture (controller).geoParkedChannel, -1);
        EXPECT_FALSE (Probe::geoCapture (controller).geoRowInProgress);
    });
    const auto restored = events ("onGeoRowRestored");
    ASSERT_EQ (restored.size(), 1u);
    // The top-level envelope is that of the first file, while playEnvelopes lists both files in
    // the snapshot's order.
    EXPECT_EQ (payloadText (restored[0]),
               R"({"parkedChannel": 1, "standoffMm": 350.0, "envelope": [0.1, 0.5, 0.2], "playEnvelopes": [{"name": "geo/001001.wav", "env": [0.1, 0.5, 0.2]}, {"name": "geo/001002.wav", "env": [0.3]}]})");
    EXPECT_TRUE (logLines().contains (juce::String::fromUTF8 ("WebWizard: GEO row aborted \xe2\x80\x94 restored the previous capture of parked=1 (1 manifest row(s), 2 upload(s), measured=1)")));
}

TEST_F (GeoRowRollbackTest, AFirstMeasurementLeavesOnlyWhatIsQueuedAndNoFileOutsideTheSession)
{
    juce::File geo;
    // The test works in the controller's real "geo" folder, because rollback decides by location
    // what it may delete.
    onController ([&] (WebWizardController& controller) { geo = Probe::sessionSubfolder (controller, "geo"); });
    ASSERT_TRUE (geo.isDirectory());
    const auto written = geo.getChildFile ("002002.wav");
    const auto queued = geo.getChildFile ("002003.wav");
    const auto outside = home.home().getChildFile ("elsewhere.wav");
    const auto target = home.home().getChildFile ("target");
    ASSERT_TRUE (target.createDirectory());
    const auto linkedFile = target.getChildFile ("002004.wav");
    // The path through this link reads as if it lay under "geo", but the file itself is in another
    // folder. A comparison of path text alone would take it for a session file.
    const auto link = geo.getChildFile ("linked");
    for (const auto& f : { written, queued, outside, linkedFile })
        ASSERT_TRUE (f.replaceWithText ("RIFF"));
    ASSERT_TRUE (target.createSymbolicLink (link, true));

    onController ([&] (WebWizardController& controller) {
        auto& files = Probe::sessionFiles (controller);
        files.geoCaptures.add (captureOf (2, 222));
        files.geoCaptures.add (captureOf (0, 100));
        auto& s = Probe::sweepAbort (controller);
        Probe::geoCapture (controller).geoRowInProgress = true;
        Probe::geoCapture (controller).geoParkedChannel = 2;
        // The snapshot is not marked valid here, so there is nothing to restore and the row's
        // traces are just removed.
        s.geoRowSnapshot.parkedChannel = 2; // no previous capture
        // All four files are listed as new, and only the first may go: the second is queued for
        // upload, the third lies outside the session and the fourth is reached through the link.
        s.geoRowNewFiles = { written.getFullPathName(), queued.getFullPathName(), outside.getFullPathName(),
                             link.getChildFile ("002004.wav").getFullPathName() };
        files.geoCaptureFiles.add ({ written.getFullPathName(), {}, -1, 2, false, false });
        files.geoCaptureFiles.add ({ queued.getFullPathName(), {}, -1, 2, true, false });
        Probe::rollBackGeoRow (controller);

        // A failed ASSERT in here leaves only this lambda, so it protects the index below it while
        // the checks on the disk still run.
        ASSERT_EQ (files.geoCaptures.size(), 1);
        EXPECT_EQ (files.geoCaptures[0].row, 0);
        ASSERT_EQ (files.geoCaptureFiles.size(), 1);
        EXPECT_EQ (files.geoCaptureFiles[0].path, queued.getFullPathName());
        // The list is emptied even though three of its files were kept.
        EXPECT_TRUE (s.geoRowNewFiles.isEmpty());
    });
    EXPECT_FALSE (written.exists());
    EXPECT_TRUE (queued.exists()) << "a queued upload keeps its file";
    EXPECT_TRUE (outside.exists()) << "nothing outside the session folder is deleted";
    EXPECT_TRUE (linkedFile.exists()) << "nor anything reached through a link";
    EXPECT_TRUE (events ("onGeoRowRestored").empty());
}
TEST_F (GeoRowRollbackTest, TheHeldRecordsOfOtherCapturesAreArchivedWhenTheRowOrTheResumeEnds)
{
    struct Case
    {
        const char* name;
        std::function<void()> end;
        int stamped; // the disposition a record without one gets
    };
    // The stamp depends on what ended the wait: 0 for the rollback, 7 for the cancelled resume.
    const Case cases[] = {
        { "a rolled-back row", [this] { onController ([] (WebWizardController& c) { Probe::rollBackGeoRow (c); }); }, 0 },
        { "a cancelled resume", [this] { call ("cancelResumeOrFork"); }, 7 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A disposition of -1 means that none has been set yet.
        const auto record = [] (const char* kind, int sequence, int disposition) {
            Wizard::DiagRecord r;
            r.kind = kind;
            r.sequence = sequence;
            r.disposition = disposition;
            return r;
        };
        onController ([&] (WebWizardController& controller) {
            // The archiver's list is cleared and the pending records are replaced as a whole,
            // since the geometry records kept by the first case would otherwise be carried into
            // the second.
            parts.archiver->rewritten.clear();
            Probe::diagnostics (controller).pendingRecords = { record ("listening", 1, -1), record ("geo", 2, -1), record ("listening", 3, 6),
                                                               record ("geo", 4, 3) };
        });
        c.end();
        onController ([&] (WebWizardController& controller) {
            const auto& archived = parts.archiver->rewritten;
            ASSERT_EQ (archived.size(), 2u);
            EXPECT_EQ (archived[0].sequence, 1);
            EXPECT_EQ (archived[0].disposition, c.stamped);
            EXPECT_EQ (archived[1].sequence, 3);
            EXPECT_EQ (archived[1].disposition, 6) << "a disposition already set stays";
            const auto& kept = Probe::diagnostics (controller).pendingRecords;
            ASSERT_EQ (kept.size(), 2u) << "the geometry records wait for their row";
            EXPECT_EQ (kept[0].sequence, 2);
            EXPECT_EQ (kept[0].disposition, -1);
            // This record already had disposition 3 and is kept all the same: its kind decides
            // whether it waits, not its disposition.
            EXPECT_EQ (kept[1].sequence, 4);
        });
    }
}
} // namespace
