// A nearfield row on a headless controller with the session's recording fakes: the level
// control and clip handling of its plays, the save of a play, the re-measure snapshot and
// its promotion at the row's end, and the cross-session timeline offset.

#include "geo_row_fixture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geo_row_finish.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/geometry_rows/geo_row_take_commit.h"
#include "wizard/clock/timing_references.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// Needed for expected lines that hold a dash or a minus sign outside ASCII, which are written here
// as UTF-8 bytes.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// Builds the kind of dynamic object the page or a session file would supply. The returned var
// holds the reference that keeps the object alive.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        o->setProperty (name, value);
    return juce::var (o);
}

/** A mono recording whose peak is the float nearest to the level. */
juce::AudioBuffer<float> peakingAt (double dbfs, int samples = 4800)
{
    // Silence with a single sample in the middle, so the peak is known exactly: -20 dBFS gives 0.1
    // and -12 dBFS about 0.251.
    juce::AudioBuffer<float> buffer (1, samples);
    buffer.clear();
    buffer.setSample (0, samples / 2, (float) std::pow (10.0, dbfs / 20.0));
    return buffer;
}

// Unlike the rules test, this fixture does not switch scripted sweep starts on; a test that needs
// a restart to succeed has to do so itself.
class GeoRowTest : public GeoRowFixture
{
protected:
    bool logged (const juce::String& line) const { return logLines().contains (line); }
    bool rowRunning()
    {
        bool running = false;
        onController ([&] (WebWizardController& c) { running = Probe::geoCapture (c).geoRowInProgress; });
        return running;
    }
};

// A multi-take play uses its first sweep to set the level. runGeoAutoTrimProbe returns true when
// it has used up the capture as a probe, and false when the capture is to be handled as a real
// one.
TEST_F (GeoRowTest, AMultiTakeProbeRetargetsOnceAndIsDiscarded)
{
    row (1, { 1, 0, 2 }, 1);
    onController ([&] (WebWizardController& c) {
        parts.processor->editRecording().makeCopyOf (peakingAt (-20.0));
        // The second argument says whether the trim is settled; false leaves the play open for
        // probing. A peak of -20 dBFS at +3 dB would need +11 dB to reach -12 dBFS, so the trim
        // stops at its limit of +6.
        Probe::geoPlay (c).startPlay (3.0f, false);
        EXPECT_TRUE (Probe::runGeoAutoTrimProbe (c, 0));
    });
    EXPECT_TRUE (logged (utf8 ("WebWizard: geo auto-trim out 0 probe peaked -20.0 dBFS \xe2\x80\x94 trim +3.0 -> +6.0 dB, re-sweeping at 2 takes (probe capture discarded; level decision now runs post-certify)")));

    // The parked play is never probed, nor a play whose probing is over.
    for (const bool settled : { false, true })
    {
        row (1, { 1, 0, 2 }, settled ? 1 : 0);
        onController ([&] (WebWizardController& c) {
            parts.processor->editRecording().makeCopyOf (peakingAt (-20.0));
            Probe::geoPlay (c).startPlay (settled ? 3.0f : 0.0f, settled);
            EXPECT_FALSE (Probe::runGeoAutoTrimProbe (c, settled ? 0 : 1));
            if (settled) // the peak of a cross play's capture is kept for its commit and save
                EXPECT_NEAR (Probe::geoPlay (c).playPeak, 0.1f, 1e-6f);
        });
    }
}

// In single-take mode a level is trusted only when a repeated sweep confirms it, so the same -12
// dBFS capture is discarded the first time and kept the second.
TEST_F (GeoRowTest, SingleTakeProbeKeepsOnlyASecondInBandSweep)
{
    row (1, { 1, 0, 2 }, 1, false);
    onController ([&] (WebWizardController& c) {
        Probe::geoPlay (c).startPlay (3.0f, false);
        parts.processor->editRecording().makeCopyOf (peakingAt (-12.0));
        // The first sweep of a play is a probe even in the band.
        EXPECT_TRUE (Probe::runGeoAutoTrimProbe (c, 0));
    });
    // The trim stays at +3.0 since the peak was in the band; the sweep is repeated all the same.
    EXPECT_TRUE (logged (utf8 ("WebWizard: geo auto-trim out 0 probe 1 peaked -12.0 dBFS \xe2\x80\x94 trim +3.0 -> +3.0 dB, re-sweeping (probe capture discarded)")));
    // The re-swept capture, again in the band, settles the play and is kept.
    row (1, { 1, 0, 2 }, 1, false);
    onController ([&] (WebWizardController& c) {
        Probe::geoPlay (c).startPlay (3.0f, false);
        // Stands for the probe that has already been made. This count is the one difference from
        // the first half of the test, and it shows up as "after 1 probe sweep(s)" in the line.
        Probe::geoPlay (c).trimSweepCount = 1;
        parts.processor->editRecording().makeCopyOf (peakingAt (-12.0));
        EXPECT_FALSE (Probe::runGeoAutoTrimProbe (c, 0));
        EXPECT_TRUE (Probe::geoPlay (c).trimSettled);
    });
    EXPECT_TRUE (logged (utf8 ("WebWizard: geo auto-trim out 0 settled at +3.0 dB after 1 probe sweep(s) \xe2\x80\x94 peak -12.0 dBFS \xe2\x80\x94 keeping this sweep as the first gain-valid take")));
}

