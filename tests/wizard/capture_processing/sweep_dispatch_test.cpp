// The sweep dispatcher and the capture status bodies on a headless controller with the
// session's recording fakes: the capture engine's recording is scripted, the status
// reaches the controller as the engine sends it (posted to the message thread), and the
// page events, log lines and processing paths' calls are read back. Also the DSP job
// runner as the controller uses it (processing notices and queued sweep-end notices).

#include "../../wizard/shell/faked_session_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/capture_processing/capture_upkeep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;
using ::testing::ElementsAre;

// The expected log lines hold an em dash spelled as its three UTF-8 bytes. juce::String's plain
// char constructor is meant for ASCII, so such text is decoded explicitly here.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// Sets just the two fields the tests identify a record by. A disposition read back later was
// therefore not put there by the test.
Wizard::DiagRecord diagRecord (int sequence, const char* kind)
{
    Wizard::DiagRecord record;
    record.sequence = sequence;
    record.kind = kind;
    return record;
}

/** A mono recording whose peak is exactly the float nearest to the level. */
juce::AudioBuffer<float> recordingPeakingAt (double dbfs, int samples = 4800)
{
    juce::AudioBuffer<float> buffer (1, samples);
    buffer.clear();
    // A NaN level skips the tone and leaves the cleared buffer silent, which is how the
    // start-offset test gets its silence case.
    if (std::isfinite (dbfs))
    {
        // Decibels become a linear amplitude: -6 dBFS gives 10^(-0.3), about 0.501, and -24 dBFS
        // gives about 0.063.
        const auto peak = (float) std::pow (10.0, dbfs / 20.0);
        for (int i = 0; i < samples; ++i)
            buffer.setSample (0, i, 0.5f * peak * (float) std::sin (0.01 * i));
        // The sine stays within half the peak, so this one middle sample (index 2400 of 4800)
        // decides the level alone. It is negative, so a search that looked at positive samples
        // alone would read about 6 dB too low.
        buffer.setSample (0, samples / 2, -peak);
    }
    return buffer;
}

// A test puts the controller into a mid-capture state through the probe, loads the fake processor
// with script, reports the sweep finished with complete, and then reads back page events, log
// lines and path calls. Controller state is touched on the message thread through onController,
// while the assertions mostly run on the test thread, so results are copied out first. The log is
// not cleared between the cases of one test, which is why the looping tests compare line counts
// taken before and after.
class SweepDispatchTest : public FakedSessionController
{
protected:
    Wizard::MeasurementStatusListener& engineStatus()
    {
        // The same view of the controller that the engine has: the tests report a sweep through
        // the listener interface and not through a controller method of their own.
        return *controller;
    }

    void script (const juce::AudioBuffer<float>& recording)
    {
        // The copy takes over the size as well as the samples, so a caller may pass a temporary,
        // and a default-constructed buffer leaves the processor with no recording at all.
        onController ([&] (WebWizardController&) { parts.processor->editRecording().makeCopyOf (recording); });
    }

    /** A nearfield row at its first play, parked at 0, with plays 0 and 1. */
    void startRow (bool twoDevices, bool startOffset = false)
    {
        // A previous row's processing finishes first: its completion moves the play on.
        ASSERT_TRUE (waitUntil ([this] {
            // The busy flag is read on the message thread, so each poll hops there and carries the
            // answer back in a local.
            bool idle = false;
            onController ([&] (WebWizardController& c) { idle = ! Probe::dspJobs (c).busy(); });
            return idle;
        }));
        // Runs what is still queued from the previous row before the state below is overwritten; a
        // late message would otherwise act on the new row.
        flushMessages();
        runOnMessageThread ([&] {
            // The split flag selects the level band the gate uses: -24 to -12 dBFS for a pair, -18
            // to -6 dBFS for one device. The device names follow the same choice, with "Mic" on
            // both sides when there is one device.
            state.deviceSelection.split = twoDevices;
            state.deviceSelection.inputDeviceName = "Mic";
            state.deviceSelection.outputDeviceName = twoDevices ? "Speakers" : "Mic";
        });
        onController ([startOffset] (WebWizardController& c) {
            auto& capture = Probe::captureState (c);
            Probe::geoCapture (c).geoRowInProgress = true;
            Probe::startOffset (c).running = startOffset;
            Probe::geoCapture (c).geoPlays = { 0, 1 };
            // Index 0 makes this the row's first sweep, the one the level gate judges. Tests that
            // want to get past the gate move the index to 1 afterwards.
            Probe::geoCapture (c).geoPlayIndex = 0;
            Probe::geoCapture (c).geoParkedChannel = 0;
            capture.pathCalls.clear();
            auto& pending = Probe::diagnostics (c).pendingRecords;
            pending.clear();
            // One record belongs to another capture and one to the row itself, so a test can tell
            // the record a failed row marks from the one it merely hands on.
            pending.push_back (diagRecord (1, "listening"));
            pending.push_back (diagRecord (2, "geo"));
        });
    }

