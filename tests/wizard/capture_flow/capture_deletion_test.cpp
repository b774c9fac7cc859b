// Capture deletion, playback and the cue beep on a headless controller with the recording
// fakes: clear-all with and without a server measurement, one listening position, one
// nearfield row, the argument checks, and the beep the tone generator then renders.

#include "capture_flow_fixture.h"

#include "support/wait_until.h"
#include "wizard/audio/capture/test_tone_generator.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/capture_flow/capture_deletion.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/capture_flow/sensitivity_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

namespace RezovErizo::Testing
{
namespace
{
// Runs the page's delete, clear, playback and beep functions on a headless controller and checks
// what each leaves behind in the session state, on disk, in the page events, in the log and in the
// requests to the recording upload fake. The helpers seed the state directly through Probe, inside
// onController, so a test needs no real capture. A test then goes through call, or through native
// when several steps must share one turn of the message loop. Beep tests must open the fake
// outputs first, and they judge the result by rendering the tone generator into a block or by
// counting device calls.
class CaptureDeletionTest : public CaptureFlowTest
{
protected:
    // Gives the upload fake an active session with this id. Tests that leave it out take the path
    // with no server measurement, where a clear-all has no answer to wait for.
    void liveMeasurement (const juce::String& id = "m-1")
    {
        Wizard::UploadManager::SessionState session;
        session.active = true;
        session.measurementId = id;
        uploads.setSession (session);
    }

    /** Three recorded positions numbered 1..3 with stable ids 10..12, one saved file each,
        and their arrivals rows; the files, by position. */
    juce::Array<juce::File> threePositions()
    {
        // Filled by reference inside the lambda and returned straight after it. The files lie in
        // the system's temp folder, so a test whose calls leave some of them in place deletes them
        // itself at its end.
        juce::Array<juce::File> files;
        onController ([&] (WebWizardController& c) {
            auto& positions = Probe::captureState (c).recordedPositions;
            // Only the positions list starts afresh here. Arrivals rows are appended below, so a
            // second call without a clear-all in between leaves the earlier rows in place as well.
            positions.clear();
            for (int i = 1; i <= 3; ++i)
            {
                Wizard::RecordedPosition p;
                p.displayIndex = i;
                // Kept apart from the display index on purpose: position 2 has stable id 11, so a
                // test can tell which of the two a request or a renumbering used.
                p.stableId = 9 + i;
                // The upload name counts from zero: position 2 becomes 001000.wav, the name its
                // server removal must carry.
                p.uploadNames.add (juce::String::formatted ("%03d000.wav", i - 1));
                const auto file = juce::File::createTempFile (".wav");
                file.replaceWithText ("RIFF");
                p.files.add (file.getFullPathName());
                files.add (file);
                positions.add (p);
                // The var made from this pointer takes shared ownership of the object, so nothing
                // here deletes it.
                auto* row = new juce::DynamicObject();
                row->setProperty ("index", i);
                Probe::sessionFiles (c).positionArrivals.add (juce::var (row));
            }
            // The count is a field of its own next to the list, so it has to be set to match the
            // three entries. The deletion tests check both.
            Probe::captureState (c).recordedPositionCount = 3;
        });
        return files;
    }

    /** A nearfield row's capture files in the session folder, row parked at channel row. */
    juce::Array<juce::File> geoRow (int row, int channels)
    {
        // One file entry and one capture record are made per channel, but a single arrivals row
        // for the whole nearfield row. Row 2 with two channels gives 002000.wav and 002001.wav,
        // two records and one arrival. Entries are appended, so rows from several calls stand side
        // by side.
        juce::Array<juce::File> made;
        const auto folder = home.home().getChildFile ("Geo");
        folder.createDirectory();
        onController ([&] (WebWizardController& c) {
            for (int ch = 0; ch < channels; ++ch)
            {
                const auto file = folder.getChildFile (juce::String::formatted ("%03d%03d.wav", row, ch));
                file.replaceWithText ("wav");
                made.add (file);
                Wizard::GeoCaptureFile entry;
                entry.path = file.getFullPathName();
                entry.row = row;
                entry.queued = true;
                Probe::sessionFiles (c).geoCaptureFiles.add (entry);
                Wizard::GeoCapture record;
                record.row = row;
                record.outputChannel = ch;
                Probe::sessionFiles (c).geoCaptures.add (record);
            }
            auto* arrival = new juce::DynamicObject();
            arrival->setProperty ("parkedChannel", row);
            Probe::sessionFiles (c).geoArrivals.add (juce::var (arrival));
        });
        return made;
    }