// One clip is taken for a transient and the capture restarts with its trim unchanged. A second in
// a row, with the trim already at its floor of +3 dB, cannot be cured by turning down, so the row
// is given up.
TEST_F (GeoRowTest, ClipsSweepAgainThenGiveTheRowUp)
{
    // Cross play 0 at +3 (floor 3, ceiling 6): once is a transient; twice is the baseline.
    row (1, { 1, 0, 2 }, 1);
    onController ([] (WebWizardController& c) {
        Probe::geoPlay (c).startPlay (3.0f, true);
        Probe::measurementError (c, "Capture clipping detected");
        Probe::geoCapture (c).geoRowInProgress = true; // the fake engine cannot start the re-sweep
        Probe::geoCapture (c).geoPlays = { 1, 0, 2 };
        Probe::geoCapture (c).geoPlayIndex = 1;
        Probe::geoCapture (c).geoParkedChannel = 1;
        // The run of clips is put back to 1 along with the row's state, so that the next error
        // counts as the second in a row and not as a new first one.
        Probe::geoPlay (c).clipRun = 1;
        Probe::geoPlay (c).trimSweepCount = 1;
        Probe::measurementError (c, "Capture clipping detected");
    });
    EXPECT_TRUE (logged (utf8 ("WebWizard: geo clip on out 0 (1 in a row) \xe2\x80\x94 restarting the capture at 2 take(s), trim +3.0 dB unchanged (assuming a transient)")));
    EXPECT_TRUE (logged (utf8 ("WebWizard: geo clip on out 0 (2 in a row) with the trim already at +3.0 dB \xe2\x80\x94 the BASELINE level clips, which the auto-trim cannot fix: aborting the row")));
    EXPECT_FALSE (rowRunning());
    // Two clips but one event: the page hears about the clipping once.
    EXPECT_EQ (events ("onClippingDetected").size(), 1u);

    // An error without the word on a listening position aborts it silently.
    onController ([] (WebWizardController& c) { Probe::measurementError (c, "device went away"); });
    // The count is still 1, so an error whose text does not mention clipping reaches the log but
    // raises no clipping event.
    EXPECT_EQ (events ("onClippingDetected").size(), 1u);
    EXPECT_TRUE (logged (utf8 ("WebWizard: measurement error \xe2\x80\x94 device went away")));
}

// Each clip lowers the level by 10 dB and starts the Left play over. After four such steps, at -40
// dB, the next clip ends the capture with a failure.
TEST_F (GeoRowTest, AStartOffsetCaptureLowersItsLevelInFourStepsThenFails)
{
    // The restart has to succeed here, so starts are scripted and collected in geoStarts.
    onController ([this] (WebWizardController&) { parts.measurementManager->scriptGeoStarts = true; });
    for (int step = 1; step <= 5; ++step)
    {
        SCOPED_TRACE (step);
        row (0, { 0 }, 0);
        onController ([step] (WebWizardController& c) {
            Probe::startOffset (c).running = true;
            // The state is set as if the earlier steps had been spent: in round 3 the play has
            // used 2 steps and stands at -20 dB, and the clip has to take it to step 3 and -30 dB.
            Probe::geoPlay (c).startOffsetLevelStep = step - 1;
            Probe::startOffset (c).levelOffsetDb = -10.0f * (float) (step - 1);
            Probe::measurementError (c, "Capture clipping detected");
        });
        // The fifth round finds no step left, so there is no restart to check; its failure is
        // examined after the loop.
        if (step > 4)
            continue;
        EXPECT_TRUE (logged ("WebWizard: start-offset capture clipped: level now " + juce::String (-10 * step) + " dB (step "
                             + juce::String (step) + " of 4), restarting the Left play with a fresh take set"));
        // The Left play starts again, 10 dB lower each time, with two takes.
        onController ([&] (WebWizardController&) {
            const auto& starts = parts.measurementManager->geoStarts;
            // The recorded starts add up over the rounds, one in each, so their number equals the
            // step.
            ASSERT_EQ (starts.size(), (size_t) step);
            EXPECT_EQ (starts.back().channel, 0);
            EXPECT_EQ (starts.back().takes, 2);
            // Ten dB is a factor of 10^0.5, about 3.16, so from 0.1 the gain falls to about 0.0316
            // at step 1, 0.01 at step 2 and 0.001 at step 4.
            EXPECT_NEAR (starts.back().gain, 0.1 * std::pow (10.0, -0.5 * step), 1e-7);
        });
    }
    EXPECT_TRUE (startOffsetEndedWith (7, "clipping", "it clipped at -40 dB with its 4 level steps spent"));
    EXPECT_TRUE (events ("onClippingDetected").empty()); // the start-offset result tells the page
}