    // Reports the end of a sweep and runs the messages it queued, so results produced on the
    // message thread can be read on return. Work handed to the DSP worker may still be running;
    // tests that depend on it wait separately.
    void complete (int channel)
    {
        onController ([&] (WebWizardController&) { engineStatus().measurementCompleted (channel); });
        flushMessages();
    }

    // Returns a copy made on the message thread, which the caller can then examine on the test
    // thread.
    juce::StringArray pathCalls()
    {
        juce::StringArray calls;
        onController ([&] (WebWizardController& c) { calls = Probe::capture (c).pathCalls; });
        return calls;
    }

    bool logged (const juce::String& line) const { return logLines().contains (line); }


    /** A completion ran (message thread). */
    void note (const char*) { ++completions; }
    // Atomic because completions count up on the message thread while the test thread reads the
    // total.
    std::atomic<int> completions { 0 };
};

// Both band edges pass, and a tenth of a decibel outside them fails. A failure must cancel the
// row, tell the page how far to move the gain, and pass on the pending diagnostic records.
TEST_F (SweepDispatchTest, TheFirstSweepOfARowMustPeakInsideItsBand)
{
    const struct
    {
        bool twoDevices;
        double peakDbfs;
        bool passes;
        // The change that brings the peak to the middle of its band. A pair's middle is -18, so
        // -24.1 needs +6.1 and -11.9 needs -6.1; one device's middle is -12, so -120 needs +108.
        double gainDeltaDb;
        const char* side;
    } cases[] = {
        { true, -24.0, true, 0.0, "" },      { true, -12.0, true, 0.0, "" },
        { true, -24.1, false, 6.1, "below" }, { true, -11.9, false, -6.1, "above" },
        { false, -18.0, true, 0.0, "" },     { false, -6.0, true, 0.0, "" },
        { false, -18.1, false, 6.1, "below" }, { false, -120.0, false, 108.0, "below" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.peakDbfs) + (c.twoDevices ? " on a pair" : " on one device"));
        startRow (c.twoDevices);
        // Drops the page calls made so far, so that the exact event counts below belong to this
        // case.
        clearScripts();
        script (recordingPeakingAt (c.peakDbfs));
        const int gateLinesBefore = linesStartingWith ("WebWizard: geo level gate");
        complete (0);
        const auto outOfRange = events ("onGeoLevelOutOfRange");
        if (c.passes)
        {
            EXPECT_TRUE (outOfRange.empty());
            EXPECT_EQ (linesStartingWith ("WebWizard: geo level gate"), gateLinesBefore);
            continue;
        }
        ASSERT_EQ (outOfRange.size(), 1u);
        const double minEdge = c.twoDevices ? -24.0 : -18.0, maxEdge = c.twoDevices ? -12.0 : -6.0;
        // The level went through a float sample and back to decibels, hence a tolerance; the band
        // edges further down are constants and compare exactly.
        EXPECT_NEAR ((double) outOfRange[0]["peak_dbfs"], c.peakDbfs, 1e-4);
        EXPECT_EQ ((bool) outOfRange[0]["too_low"], juce::String (c.side) == "below");
        EXPECT_NEAR ((double) outOfRange[0]["gain_delta_db"], c.gainDeltaDb, 1e-4);
        EXPECT_EQ ((double) outOfRange[0]["band_min_dbfs"], minEdge);
        EXPECT_EQ ((double) outOfRange[0]["band_max_dbfs"], maxEdge);
        EXPECT_EQ (events ("onSweepAborted").size(), 1u);
        EXPECT_TRUE (logged (utf8 ("WebWizard: geo level gate \xe2\x80\x94 first sweep peaked at ") + juce::String (c.peakDbfs, 1)
                             + " dBFS (" + c.side + " green zone " + juce::String ((int) minEdge) + ".."
                             + juce::String ((int) maxEdge) + utf8 (" dBFS) \xe2\x80\x94 cancelling row")));
        // Refusing the row must leave no record waiting, or a later capture would pick it up.
        onController ([] (WebWizardController& ctl) { EXPECT_TRUE (ControllerProbe::diagnostics (ctl).pendingRecords.empty()); });
        // The row's record carries the gate's disposition; the row's rollback then hands on
        // the other captures' records.
        const auto& rewritten = parts.archiver->rewritten;
        ASSERT_GE (rewritten.size(), 2u);
        // Indexed from the end, so records rewritten in earlier cases do not shift the position:
        // the row's own record comes second to last and the listening record last.
        const auto& geo = rewritten[rewritten.size() - 2];
        EXPECT_EQ (geo.kind, "geo");
        EXPECT_EQ (geo.disposition, 1);
        EXPECT_EQ (rewritten.back().kind, "listening");
        EXPECT_EQ (rewritten.back().sequence, 1);
    }
}