    // Counts entries that equal the name exactly. The log is never reset here, so tests take a
    // count first and compare the difference.
    int callsOf (const std::string& name) const
    {
        const auto calls = parts.log.all();
        return (int) std::count (calls.begin(), calls.end(), name);
    }

    /** Renders the tone generator into a silent block of outputs x samples. */
    juce::AudioBuffer<float> render (int outputs, int samples)
    {
        // A new AudioBuffer holds undefined samples. Without the clear, leftovers could pass for
        // sound on channels the generator does not write.
        juce::AudioBuffer<float> block (outputs, samples);
        block.clear();
        onController ([&] (WebWizardController& c) { Probe::testTone (c)->getNextAudioBlock (juce::AudioSourceChannelInfo (block)); });
        return block;
    }

    /** Beeps on each channel and renders in the same turn of the message loop, so that no
        beep's stop can run in between. */
    juce::AudioBuffer<float> beepAndRender (std::vector<int> channels, int outputs, int samples)
    {
        // The stop of a beep is a later message. Going through native inside one onController call
        // keeps the message thread busy until the block is rendered, so the beep is still armed
        // when its samples are asked for.
        juce::AudioBuffer<float> block (outputs, samples);
        block.clear();
        onController ([&] (WebWizardController& c) {
            for (const int channel : channels)
                native ("playMeasurementCueBeep") ({ channel }, [] (juce::var) {});
            Probe::testTone (c)->getNextAudioBlock (juce::AudioSourceChannelInfo (block));
        });
        return block;
    }

    // The mask has one bit per active output: a count of 2 gives (1 << 2) - 1 = 3, bits 0 and 1.
    // The count must stay below 64, since a shift by the full width of the type is undefined.
    void openOutputs (int count, double rateHz)
    {
        devices.currentDevice = true;
        devices.sampleRate = rateHz;
        Wizard::WizardAudioDeviceManager::OpenDeviceFacts facts;
        facts.activeOutputChannels = (std::uint64_t (1) << count) - 1;
        devices.facts = facts;
    }
};

// There is no server measurement here, so the grid must be back at 0 as soon as the call returns,
// with no removeAll among the requests. Local files, lists and arrivals go for positions and
// nearfield rows alike.
TEST_F (CaptureDeletionTest, ClearAllWithoutAMeasurementRestartsTheGridAtOnce)
{
    const auto positionFiles = threePositions();
    const auto files = geoRow (1, 2);
    // Any value other than 0 will do: it makes the restart visible, because a fresh state could
    // hold 0 already.
    onController ([] (WebWizardController& c) { Probe::streamingUpload (c).uploadGridHighWater = 5; });

    call ("clearAllMeasurements");

    for (const auto& file : positionFiles)
        EXPECT_FALSE (file.existsAsFile()) << file.getFullPathName();
    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 0);
        EXPECT_TRUE (Probe::capture (c).recordedPositions.isEmpty());
        EXPECT_EQ (Probe::capture (c).recordedPositionCount, 0);
        EXPECT_TRUE (Probe::sessionFiles (c).geoCaptureFiles.isEmpty());
        EXPECT_TRUE (Probe::sessionFiles (c).geoCaptures.isEmpty());
        EXPECT_TRUE (Probe::sessionFiles (c).geoArrivals.isEmpty());
        EXPECT_TRUE (Probe::sessionFiles (c).positionArrivals.isEmpty());
    });
    for (const auto& file : files)
        EXPECT_FALSE (file.existsAsFile());
    EXPECT_FALSE (uploads.serverRequests().joinIntoString ("\n").contains ("removeAll"));
    EXPECT_EQ (events ("onAllMeasurementsCleared").size(), 1u);
    // The number in the line counts positions only; the nearfield row seeded above does not add to
    // the 3.
    EXPECT_EQ (linesStartingWith ("WebWizard: cleared all 3 position(s) and every nearfield capture"), 1);
}