// A cross play is reported as too quiet when two things hold: its trim is at the +6 dB limit, and
// its peak is more than 10 dB under the band's lower edge of -18 dBFS.
TEST_F (GeoRowTest, ACrossPlayShortOfLevelAtItsCapIsReportedAndOneSaveReplacesTheLast)
{
    // -28.1 is 10.1 dB under the band and reported, -27.9 is 9.9 dB under and is not. The last
    // case is far too quiet but still has trim left at +5.8 dB, so it is not reported either.
    const struct
    {
        double peak;
        float trim;
        bool reported;
    } cases[] = { { -35.0, 6.0f, true }, { -28.1, 6.0f, true }, { -27.9, 6.0f, false }, { -35.0, 5.8f, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.peak) + " at +" + juce::String (c.trim));
        clearScripts();
        row (1, { 1, 0, 2 }, 1, false);
        onController ([&] (WebWizardController& ctl) {
            devices.sampleRate = 48000.0;
            Probe::geoCapture (ctl).geoPlayTrimDb[0] = c.trim;
            auto& g = Probe::geoPlay (ctl);
            g.sweepRateHz = 48000;
            // The play's noted peak and the recording's real one are set to the same level, so the
            // two cannot disagree.
            g.playPeak = (float) std::pow (10.0, c.peak / 20.0);
            parts.processor->editRecording().makeCopyOf (peakingAt (c.peak));
            Probe::saveGeoRecording (ctl, 0, [] {});
        });
        waitForDspJobs();
        const auto shorts = events ("onGeoCrossLevelShort");
        ASSERT_EQ (shorts.size(), c.reported ? 1u : 0u);
        onController ([&] (WebWizardController& ctl) {
            // The trim that would bring the peak to -12 dBFS: for -35 dBFS at +6 dB that is -12 +
            // 35 + 6 = 29 dB. It is stored for the channel whether or not the play is reported.
            const double suggested = -12.0 - c.peak + c.trim;
            EXPECT_NEAR (Probe::geoCapture (ctl).geoSuggestedTrimDb[0], suggested, 1e-3);
            if (c.reported)
            {
                // Deficit and room for the first case: -18 + 35 = 17 dB under the band, and 20 - 6
                // = 14 dB left up to unity gain.
                EXPECT_NEAR ((double) shorts[0]["deficit_db"], -18.0 - c.peak, 1e-3);
                EXPECT_NEAR ((double) shorts[0]["suggested_trim_db"], suggested, 1e-3);
                EXPECT_NEAR ((double) shorts[0]["room_db"], 20.0 - c.trim, 1e-3);
            }
            // Every save of row 1, channel 0 replaced the one before.
            int records = 0;
            for (const auto& r : Probe::sessionFiles (ctl).geoCaptures)
                records += r.row == 1 && r.outputChannel == 0 ? 1 : 0;
            EXPECT_EQ (records, 1);
            // Four cases save the same row and channel and a single entry remains, so a save has
            // to remove its predecessor from both lists.
            EXPECT_EQ (Probe::sessionFiles (ctl).geoCaptureFiles.size(), 1);
            EXPECT_EQ (Probe::geoPlay (ctl).playEnvelopes.size(), 1);
        });
    }
    EXPECT_TRUE (logged ("WebWizard: geo cross out 0 kept at its gain limit (trim +6.0 dB, limit +6.0 dB, room to unity 14.0 dB) with peak -35.0 dBFS, 17.0 dB under the band - reported to the page (onGeoCrossLevelShort)"));
}