// While a start offset runs, the green zone does not apply: -60.0 passes although a pair's band
// begins at -24. The floor is inclusive, as -60.1 is already refused, and silence is reported as
// -120.0 instead of minus infinity.
TEST_F (SweepDispatchTest, AStartOffsetCaptureNeedsSixtyDecibelsBelowFullScaleAtMost)
{
    const struct
    {
        double peakDbfs; // NaN: silence
        bool passes;
        const char* failure;
    } cases[] = {
        { -60.0, true, "" },
        { -60.1, false, "it peaked at -60.1 dBFS (below -60 dBFS) at 0 dB" },
        { std::nan (""), false, "it peaked at -120.0 dBFS (below -60 dBFS) at 0 dB" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.peakDbfs);
        startRow (true, true);
        clearScripts();
        script (recordingPeakingAt (c.peakDbfs));
        const int malformedBefore = linesStartingWith ("WebWizard: geo multi-take capture malformed");
        const char* levelGateLine = "WebWizard: start-offset capture result - reason \"noSignal\"";
        // Counted beforehand because the log still holds the lines of the earlier cases, two of
        // which end with this very reason.
        const int levelGateBefore = linesStartingWith (levelGateLine);
        complete (0);
        if (! c.passes)
            EXPECT_TRUE (startOffsetEndedWith (8, "noSignal", c.failure));
        EXPECT_TRUE (events ("onGeoLevelOutOfRange").empty()); // the start-offset report tells the page
        // A passing capture goes on to the parked play's multi-take processing (whose take
        // set was never begun here, so the capture is malformed and the row ends, on the
        // DSP worker: the start offset may already have ended by then, but never at the gate).
        waitForDspJobs();
        if (c.passes)
            EXPECT_EQ (linesStartingWith (levelGateLine), levelGateBefore);
        // The malformed line shows that the capture got past the gate into multi-take processing,
        // so it must appear exactly when the case passes. The 4800 is the default length of the
        // scripted recording.
        EXPECT_EQ (linesStartingWith ("WebWizard: geo multi-take capture malformed (4800 samples)") > malformedBefore, c.passes);
    }
}