// The grid may restart only when the server has confirmed the removal and nothing has moved the
// grid since the request. Otherwise new uploads could reuse slots that the server still holds or
// that a newer capture has taken.
TEST_F (CaptureDeletionTest, ClearAllWithALiveMeasurementWaitsForTheServer)
{
    struct Case
    {
        const char* name;
        bool ok;
        bool gridMovedMeanwhile;
        // Starting from 7: a plain confirmation gives 0, a grid moved to 8 before the answer stays
        // at 8, and a refusal leaves 7.
        int gridAfter;
    };
    const auto confirmed = utf8 ("WebWizard: server confirmed clear-all \xe2\x80\x94 upload grid restarts at 0");
    for (const auto& c : { Case { "confirmed", true, false, 0 }, Case { "a capture queued meanwhile", true, true, 8 },
                           Case { "refused", false, false, 7 } })
    {
        SCOPED_TRACE (c.name);
        liveMeasurement();
        threePositions();
        onController ([] (WebWizardController& controller) { Probe::streamingUpload (controller).uploadGridHighWater = 7; });
        // Requests and log lines pile up over the three cases, so both are measured against a
        // count taken before the call.
        const auto requestsBefore = uploads.serverRequests().size();
        const int confirmationsBefore = linesStartingWith (confirmed);

        call ("clearAllMeasurements");

        auto requests = uploads.serverRequests();
        requests.removeRange (0, requestsBefore);
        EXPECT_EQ (requests.indexOf ("removeAll m-1"), requests.size() - 2); // then the held diagnostics
        // The cancel names the upload by stable id: the first position has display index 1 but is
        // cancelled as pos10.
        EXPECT_TRUE (requests.contains ("cancel pos10_ch0"));
        EXPECT_TRUE (requests.contains ("cancel geo_manifest"));
        onController ([&] (WebWizardController& controller) {
            EXPECT_EQ (Probe::streamingUpload (controller).uploadGridHighWater, 7); // until the service confirms
            if (c.gridMovedMeanwhile)
                Probe::streamingUpload (controller).uploadGridHighWater = 8;
        });
        // The fake holds the removal open until this answer, which is what leaves room above to
        // look at the waiting state and to move the grid.
        runOnMessageThread ([&] { uploads.answerRemoveAll (c.ok); });
        onController ([&] (WebWizardController& controller) { EXPECT_EQ (Probe::streamingUpload (controller).uploadGridHighWater, c.gridAfter); });
        // The log line goes with the actual restart, not with the server's yes: in the second case
        // the answer is positive, yet no line is added because the grid stays at 8.
        EXPECT_EQ (linesStartingWith (confirmed), confirmationsBefore + (c.gridAfter == 0 ? 1 : 0));
    }
}