// A re-measure first copies what the session holds of the row and directs new captures to shadow
// files. Only when the row ends are the shadows moved over the old files and their uploads
// released, so an abandoned row can still fall back on its old captures.
TEST_F (GeoRowTest, ARemeasureSnapshotsTheRowAndItsEndPromotesTheShadowCaptures)
{
    juce::File oldCapture, shadow;
    onController ([&] (WebWizardController& c) {
        auto& files = Probe::sessionFiles (c);
        // The order matters: channel 5 becomes entry 0 and channel 1 entry 1, and the second one
        // is renamed by its index below.
        for (const int channel : { 5, 1 })
        {
            Wizard::GeoCapture record;
            record.row = 5;
            record.outputChannel = channel;
            files.geoCaptures.add (record);
            Wizard::GeoCaptureFile entry;
            entry.path = Probe::geoCaptureFile (c, 5, channel, false).getFullPathName();
            entry.row = 5;
            entry.channel = channel;
            entry.serverName = juce::String::formatted ("geo/005%03d.wav", channel);
            entry.queued = true;
            Probe::sessionFiles (c).geoCaptureFiles.add (entry);
        }
        // Both names end in channel 5 but belong to rows 5 and 15. Only the first may enter the
        // snapshot, which is why the log line counts 1 envelope; the same goes for the two
        // arrivals rows.
        files.envelopePreviews.set ("geo/005005.wav", juce::Array<juce::var> { 1.0 });
        files.envelopePreviews.set ("geo/015005.wav", juce::Array<juce::var> { 2.0 });
        files.geoArrivals.add (object ({ { "parkedChannel", 5 } }));
        files.geoArrivals.add (object ({ { "parkedChannel", 4 } }));
        // A capture left under the first shadow name by an earlier failed promotion.
        Probe::sessionFiles (c).geoCaptureFiles.getReference (1).path = Probe::geoCaptureFile (c, 5, 1, true).getFullPathName().replace ("_new0", "_new1");
        oldCapture = Probe::geoCaptureFile (c, 5, 5, false);
        // A real file with known text, so the test can tell later whether the promotion replaced
        // its contents.
        oldCapture.replaceWithText ("old");
        Probe::snapshotGeoRowForRemeasure (c, 5);
        EXPECT_TRUE (Probe::sweepAbort (c).geoRowSnapshot.valid);
        // The first generation is skipped because an entry still points at a _new1 file; using
        // that name again would overwrite the one copy of that capture.
        EXPECT_EQ (Probe::geoShadowGeneration (c), 2);
        // Asked for after the snapshot, since the snapshot is what advances the generation in the
        // shadow name.
        shadow = Probe::geoCaptureFile (c, 5, 5, true);
    });
    EXPECT_TRUE (logged (utf8 ("WebWizard: GEO re-measure of parked=5 \xe2\x80\x94 snapshotted 2 manifest row(s), 2 upload(s), 1 envelope(s), 1 arrivals row(s); new captures go to shadow WAVs (\"_new2\") and hold their uploads")));
    EXPECT_EQ (shadow.getFileName(), "005005_new2.wav");

    // The row's new capture of its own loudspeaker, then its end.
    row (5, { 5 }, 1);
    onController ([&] (WebWizardController& c) {
        shadow.replaceWithText ("new");
        auto& files = Probe::sessionFiles (c).geoCaptureFiles;
        // Does by hand what a save during the re-measure leaves behind: the old entry of the
        // channel is gone, and the new one names the shadow file and is held back from upload.
        files.removeIf ([] (const Wizard::GeoCaptureFile& e) { return e.channel == 5; });
        Wizard::GeoCaptureFile entry;
        entry.path = shadow.getFullPathName();
        entry.row = 5;
        entry.channel = 5;
        entry.serverName = "geo/005005.wav";
        entry.held = true;
        files.add (entry);
        Probe::finishGeoPositionRecording (c);
    });
    EXPECT_TRUE (logged (utf8 ("WebWizard: GEO re-measure of parked=5 completed \xe2\x80\x94 previous capture replaced")));
    // The plain name now holds the new audio and the shadow name is gone, so the capture was moved
    // and not copied.
    EXPECT_EQ (oldCapture.loadFileAsString(), "new");
    EXPECT_FALSE (shadow.exists());
    onController ([&] (WebWizardController& c) {
        EXPECT_FALSE (Probe::sweepAbort (c).geoRowSnapshot.valid);
        // No entry may stay held after the promotion, because a held capture is not uploaded.
        for (const auto& entry : Probe::sessionFiles (c).geoCaptureFiles)
            EXPECT_FALSE (entry.held);
        EXPECT_FALSE (Probe::geoCapture (c).geoRowInProgress);
        EXPECT_EQ (Probe::geoCapture (c).geoLastRowParkedChannel, 5);
    });
    const auto recorded = events ("onGeoPositionRecorded");
    ASSERT_EQ (recorded.size(), 1u);
    EXPECT_EQ ((int) recorded[0]["parkedChannel"], 5);
    EXPECT_EQ (events ("onMeasurementProgress").back(), juce::var (100));

    // Nothing stored for a loudspeaker: no snapshot, no line, same generation.
    const int linesBefore = linesStartingWith ("WebWizard: GEO re-measure of parked=2");
    // There is nothing to protect for loudspeaker 2, so the call must leave no valid snapshot and
    // must not use up a generation.
    onController ([] (WebWizardController& c) {
        Probe::snapshotGeoRowForRemeasure (c, 2);
        EXPECT_FALSE (Probe::sweepAbort (c).geoRowSnapshot.valid);
        EXPECT_EQ (Probe::geoShadowGeneration (c), 2);
    });
    EXPECT_EQ (linesStartingWith ("WebWizard: GEO re-measure of parked=2"), linesBefore);
}