TEST_F (SweepDispatchTest, TheRecordingBandHighPassIsSciPysButterworth)
{
    const auto manifest = juce::JSON::parse (juce::File (REZOVERIZO_CAPTURE_FIXTURE_DIR).getChildFile ("manifest.json"));
    // Points into the manifest's own array, so it is valid for as long as the manifest lives. It
    // stays null when no entry has both the 48000 Hz rate and the 5000 Hz cutoff.
    const juce::var* reference = nullptr;
    for (const auto& entry : *manifest["decisionHighPass"].getArray())
        if ((int) entry["rate"] == 48000 && (double) entry["cutoff"] == 5000.0)
            reference = &entry;
    ASSERT_NE (reference, nullptr);
    const auto read = [] (const juce::String& name) {
        juce::MemoryBlock bytes;
        juce::File (REZOVERIZO_CAPTURE_FIXTURE_DIR).getChildFile (name).loadFileAsData (bytes);
        // The fixture files are bare 32-bit floats with no header, so the byte count divided by
        // four is the sample count.
        std::vector<float> samples (bytes.getSize() / sizeof (float));
        std::memcpy (samples.data(), bytes.getData(), samples.size() * sizeof (float));
        return samples;
    };
    const auto input = read ((*reference)["input"].toString());
    const auto expected = read ((*reference)["output"].toString());
    ASSERT_EQ (input.size(), expected.size());

    // A later play of the row (no level gate), single-take: the filtered recording is saved.
    startRow (false);
    onController ([&] (WebWizardController& c) {
        auto& capture = Probe::captureState (c);
        // Play 1 is past the level gate, so the reference signal's own level does not matter. It
        // is also the last of the two plays, which is why the row ends once it is saved.
        Probe::geoCapture (c).geoPlayIndex = 1;
        // The play's low edge becomes the filter's cutoff and has to match the 5000 Hz of the
        // chosen reference, just as the sample rate below has to match its 48000 Hz.
        Probe::geoCapture (c).geoPlayLowEdgeHz = 5000.0;
        capture.multiTakeSessionMode = false;
        parts.processor->setSampleRate (48000.0);
        auto& recording = parts.processor->editRecording();
        recording.setSize (1, (int) input.size());
        recording.copyFrom (0, 0, input.data(), (int) input.size());
    });
    complete (1);

    // The filter works on the processor's recording itself, so the result is read back from the
    // same buffer the input was copied into.
    std::vector<float> filtered;
    onController ([&] (WebWizardController&) {
        const auto& recording = parts.processor->getRecording();
        filtered.assign (recording.getReadPointer (0), recording.getReadPointer (0) + recording.getNumSamples());
    });
    ASSERT_EQ (filtered.size(), expected.size());
    float peak = 0.0f, worst = 0.0f;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        peak = std::max (peak, std::abs (expected[i]));
        worst = std::max (worst, std::abs (filtered[i] - expected[i]));
    }
    // The tolerance scales with the reference: the largest deviation may be one hundred-thousandth
    // of its peak, which is 100 dB below it.
    EXPECT_LE (worst, 1e-5f * peak);
    EXPECT_TRUE (logged ("Recording band HPF applied at 5000 Hz"));
    // Saving finishes some time after complete returns, so the log line is awaited before the file
    // list and the file on disk are examined.
    ASSERT_TRUE (waitUntil ([&] { return logged ("WebWizard: saved geo recording geo/000001.wav"); }, 60000));
    onController ([] (WebWizardController& c) {
        const auto& files = Probe::sessionFiles (c).geoCaptureFiles;
        ASSERT_EQ (files.size(), 1);
        EXPECT_FALSE (files[0].held); // it was the row's last play: the row ended and released it
        EXPECT_TRUE (juce::File (files[0].path).existsAsFile());
    });
    EXPECT_TRUE (logged ("WebWizard: GEO row done parked=0 plays=2"));
}

TEST_F (SweepDispatchTest, AGeoRowWithoutRecordingAdvancesPastThePlay)
{
    startRow (false);
    onController ([] (WebWizardController& c) { Probe::geoCapture (c).geoPlayIndex = 1; });
    script (juce::AudioBuffer<float>());
    complete (1);
    EXPECT_TRUE (logged (utf8 ("WebWizard: geo multi-take out 1 completed with no recording \xe2\x80\x94 advancing past this play (mirrors single-take)")));
    // No play is left: the row completes.
    EXPECT_TRUE (logged ("WebWizard: GEO row done parked=0 plays=2"));
    ASSERT_EQ (events ("onGeoPositionRecorded").size(), 1u);
    // The play without a recording still counts: play 0 was already behind, play 1 was passed
    // over, and the page is told 2.
    EXPECT_EQ ((int) events ("onGeoPositionRecorded")[0]["playsRecorded"], 2);
}