// Removing the middle one of three shows both sides of the renumbering: position 1 keeps its
// number and position 3 becomes 2, while their stable ids stay 10 and 12. Ids must not shift,
// because upload jobs are named after them.
TEST_F (CaptureDeletionTest, DeletingAPositionRenumbersTheRest)
{
    const auto files = threePositions();
    liveMeasurement();
    call ("deletePosition", { 2 });

    EXPECT_TRUE (files[0].existsAsFile());
    EXPECT_FALSE (files[1].existsAsFile()) << "the deleted position's recording goes";
    EXPECT_TRUE (files[2].existsAsFile());
    onController ([] (WebWizardController& c) {
        const auto& positions = Probe::capture (c).recordedPositions;
        ASSERT_EQ (positions.size(), 2);
        EXPECT_EQ (positions[0].displayIndex, 1);
        EXPECT_EQ (positions[0].stableId, 10);
        EXPECT_EQ (positions[1].displayIndex, 2);
        EXPECT_EQ (positions[1].stableId, 12);
        EXPECT_EQ (Probe::capture (c).recordedPositionCount, 2);
        // The arrivals rows have to be renumbered together with the positions, or row 3 would
        // point at a position that no longer exists.
        const auto& rows = Probe::sessionFiles (c).positionArrivals;
        ASSERT_EQ (rows.size(), 2);
        EXPECT_EQ ((int) rows[0]["index"], 1);
        EXPECT_EQ ((int) rows[1]["index"], 2);
    });
    const auto deleted = events ("onPositionDeleted");
    ASSERT_EQ (deleted.size(), 1u);
    // The page is told the number the position had before the renumbering.
    EXPECT_EQ ((int) deleted[0], 2);
    EXPECT_EQ (linesStartingWith ("WebWizard: deleted position 2, 2 remaining"), 1);
    // The two requests identify the same position differently: the queued upload by stable id 11,
    // the server's copy by its upload name, which is formed from the zero-based slot 1.
    EXPECT_TRUE (uploads.serverRequests().contains ("cancel pos11_ch0"));
    EXPECT_TRUE (uploads.serverRequests().contains ("removeBulk m-1 001000.wav"));
    for (const auto& file : files)
        file.deleteFile();
}