// Follows files from real saves through the row's end, a re-measure snapshot and the removal of a
// loudspeaker, checking the session's list and the disk against each other.
TEST_F (GeoRowTest, ASavedRowIsWhatTheReMeasureAndASpeakerRemovalFind)
{
    // Row 1 plays 1, 0 and 2; the speaker removed takes the files of its row or its output.
    const struct
    {
        int removed;
        std::vector<int> kept; // the row's output channels whose files stay
    } cases[] = { { 2, { 1, 0 } }, { 0, { 1, 2 } }, { 1, {} } };
    for (const auto& t : cases)
    {
        SCOPED_TRACE (t.removed);
        const juce::Array<int> plays { 1, 0, 2 };
        // The plays are saved one after the other as in a real row, which puts the entries in the
        // order 1, 0, 2; the kept lists rely on that order.
        for (int play = 0; play < plays.size(); ++play)
        {
            row (1, plays, play, false);
            onController ([&] (WebWizardController& c) {
                parts.processor->editRecording().makeCopyOf (peakingAt (-12.0));
                Probe::saveGeoRecording (c, plays[play], [] {});
            });
            waitForDspJobs();
        }
        juce::Array<juce::File> written;
        onController ([&] (WebWizardController& c) {
            Probe::finishGeoPositionRecording (c);
            // A reference, not a copy: the loop after the removal reads the same name and sees
            // what is left.
            const auto& files = Probe::sessionFiles (c).geoCaptureFiles;
            ASSERT_EQ (files.size(), 3);
            for (const auto& entry : files)
            {
                EXPECT_EQ (entry.path, Probe::geoCaptureFile (c, 1, entry.channel, false).getFullPathName());
                EXPECT_EQ (entry.serverName, juce::String::formatted ("geo/001%03d.wav", entry.channel));
                // Outside a re-measure a save goes straight to its plain name and is not held.
                EXPECT_FALSE (entry.held);
                written.add (juce::File (entry.path));
            }

            // A re-measure of the row keeps what the saves listed.
            Probe::snapshotGeoRowForRemeasure (c, 1);
            EXPECT_TRUE (Probe::sweepAbort (c).geoRowSnapshot.valid);
            EXPECT_EQ (Probe::sweepAbort (c).geoRowSnapshot.files.size(), 3);
            // The snapshot has served its check and is dropped, so that the removal works on the
            // session's own lists without a re-measure pending.
            Probe::sweepAbort (c).geoRowSnapshot.clear();

            Probe::pruneSpeakerFromSession (c, t.removed, t.removed);
            std::vector<int> left;
            for (const auto& entry : files)
                left.push_back (entry.channel);
            EXPECT_EQ (left, t.kept);
            EXPECT_EQ (Probe::sessionFiles (c).envelopePreviews.contains (juce::String::formatted ("geo/001%03d.wav", t.removed)), false);
        });
        ASSERT_EQ (written.size(), 3);
        // The paths were noted before the removal, so a file that should be gone can be looked for
        // even though its entry no longer exists.
        for (const auto& file : written)
        {
            // The name is three digits of row and three of channel: 001002 reads as 1002, and
            // modulo 1000 leaves channel 2.
            const int channel = file.getFileNameWithoutExtension().getTrailingIntValue() % 1000;
            const bool kept = std::find (t.kept.begin(), t.kept.end(), channel) != t.kept.end();
            EXPECT_EQ (file.existsAsFile(), kept) << file.getFileName();
        }
    }
    // One snapshot line for each of the three removal cases.
    EXPECT_EQ (linesStartingWith (utf8 ("WebWizard: GEO re-measure of parked=1 \xe2\x80\x94 snapshotted 3 manifest row(s), 3 upload(s), ")), 3);
}