TEST_F (SweepDispatchTest, AListeningSweepWithoutRecordingAdvancesToTheNextChannel)
{
    for (const bool multiTake : { true, false })
    {
        SCOPED_TRACE (multiTake ? "multi-take" : "single take");
        onController ([multiTake] (WebWizardController& c) {
            auto& capture = Probe::captureState (c);
            capture.multiTakeSessionMode = multiTake;
            capture.listeningChannels = { 0, 1 };
            capture.listeningChannelIndex = 0;
            capture.pathCalls.clear();
        });
        script (juce::AudioBuffer<float>());
        // The warning is specific to multi-take mode. The single-take pass expects no new one,
        // although it advances to the next channel just the same.
        const auto warning = utf8 ("WebWizard: multi-take listening out 0 completed with no recording \xe2\x80\x94 advancing past this channel");
        const int warningsBefore = linesStartingWith (warning);
        const int nextStartsBefore = linesStartingWith ("WebWizard: measuring channel 1 (2/2) preRoll=1s");
        complete (0);
        EXPECT_EQ (linesStartingWith (warning), warningsBefore + (multiTake ? 1 : 0));
        // The next channel was started (the fake device refuses it, which ends the position).
        EXPECT_EQ (linesStartingWith ("WebWizard: measuring channel 1 (2/2) preRoll=1s"), nextStartsBefore + 1);
        EXPECT_FALSE (pathCalls().contains ("processMultiTakeCapture(0)"));
        onController ([] (WebWizardController& c) {
            // A channel may have no entry at all or an entry with no sweeps counted; either shows
            // that the empty recording was not judged as a take.
            const auto& states = Probe::capture (c).channelCaptureStates;
            const auto found = states.find (0);
            EXPECT_TRUE (found == states.end() || found->second->sweepNoiseSweeps == 0) << "no single take was judged";
        });
    }
}

TEST_F (SweepDispatchTest, AStoppedPositionIsDiscardedAndAStopWithNothingRunningDoesNothing)
{
    onController ([] (WebWizardController& c) { static_cast<Wizard::MeasurementStatusListener&> (c).measurementStopped(); });
    flushMessages();
    EXPECT_TRUE (scripts().isEmpty());

    // A real file on disk, so that the discard can be seen to delete the takes already written and
    // not merely forget their paths.
    const auto written = home.home().getChildFile ("rec0000_ch000.wav");
    ASSERT_TRUE (written.replaceWithText ("take"));
    onController ([&] (WebWizardController& c) {
        auto& capture = Probe::captureState (c);
        capture.listeningChannels = { 0, 1 };
        capture.listeningChannelIndex = 1;
        capture.positionRecordingFiles.add (written.getFullPathName());
        Probe::diagnostics (c).pendingRecords.push_back (diagRecord (3, "listening"));
        static_cast<Wizard::MeasurementStatusListener&> (c).measurementStopped();
    });
    flushMessages();
    EXPECT_FALSE (written.existsAsFile());
    onController ([] (WebWizardController& c) {
        const auto& capture = Probe::capture (c);
        EXPECT_EQ (capture.listeningChannelIndex, -1);
        EXPECT_TRUE (capture.listeningChannels.isEmpty());
        EXPECT_TRUE (capture.positionRecordingFiles.isEmpty());
        EXPECT_TRUE (Probe::diagnostics (c).pendingRecords.empty());
    });
    ASSERT_FALSE (parts.archiver->rewritten.empty());
    // A stopped position has a disposition of its own, 7, where the level gate writes 1.
    EXPECT_EQ (parts.archiver->rewritten.back().disposition, 7);
    const auto aborted = events ("onSweepAborted");
    ASSERT_EQ (aborted.size(), 1u);
    EXPECT_TRUE (aborted[0].isVoid());
}