TEST_F (CaptureDeletionTest, ADeletionRemovesNoLinkNoRelativePathAndNoRowOutsideAnInt)
{
    // The recorded file names come from session records: a link among them must not take its
    // target along, and a relative name must not reach into the working folder.
    const auto files = threePositions();
    const auto precious = home.home().getChildFile ("precious.txt");
    ASSERT_TRUE (precious.replaceWithText ("keep me"));
    // The link ends in .wav and its path is absolute, so neither the extension nor the form of the
    // path sets it apart from a real recording.
    const auto link = home.home().getChildFile ("link.wav");
    ASSERT_EQ (::symlink (precious.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    // The working directory belongs to the whole process, so it is remembered here and put back
    // after the checks. It has to be the session home during the deletion, or the name
    // relative.wav would resolve to some other place and prove nothing.
    const auto workingFolder = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE (home.home().setAsCurrentWorkingDirectory());
    const auto relative = home.home().getChildFile ("relative.wav");
    ASSERT_TRUE (relative.replaceWithText ("RIFF"));
    onController ([&] (WebWizardController& c) {
        // Index 1 is position 2, the one deleted below. Its genuine temp file stays in the list
        // next to the two odd entries, so the test also shows that these do not stop the real
        // recording from being removed.
        auto& second = Probe::captureState (c).recordedPositions.getReference (1);
        second.files.add (link.getFullPathName());
        second.files.add ("relative.wav");
    });

    // These values lie outside the range of int. A plain conversion of the doubles would be
    // undefined, and 1 << 40 cut to 32 bits would turn into 0, so the range has to be checked
    // before the number is used.
    for (const auto& number : { juce::var (1.0e300), juce::var ((juce::int64) 1 << 40), juce::var (-1.0e300) })
        call ("deletePosition", { number });
    EXPECT_TRUE (files[1].existsAsFile()) << "a number no int holds named some position";

    call ("deletePosition", { 2 });
    EXPECT_FALSE (files[1].existsAsFile());
    struct stat info {};
    // lstat looks at the link itself, whereas a check that follows it would report on precious.txt
    // and miss that the link had gone.
    EXPECT_EQ (::lstat (link.getFullPathName().toRawUTF8(), &info), 0) << "the link stays";
    EXPECT_EQ (precious.loadFileAsString(), "keep me") << "and so does what it points to";
    EXPECT_TRUE (relative.existsAsFile()) << "a relative name is no recorded file";
    workingFolder.setAsCurrentWorkingDirectory();
    for (const auto& file : files)
        file.deleteFile();
}

// Once a measurement is kept for a resubmit, a deletion makes the local captures differ from what
// was uploaded, and the flag has to say so. With an empty kept id there is nothing to compare
// with, so the flag stays false.
TEST_F (CaptureDeletionTest, ADeletionMarksAMeasurementKeptForAResubmitAsChanged)
{
    const struct
    {
        const char* call;
        juce::Array<juce::var> args;
        const char* kept;
        bool changed;
    } cases[] = {
        { "deletePosition", { 1 }, "m-0", true },
        { "deletePosition", { 1 }, "", false },
        { "clearAllMeasurements", {}, "m-0", true },
        { "deleteGeoCapture", { 1 }, "m-0", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.call + juce::String (" kept=") + c.kept);
        const auto files = threePositions();
        // Every case gets both positions and a nearfield row, so whichever call the case makes
        // finds something to delete. A call that found nothing could not be expected to set the
        // flag.
        geoRow (1, 1);
        onController ([&] (WebWizardController& ctl) {
            Probe::job (ctl).keptMeasurementId = c.kept;
            // The controller lives through all the cases, so the flag set by one must be lowered
            // before the next.
            Probe::job (ctl).capturesChangedSinceUpload = false;
        });
        call (c.call, c.args);
        onController ([&] (WebWizardController& ctl) { EXPECT_EQ (Probe::job (ctl).capturesChangedSinceUpload, c.changed); });
        for (const auto& file : files)
            file.deleteFile();
    }
}

// A missing argument, a number sent as a string, and a number that names no position or row must
// each leave the session untouched and still answer the page.
TEST_F (CaptureDeletionTest, CallsWithoutTheirNumberDoNothing)
{
    const auto files = threePositions();
    // Row 0 is seeded deliberately: if a missing argument or the string "0" were read as the
    // number 0, this row would be deleted and the size check at the end would fail.
    geoRow (0, 1);
    const std::pair<const char*, juce::Array<juce::var>> calls[] = {
        { "deletePosition", {} },   { "deletePosition", { "2" } },  { "deletePosition", { 7 } },
        { "deleteGeoCapture", {} }, { "deleteGeoCapture", { "0" } }, { "deleteGeoCapture", { -1 } },
        { "playbackPosition", {} }, { "playbackPosition", { 1 } },   { "playMeasurementCueBeep", {} },
    };
    for (const auto& [name, args] : calls)
    {
        SCOPED_TRACE (name + juce::String (" ") + juce::String (args.size()));
        // Exactly one completion with a void value is expected. No answer would leave the page
        // waiting, and a second one would make the vector longer.
        EXPECT_EQ (call (name, args), std::vector<juce::var> { juce::var() });
    }
    EXPECT_TRUE (events ("onPositionDeleted").empty());
    EXPECT_TRUE (events ("onGeoCaptureDeleted").empty());
    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::capture (c).recordedPositions.size(), 3);
        EXPECT_EQ (Probe::sessionFiles (c).geoCaptureFiles.size(), 1);
        EXPECT_FALSE (Probe::testTone (c)->isBeepArmed());
    });
    for (const auto& file : files)
        file.deleteFile();
}