// Offline, each capture is listed in a row that names its local file. When the promotion renames a
// capture that row has to follow, or the bundle would point at a path that no longer exists.
TEST_F (GeoRowTest, OfflineRowsFollowTheCapturesTheRowsEndPromotes)
{
    // Offline, row 5 was measured before: output 5 under its plain name, output 1 still under
    // the shadow name an earlier promotion could not replace. Both became offline rows.
    juce::File plain5, plain1, leftShadow1, shadow5;
    onController ([&] (WebWizardController& c) {
        auto& files = Probe::sessionFiles (c);
        // Has to be armed before the files are queued, since that is what makes
        // queueSessionFileUpload add them to the offline rows counted below.
        files.offlineCaptureArmed = true;
        plain5 = Probe::geoCaptureFile (c, 5, 5, false);
        plain1 = Probe::geoCaptureFile (c, 5, 1, false);
        leftShadow1 = plain1.getSiblingFile ("005001_new1.wav");
        plain5.replaceWithText ("old 5");
        leftShadow1.replaceWithText ("kept 1");
        for (const auto& [channel, file] : { std::pair { 5, plain5 }, std::pair { 1, leftShadow1 } })
        {
            Wizard::GeoCapture record;
            record.row = 5;
            record.outputChannel = channel;
            files.geoCaptures.add (record);
            const auto name = juce::String::formatted ("geo/005%03d.wav", channel);
            // The last two values are queued and held: these captures were handed over earlier, so
            // they are queued and not held.
            files.geoCaptureFiles.add ({ file.getFullPathName(), name, channel, 5, true, false });
            Probe::queueSessionFileUpload (c, file, "geo5_ch" + juce::String (channel), juce::String (channel), name);
        }
        ASSERT_EQ (files.offlineCaptureRows.size(), 2);
        Probe::snapshotGeoRowForRemeasure (c, 5);
        shadow5 = Probe::geoCaptureFile (c, 5, 5, true);
    });
    // Generation 2 again, since the capture of output 1 still occupies the _new1 name.
    EXPECT_EQ (shadow5.getFileName(), "005005_new2.wav");

    // The re-measure plays output 5 only; its end promotes both captures.
    row (5, { 5 }, 1);
    onController ([&] (WebWizardController& c) {
        shadow5.replaceWithText ("new 5");
        auto& files = Probe::sessionFiles (c).geoCaptureFiles;
        files.removeIf ([] (const Wizard::GeoCaptureFile& e) { return e.channel == 5; });
        // The new capture is the reverse of the old ones, not yet queued and held until the row
        // ends.
        files.add ({ shadow5.getFullPathName(), "geo/005005.wav", 5, 5, false, true });
        Probe::finishGeoPositionRecording (c);
    });
    EXPECT_EQ (plain5.loadFileAsString(), "new 5");
    // Output 1 was not played again, yet its leftover shadow is promoted too, with its contents
    // unchanged.
    EXPECT_EQ (plain1.loadFileAsString(), "kept 1");
    EXPECT_FALSE (shadow5.exists());
    EXPECT_FALSE (leftShadow1.exists());
    onController ([&] (WebWizardController& c) {
        // Keyed by server name, which stays the same while the local path changes, so the lookup
        // finds the row both before and after a promotion.
        std::map<juce::String, juce::String> pathOf;
        for (const auto& r : Probe::sessionFiles (c).offlineCaptureRows.rows())
            pathOf[r.serverBasename] = r.localPath;
        EXPECT_EQ (pathOf["geo/005005.wav"], plain5.getFullPathName());
        EXPECT_EQ (pathOf["geo/005001.wav"], plain1.getFullPathName()) << "the promoted capture stays in the bundle";
        // Every offline row must name a file that exists, whatever path it was given.
        for (const auto& [name, path] : pathOf)
            EXPECT_TRUE (juce::File (path).existsAsFile()) << name << " names " << path;
    });
}