TEST_F (SweepDispatchTest, ProcessingIsAnnouncedAndSweepEndsWaitForTheLastJob)
{
    // Holds the job open until both sweep ends have been queued. Without it the job could finish
    // early and the ends would have nothing to wait for.
    std::atomic<bool> release { false };
    onController ([&] (WebWizardController& c) {
        Probe::runDspJob (c, [&] (const Wizard::DspCancelToken&) {
            while (! release.load())
                juce::Thread::sleep (1);
        },
                          [this] { note ("completion"); }, true);
        // The text becomes the reason in the page's abort event, while the empty value below
        // arrives there as a void payload. The two ends must come out in the order they were
        // queued.
        Probe::pushSweepProcessing (c, "clockCheckNeeded");
        Probe::pushSweepProcessing (c, {});
    });
    release = true;
    ASSERT_TRUE (waitUntil ([&] { return events ("onSweepAborted").size() == 2; }));
    const auto sent = scripts();
    juce::StringArray order;
    // Takes the text between the first "window.nativeBridge." and the next closing bracket, which
    // leaves the event's name.
    for (const auto& script : sent)
        order.add (script.fromFirstOccurrenceOf ("window.nativeBridge.", false, false).upToFirstOccurrenceOf (")", false, false));
    EXPECT_THAT (std::vector<juce::String> (order.begin(), order.end()),
                 ElementsAre ("onSweepProcessing", "onSweepProcessing", "onSweepProcessing", "onSweepProcessing",
                              "onSweepAborted", "onSweepAborted"));
    const auto processing = events ("onSweepProcessing");
    // One true for the announced job and one for each of the two queued ends, then a single false
    // when the job is over, ahead of both aborts.
    EXPECT_THAT (std::vector<bool> (processing.begin(), processing.end()), ElementsAre (true, true, true, false));
    const auto aborted = events ("onSweepAborted");
    EXPECT_EQ (aborted[0]["reason"].toString(), "clockCheckNeeded");
    EXPECT_TRUE (aborted[1].isVoid());
    EXPECT_EQ (completions, 1);
}

TEST_F (SweepDispatchTest, FreeingScratchWhileAJobRunsCancelsItAndFreesOnceItReported)
{
    std::atomic<bool> running { false }, sawCancel { false };
    onController ([&] (WebWizardController& c) {
        auto& capture = Probe::captureState (c);
        capture.listeningScratch.fractions.assign (64, 1.0);
        capture.listeningLaneMark = 64;
        // The job leaves its loop solely on cancellation, so the test can finish only if freeing
        // the scratch asks for that.
        Probe::runDspJob (c, [&] (const Wizard::DspCancelToken& token) {
            running = true;
            while (! token.cancelled())
                juce::Thread::sleep (1);
            sawCancel = true;
        },
                          [this] { note ("completion"); }, false);
    });
    ASSERT_TRUE (waitUntil ([&] { return running.load(); }));
    onController ([&] (WebWizardController& c) {
        auto& capture = Probe::captureState (c);
        Probe::freeCaptureScratchWhenIdle (c);
        EXPECT_EQ (capture.listeningScratch.fractions.size(), 64u); // not yet: the job may still read it
    });
    ASSERT_TRUE (waitUntil ([&] {
        bool freed = false;
        // Capacity and not size is checked: clearing a vector empties it but keeps its memory, and
        // here the memory itself has to be given back.
        onController ([&] (WebWizardController& c) { freed = Probe::capture (c).listeningScratch.fractions.capacity() == 0; });
        return freed;
    }));
    EXPECT_TRUE (sawCancel);
    // A cancelled job's completion is not run, so a result computed from abandoned data does not
    // reach the controller.
    EXPECT_EQ (completions, 0);
    // The mark describes the extent of the scratch, 64 entries in this test, so it has to go back
    // to zero together with it.
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::capture (c).listeningLaneMark, 0u); });
}
} // namespace
} // namespace RezovErizo::Testing