// The guard concerns just the row parked for the measurement in progress: row 2 is refused without
// an event, while row 3 can be deleted at the same moment.
TEST_F (CaptureDeletionTest, DeletingANearfieldRowSparesTheRowBeingMeasured)
{
    const auto measured = geoRow (2, 2);
    const auto other = geoRow (3, 2);
    onController ([] (WebWizardController& c) {
        Probe::geoCapture (c).geoRowInProgress = true;
        Probe::geoCapture (c).geoParkedChannel = 2;
    });
    call ("deleteGeoCapture", { 2 });
    EXPECT_TRUE (events ("onGeoCaptureDeleted").empty());
    for (const auto& file : measured)
        EXPECT_TRUE (file.existsAsFile());

    call ("deleteGeoCapture", { 3 });
    const auto deleted = events ("onGeoCaptureDeleted");
    ASSERT_EQ (deleted.size(), 1u);
    EXPECT_EQ ((int) deleted[0]["parkedChannel"], 3);
    for (const auto& file : other)
        EXPECT_FALSE (file.existsAsFile());
    onController ([] (WebWizardController& c) {
        // What remains is row 2 alone: two file entries and two records, one per channel, and its
        // single arrivals row.
        EXPECT_EQ (Probe::sessionFiles (c).geoCaptureFiles.size(), 2);
        EXPECT_EQ (Probe::sessionFiles (c).geoCaptures.size(), 2);
        ASSERT_EQ (Probe::sessionFiles (c).geoArrivals.size(), 1);
        EXPECT_EQ ((int) Probe::sessionFiles (c).geoArrivals[0]["parkedChannel"], 2);
        Probe::geoCapture (c).geoRowInProgress = false;
    });
    EXPECT_EQ (linesStartingWith ("WebWizard: deleted geo capture parked=3"), 1);
}

// The Left timing reference was taken at channel 1, so when that row goes, the reference, its mode
// and the cross-session offset resting on it must all be withdrawn together.
TEST_F (CaptureDeletionTest, DeletingTheLeftReferenceRowInvalidatesIt)
{
    liveMeasurement();
    onController ([this] (WebWizardController& c) {
        // The bulk removal below names four slots, 001000 to 001003, one for each of these four
        // outputs, although geoRow writes only the first file.
        state.speakerTable.enabled.assign (4, true);
        auto& timing = Probe::timingState (c);
        timing.leftFiducialEstablished = true;
        timing.leftReferenceChannel = 1;
        timing.timingReferenceMode = "nearfield_left";
        timing.crossSessionOffsetApplied = true;
        timing.crossSessionOffset = 40.0;
    });
    geoRow (1, 1);
    call ("deleteGeoCapture", { 1 });

    onController ([] (WebWizardController& c) {
        const auto& timing = Probe::timing (c);
        EXPECT_FALSE (timing.leftFiducialEstablished);
        EXPECT_TRUE (timing.timingReferenceMode.isEmpty());
        EXPECT_FALSE (timing.crossSessionOffsetApplied);
        EXPECT_EQ (timing.crossSessionOffset, 0.0);
    });
    EXPECT_EQ (linesStartingWith (utf8 ("WebWizard: deleted the geo capture the Left timing reference was measured at (parked=1) \xe2\x80\x94 invalidated")), 1);
    // The server copies of every slot of the row go, the ones this session never wrote too.
    EXPECT_TRUE (uploads.serverRequests().contains ("removeBulk m-1 geo/001000.wav,geo/001001.wav,geo/001002.wav,geo/001003.wav"));
    EXPECT_TRUE (uploads.serverRequests().contains ("cancel geo1_ch0"));
}