// Dropping a snapshot also deletes the old files it lists, except those that a current entry still
// names. Here both files are in the snapshot but only one is in the session's list.
TEST_F (GeoRowTest, DiscardingTheSnapshotDeletesOnlyFilesNoEntryUses)
{
    juce::File kept, replaced;
    onController ([&] (WebWizardController& c) {
        kept = Probe::geoCaptureFile (c, 4, 4, false);
        replaced = Probe::geoCaptureFile (c, 4, 0, false);
        kept.replaceWithText ("kept");
        replaced.replaceWithText ("replaced");
        // The reference stays valid across the discard, so the checks below read the same snapshot
        // after it has been cleared.
        auto& s = Probe::sweepAbort (c);
        for (const auto* file : { &kept, &replaced })
        {
            Wizard::GeoCaptureFile entry;
            entry.path = file->getFullPathName();
            entry.row = 4;
            s.geoRowSnapshot.files.add (entry);
        }
        s.geoRowSnapshot.valid = true;
        s.geoRowSnapshot.parkedChannel = 4;
        Wizard::GeoCaptureFile current;
        current.path = kept.getFullPathName();
        current.row = 4;
        // This entry is the one thing that protects the first file from deletion.
        Probe::sessionFiles (c).geoCaptureFiles.add (current);
        Probe::discardGeoCaptures (c);
        EXPECT_FALSE (s.geoRowSnapshot.valid);
        EXPECT_TRUE (s.geoRowSnapshot.files.isEmpty());
    });
    EXPECT_TRUE (kept.existsAsFile());
    EXPECT_FALSE (replaced.exists());
}

// Two arrivals rows share park 3 and the record goes to the first. A park without a row, or an
// argument that is not an object, must change nothing.
TEST_F (GeoRowTest, ReparkRecordGoesToTheFirstArrivalsRowOfItsPark)
{
    onController ([] (WebWizardController& c) {
        auto& arrivals = Probe::sessionFiles (c).geoArrivals;
        arrivals.add (object ({ { "parkedChannel", 3 }, { "n", 1 } }));
        arrivals.add (object ({ { "parkedChannel", 3 }, { "n", 2 } }));
    });
    call ("recordReparkShadow", { object ({ { "parkedChannel", 3 }, { "quality_in", "hardware" }, { "quality_out", "hardware" },
                                            { "latency_frames_from", 120 }, { "latency_frames_to", 95.5 } }) });
    call ("recordReparkShadow", { object ({ { "parkedChannel", 9 } }) }); // no row: dropped
    call ("recordReparkShadow", { 3 });                                   // not an object
    onController ([] (WebWizardController& c) {
        const auto& arrivals = Probe::sessionFiles (c).geoArrivals;
        // The difference is new latency minus old, 95.5 - 120 = -24.5 frames, so a shorter latency
        // comes out negative.
        EXPECT_DOUBLE_EQ ((double) arrivals[0]["repark_shadow"]["dL_clock"], -24.5);
        EXPECT_FALSE (arrivals[1].hasProperty ("repark_shadow"));
    });
}

// The offset is this session's Left arrival minus the canonical one, and a capture is moved
// earlier by that amount. It is applied in multi-take sessions when both references are of the
// Left nearfield kind.
TEST_F (GeoRowTest, CrossSessionOffsetMovesMultiTakeCapturesOntoTheCanonicalTimeline)
{
    runOnMessageThread ([&] {
        state.deviceSelection.split = true;
        state.deviceSelection.inputDeviceName = "Mic";
        state.deviceSelection.outputDeviceName = "Speakers";
    });
    // Sets this session's reference and the canonical one, then computes the offset. The canonical
    // value sits under a different property for each mode: loopback_latency for loopback,
    // fiducial_arrival otherwise.
    const auto offsetAgainst = [this] (double own, double canonical, const char* mode, bool multiTake) {
        onController ([&] (WebWizardController& c) {
            auto& t = Probe::timingState (c);
            t.timingReferenceMode = "nearfield_left";
            t.leftFiducialEstablished = true;
            t.leftFiducialArrival = own;
            t.canonicalTimingReference = juce::String (mode) == "loopback"
                                             ? object ({ { "mode", mode }, { "loopback_latency", canonical } })
                                             : object ({ { "mode", mode }, { "fiducial_arrival", canonical } });
            Probe::captureState (c).multiTakeSessionMode = multiTake;
            Probe::applyCrossSessionOffset (c);
        });
    };
    // A single impulse shows where the shift puts a sample and, by its neighbours, how a fraction
    // of a sample is interpolated.
    const auto impulseAfterShift = [this] (int at) {
        juce::AudioBuffer<float> buffer (1, 4000);
        buffer.clear();
        buffer.setSample (0, at, 1.0f);
        onController ([&] (WebWizardController& c) { Probe::advanceOntoCanonicalTimeline (c, buffer, "geo"); });
        return buffer;
    };

    // 5230.25 - 5200 = 30.25 samples, so an impulse at 1000 moves to 969.75.
    offsetAgainst (5230.25, 5200.0, "nearfield_left", true);
    EXPECT_TRUE (logged (utf8 ("WebWizard: D4 cross-session offset = 30.250 samples (R_this=5230.250 \xe2\x88\x92 R1=5200.000), applied=yes")));
    auto moved = impulseAfterShift (1000);
    // Band-limited: the impulse now lies between 969 and 970, a quarter of a sample from 970.
    EXPECT_GT (moved.getSample (0, 970), moved.getSample (0, 969));
    EXPECT_GT (moved.getSample (0, 969), std::abs (moved.getSample (0, 971)));
    // A band-limited impulse read a quarter of a sample from its centre has the value sin(pi/4) /
    // (pi/4), about 0.900.
    EXPECT_NEAR (moved.getSample (0, 970), std::sin (juce::MathConstants<double>::pi * 0.25) / (juce::MathConstants<double>::pi * 0.25), 2e-3);
    EXPECT_TRUE (logged ("WebWizard: cross-session geo capture advanced by +30.250 samples onto the canonical timeline"));

    // 5187.5 - 5200 = -12.5, a negative advance, so the impulse moves later to 1012.5. It lies
    // midway between two samples, which must therefore be equal.
    offsetAgainst (5187.5, 5200.0, "nearfield_left", true);
    moved = impulseAfterShift (1000);
    EXPECT_NEAR (moved.getSample (0, 1012), moved.getSample (0, 1013), 1e-5); // 12.5 samples later
    EXPECT_TRUE (logged ("WebWizard: cross-session geo capture advanced by +-12.500 samples onto the canonical timeline"));

    // A single-take session computes the offset but shifts nothing.
    offsetAgainst (5230.25, 5200.0, "nearfield_left", false);
    EXPECT_TRUE (logged (utf8 ("WebWizard: D4 cross-session offset = 30.250 samples (R_this=5230.250 \xe2\x88\x92 R1=5200.000), applied=no")));
    // Compared exactly: an untouched buffer still holds 1.0, whereas any interpolation would be
    // likely to alter it.
    EXPECT_EQ (impulseAfterShift (1000).getSample (0, 1000), 1.0f);

    // A loopback canonical reference gives no offset and no warning.
    const int warnings = linesStartingWith ("WebWizard: cross-session geo capture committed with a canonical present");
    // A loopback latency and a Left arrival measure different things, so no difference is formed
    // even though both values are present.
    offsetAgainst (5230.25, 120.0, "loopback", true);
    onController ([] (WebWizardController& c) { EXPECT_FALSE (Probe::timing (c).crossSessionOffsetApplied); });
    EXPECT_EQ (impulseAfterShift (1000).getSample (0, 1000), 1.0f);
    EXPECT_EQ (linesStartingWith ("WebWizard: cross-session geo capture committed with a canonical present"), warnings);

    // A canonical Left reference without this session's own: the capture is left, and said so.
    onController ([] (WebWizardController& c) { Probe::timingState (c).leftFiducialEstablished = false; });
    offsetAgainst (0.0, 5200.0, "nearfield_left", true);
    // The helper above marks the Left reference as established, so it has to be cleared once more
    // and the offset computed again to reach the state under test.
    onController ([] (WebWizardController& c) { Probe::timingState (c).leftFiducialEstablished = false; Probe::applyCrossSessionOffset (c); });
    EXPECT_EQ (impulseAfterShift (1000).getSample (0, 1000), 1.0f);
    // The capture stays where it was, and the one attempt to move it logs exactly one warning.
    EXPECT_EQ (linesStartingWith ("WebWizard: cross-session geo capture committed with a canonical present but NO valid this-session reference yet"),
               warnings + 1);
}
} // namespace
} // namespace RezovErizo::Testing