TEST_F (CaptureDeletionTest, CueBeepIsAShortToneAtTheHeadroomLevel)
{
    openOutputs (2, 48000.0);
    call ("setHeadroom", { -20.0 });
    // The block lasts 100 ms at 48 kHz, twice the length of the beep, so the end of the tone falls
    // inside it and can be measured.
    const auto block = beepAndRender ({ 1 }, 2, 4800);
    int sounding = 0, crossings = 0;
    float peak = 0.0f;
    for (int i = 0; i < block.getNumSamples(); ++i)
    {
        const float s = block.getSample (1, i);
        sounding += s != 0.0f ? 1 : 0;
        peak = std::max (peak, std::abs (s));
        // The last condition keeps the silence after the beep out of the count: zero is not below
        // zero, so a step from a negative sample to silence would otherwise look like a crossing.
        if (i > 0 && (block.getSample (1, i - 1) < 0.0f) != (s < 0.0f) && s != 0.0f)
            ++crossings;
    }
    // 50 ms at 48000 Hz are 2400 samples. The tolerance allows for samples of the tone that are
    // exactly zero.
    EXPECT_NEAR (sounding, 2400, 2);
    // A headroom of -20 dB is a factor of 10^(-20/20) = 0.1.
    EXPECT_NEAR (peak, 0.1f, 0.002f);
    EXPECT_NEAR (crossings, 200, 2); // 2000 Hz for 50 ms: two crossings a cycle
    // Sample 10 is the eleventh of a 64-sample ramp, which caps it at about 0.017. A 2000 Hz sine
    // started at phase zero without a ramp would already be at 0.05 there, so a missing ramp fails
    // the check.
    EXPECT_NEAR (std::abs (block.getSample (1, 10)), 0.0f, 0.1f * 11.0f / 64.0f); // still ramping up
    EXPECT_EQ (block.getMagnitude (0, 0, block.getNumSamples()), 0.0f);
}

// With two outputs open the valid channels are 0 and 1, so channel 2 is the first one beyond them.
// The request must end before anything is armed.
TEST_F (CaptureDeletionTest, CueBeepBeyondTheActiveOutputsIsSilent)
{
    openOutputs (2, 48000.0);
    // Counts removals of the audio source. Starting a beep causes one, as the next test shows, so
    // an unchanged count means that the device was not touched.
    const int addsBefore = callsOf ("device.removeAudioSource");
    call ("playMeasurementCueBeep", { 2 });
    onController ([] (WebWizardController& c) { EXPECT_FALSE (Probe::testTone (c)->isBeepArmed()); });
    EXPECT_EQ (callsOf ("device.removeAudioSource"), addsBefore);
    // Three channels are rendered so that the requested channel 2 is part of the block, and the
    // magnitude is taken over all of them.
    EXPECT_EQ (render (3, 4800).getMagnitude (0, 4800), 0.0f);
}

// Each beep leaves a stop behind that runs later. If the first stop acted, it would cut off the
// second beep, so a stop has to compare its generation with the current one before it does
// anything.
TEST_F (CaptureDeletionTest, OnlyTheNewestBeepsStopActs)
{
    openOutputs (2, 48000.0);
    onController ([] (WebWizardController& c) { Probe::sensitivity (c).sensitivityTestActive = true; });
    const int before = callsOf ("device.removeAudioSource");
    onController ([&] (WebWizardController& c) {
        native ("playMeasurementCueBeep") ({ 0 }, [] (juce::var) {});
        native ("playMeasurementCueBeep") ({ 1 }, [] (juce::var) {});
        EXPECT_FALSE (Probe::sensitivity (c).sensitivityTestActive); // the beep ended the sensitivity test's tone
        EXPECT_EQ (Probe::captureDeletion (c).cueBeepGeneration, 2);
        // One removal per beep start, and none from a stop yet, because this lambda still occupies
        // the message thread.
        EXPECT_EQ (callsOf ("device.removeAudioSource"), before + 2);
    });

    // Both stops run in the order they were set; the first finds a newer beep and leaves it.
    ASSERT_TRUE (waitUntil ([&] {
        runOnMessageThread ([] {});
        return callsOf ("device.removeAudioSource") >= before + 3;
    }));
    runOnMessageThread ([] {});
    // Two starts and one effective stop make three. A fourth removal would mean that the outdated
    // stop had acted too; the empty turn just above lets messages already queued run before the
    // exact count.
    EXPECT_EQ (callsOf ("device.removeAudioSource"), before + 3);
    onController ([] (WebWizardController& c) { EXPECT_FALSE (Probe::testTone (c)->isBeepArmed()); });
}
} // namespace
} // namespace RezovErizo::Testing
