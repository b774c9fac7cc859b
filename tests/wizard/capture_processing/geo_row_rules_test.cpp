// The rules a nearfield row's plays are judged by, on a headless controller with the
// session's recording fakes: the multi-take commit's verdicts with the play's take set, its
// combination and the combined response's analysis scripted; the Left fiducial of a
// single-take Left self-recording; a start-offset capture reaching the geo save; and the
// loopback ping stamped on the row at its end.

#include "geo_row_fixture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/diag_record.h"
#include "wizard/capture_processing/geo_capture_names.h"
#include "wizard/capture_processing/synchronized_sweep.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geo_row_finish.h"
#include "wizard/geometry_rows/geo_row_take_commit.h"
#include "wizard/geometry_rows/geo_take_job_outcome.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/geometry_rows/geo_row_rollback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// noGate is no refusal class: a case that carries it turns into an outcome with gateValid and
// gateComputed false and the class untestable. The other two values are handed on as the refusal
// class itself.
constexpr int noGate = -1, DEAD = 1, UNRELIABLE = 2;

// The expected lines spell the dash as its UTF-8 bytes. JUCE's plain const char* constructor is
// meant for ASCII, so the bytes have to be decoded here for the comparison with a logged line to
// match.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

/** Quiet noise as long as a 48 kHz play's capture: what a combination of takes that heard
    nothing above the noise looks like. */
std::vector<float> quietNoise()
{
    // The fixed seed gives the same noise on every run, so a verdict on it cannot change from one
    // run to the next.
    std::mt19937 random (7);
    // A standard deviation of 1e-5 is about -100 dBFS, far under the peaks the cases script.
    std::normal_distribution<float> noise (0.0f, 1.0e-5f);
    // The sum is 88800 samples, or 1.85 s at 48 kHz. The middle term equals the sweep length that
    // the Left fiducial test generates.
    std::vector<float> samples (48000 + 16800 + 24000);
    for (auto& s : samples)
        s = noise (random);
    return samples;
}

// Adds a 48 kHz device and scripted sweep starts to the row fixture. A test puts a play into the
// state it needs, calls one controller step through the probe, and then reads what the fakes
// recorded.
class GeoRowRulesTest : public GeoRowFixture
{
protected:
    // With scriptGeoStarts on, a sweep the controller starts is recorded in geoStarts, so a test
    // can check its channel, takes and gain. The device rate has to agree with the 48000 that
    // row() writes into the play.
    void SetUp() override
    {
        onController ([this] (WebWizardController&) {
            devices.sampleRate = 48000.0;
            parts.measurementManager->scriptGeoStarts = true;
        });
    }

    /** The fixture's row, its play sweeping the 48 kHz high band. */
    void row (int parked, juce::Array<int> plays, int index, bool multiTake = true, bool twoDevices = false)
    {
        // The base fixture builds the row first; the sweep fields are written afterwards so that
        // the values below are the ones in force when a test judges the play.
        GeoRowFixture::row (parked, plays, index, multiTake, twoDevices);
        onController ([&] (WebWizardController& c) {
            auto& g = Probe::geoPlay (c);
            g.sweepPlan = Wizard::geoPlaySweepPlan (false, 48000.0);
            g.sweepRateHz = 48000;
            g.sweepTopHz = 24000.0;
            g.sweepIsSub = false;
            // The gain a repeated sweep is expected to start with: the sweptAgain branch compares
            // the recorded start against exactly this float.
            g.outputGain = 0.2f;
        });
    }

    /** The play's take set and its combination as the DSP job left them, and one pending
        diagnostic record of the row's capture. */
    void takesOfThePlay (int admitted, int dropped, bool certified, bool reanchorFailed)
    {
        // Call this after row(), because the pending record copies the serial of the row that is
        // current at this moment. The take set and the combination are reset first, so a case
        // inherits nothing from the one before.
        onController ([&] (WebWizardController& c) {
            Probe::geoCapture (c).geoTakeSet = {};
            // The takes matter here by their number, so 16 zeros each will do; the audio of the
            // combination is given separately in geoCombine.samples.
            Probe::geoCapture (c).geoTakeSet.takes.assign ((size_t) admitted, std::vector<double> (16, 0.0));
            Probe::geoCapture (c).geoTakeSet.excludedTotal = dropped;
            Probe::geoCapture (c).geoCombine = {};
            Probe::geoCapture (c).geoCombine.mode = certified ? "percell" : "freqmedian";
            Probe::geoCapture (c).geoCombine.certified = certified;
            Probe::geoCapture (c).geoCombine.reanchorFailed = reanchorFailed;
            Probe::geoCapture (c).geoCombine.samples = quietNoise();
            Probe::geoCapture (c).geoCombine.combineSet.resize ((size_t) admitted);
            // Numbers the combination's members 0, 1, 2 and so on, so that it claims to use every
            // admitted take: 5 takes give 0 to 4.
            std::iota (Probe::geoCapture (c).geoCombine.combineSet.begin(), Probe::geoCapture (c).geoCombine.combineSet.end(), 0);
            // Exactly one record is left pending, which is why the commit test can expect the
            // archiver's list to grow by exactly one.
            Probe::diagnostics (c).pendingRecords.clear();
            Wizard::DiagRecord record;
            record.kind = "geo";
            record.geoRowGeneration = Probe::geoCapture (c).geoRowSerial;
            Probe::diagnostics (c).pendingRecords.push_back (record);
        });
    }

    // Matches a whole line, not a prefix, so numbers, punctuation and rounding in an expected line
    // all count.
    bool logged (const juce::String& line) const { return logLines().contains (line); }

    bool rowRunning()
    {
        bool running = false;
        onController ([&] (WebWizardController& c) { running = Probe::geoCapture (c).geoRowInProgress; });
        return running;
    }
};

// Each case prepares a row and a play, hands a scripted outcome to judgeGeoMultiTakeCapture and
// waits for the jobs it started. The result is then read from four places: the log, the rewritten
// diagnostic records, the recorded sweep starts and the session's capture list.
TEST_F (GeoRowRulesTest, TheCommitRefusesCommitsSweepsAgainOrSkipsThePlay)
{
    // refused ends the row with a message to the page, committed saves the combination, sweptAgain
    // repeats the same play, and skipped drops the play and goes on to the next one.
    enum Result
    {
        refused,
        committed,
        sweptAgain,
        skipped
    };
    // Neighbouring cases differ in little, to pin the rule between them. UNRELIABLE with cause 0
    // is refused at trim +3 although the trim is final, but committed at +6, which equals the
    // ceiling; cause 1 is refused even there. DEAD ends the row on the parked play and is
    // committed on a cross play.
    const struct
    {
        const char* what;
        int channel;      // row parked at 1; 0 is a cross play
        int verdict, cause;
        float trim;       // the cross play's trim; the ceiling is 6 dB
        double peak;      // dBFS of the play's latest capture; the band is -18..-6
        bool forced;      // the play's trim is final
        int admitted, dropped;
        bool certified, reanchorFailed;
        Result result;
        // Null where no log line is checked; likewise a disposition of -1 below means that no
        // rewritten diagnostic record is checked.
        const char* line;
        int disposition;
    } cases[] = {
        { "DEAD on the parked play", 1, DEAD, 0, 0.0f, -11.0, false, 2, 0, true, false, refused,
          "WebWizard: geo multi-take out 1 REFUSED before commit (DEAD) - aborting the row; no WAV, no manifest row, no upload", 5 },
        { "DEAD on a cross play", 0, DEAD, 0, 3.0f, -40.0, true, 2, 0, true, false, committed,
          "WebWizard: geo multi-take out 0 refused DEAD (TEST A: nothing above the noise) at trim +3.0 dB (limit +6.0 dB, peak -40.0 dBFS) - NOT "
          "stopping the row (owner 2026-11-05: never stop on silence); committing the combine in hand with its refusal_class",
          0 },
        { "UNRELIABLE cause 0 below its ceiling", 0, UNRELIABLE, 0, 3.0f, -19.0, true, 2, 0, true, false, refused,
          "WebWizard: geo multi-take out 0 REFUSED before commit (UNRELIABLE) - aborting the row; no WAV, no manifest row, no upload", 5 },
        { "UNRELIABLE cause 0 at its ceiling, 1 dB under the band", 0, UNRELIABLE, 0, 6.0f, -19.0, false, 2, 0, true, false, committed,
          "WebWizard: geo multi-take out 0 refused UNRELIABLE (cause None (TEST B)) at its gain limit (trim +6.0 dB, limit +6.0 dB, peak -19.0 dBFS, "
          "band min -18.0 dBFS) - NOT stopping the row (owner: ask instead of stop); committing the combine in hand with its refusal_class",
          0 },
        { "UNRELIABLE cause 1 at its ceiling", 0, UNRELIABLE, 1, 6.0f, -19.0, false, 2, 0, true, false, refused,
          "WebWizard: geo multi-take out 0 REFUSED before commit (UNRELIABLE) - aborting the row; no WAV, no manifest row, no upload", 5 },
        { "uncertified at 5 takes", 0, noGate, 0, 3.0f, -15.0, false, 5, 0, false, false, sweptAgain, nullptr, -1 },
        { "uncertified at 6 takes", 0, noGate, 0, 3.0f, -15.0, false, 6, 0, false, false, committed,
          "WebWizard: geo multi-take out 0 hit the take cap without a certified clique \xe2\x80\x94 accepting best-effort (mode=freqmedian)", 0 },
        { "re-anchor failed", 0, noGate, 0, 3.0f, -15.0, false, 2, 0, true, true, skipped,
          "WebWizard: geo multi-take re-anchor FAILED (combine off take 0) \xe2\x80\x94 REJECTING pair (parked 1, played 0); not saving/uploading "
          "this capture",
          4 },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE (t.what);
        clearScripts();
        // The row is parked at 1 and its plays are 1, 0, 2. Channel 1 is therefore the parked play
        // at index 0, and channel 0 the cross play at index 1.
        const bool parked = t.channel == 1;
        row (1, { 1, 0, 2 }, parked ? 0 : 1);
        if (! parked)
            onController ([] (WebWizardController& c) { Probe::geoCapture (c).geoPlays = { 1, 0 }; }); // the cross play ends the row
        takesOfThePlay (t.admitted, t.dropped, t.certified, t.reanchorFailed);
        // Counted before the commit and compared as a difference afterwards, so lines logged by
        // earlier cases do not matter.
        const int savesBefore = linesStartingWith ("WebWizard: saved geo recording geo/001000.wav");
        size_t startsBefore = 0, archivedBefore = 0;
        onController ([&] (WebWizardController& c) {
            // A skipped play needs a successor, so this case gets back the third play that was cut
            // off above; without it the row would have nothing to go on to.
            if (t.reanchorFailed)
                Probe::geoCapture (c).geoPlays = { 1, 0, 2 };
            Probe::geoCapture (c).geoPlayTrimDb[0] = t.trim;
            auto& g = Probe::geoPlay (c);
            // The trim is passed as already settled, so what is judged is the commit and not the
            // level search. trimForced is written after the call so that the case's own value
            // stands.
            g.startPlay (t.trim, true);
            g.trimForced = t.forced;
            // Turns dBFS into a linear peak: -19 dBFS becomes about 0.112 and -40 dBFS becomes
            // 0.01.
            g.playPeak = (float) std::pow (10.0, t.peak / 20.0);
            startsBefore = parts.measurementManager->geoStarts.size();
            archivedBefore = parts.archiver->rewritten.size();
            Wizard::GeoTakeJobOutcome outcome;
            // Without a gate the outcome is neither valid nor computed, and the decision rests on
            // the certificate, the number of takes and the re-anchor flag.
            outcome.gateValid = t.verdict != noGate;
            outcome.gateComputed = t.verdict != noGate;
            outcome.gate.refusalClass = t.verdict != noGate ? t.verdict : Wizard::ArrivalRefusal::untestable;
            outcome.gate.cause = t.cause;
            Probe::judgeGeoMultiTakeCapture (c, t.channel, outcome);
        });
        // The commit may go on in background jobs, so starts, archive and capture list are read
        // only after they have finished.
        waitForDspJobs();

        if (t.line != nullptr)
            EXPECT_TRUE (logged (utf8 (t.line))) << logLines().joinIntoString ("\n");
        const auto refusals = events ("onMeasurementRefused");
        onController ([&] (WebWizardController& c) {
            const auto& starts = parts.measurementManager->geoStarts;
            const auto& archived = parts.archiver->rewritten;
            if (t.disposition >= 0)
            {
                // A failed ASSERT leaves this lambda but not the test body, so the clean-up at the
                // end of the loop still runs and the next case starts fresh.
                ASSERT_EQ (archived.size(), archivedBefore + 1);
                EXPECT_EQ (archived.back().disposition, t.disposition);
            }
            switch (t.result)
            {
                case refused:
                    EXPECT_FALSE (Probe::geoCapture (c).geoRowInProgress);
                    // The page counts loudspeakers from 1, so a refusal on channel 0 names Speaker
                    // 1. The text is the same for DEAD and UNRELIABLE.
                    ASSERT_EQ (refusals.size(), 1u);
                    EXPECT_EQ (refusals[0].toString(), "No sound was detected from Speaker " + juce::String (t.channel + 1)
                                                           + ". Please check to make sure that it's connected and turned on.");
                    EXPECT_EQ (starts.size(), startsBefore);
                    break;
                case committed:
                {
                    // A DEAD or UNRELIABLE cross play that is committed all the same must not
                    // raise the refusal message; its verdict travels with the saved record
                    // instead.
                    EXPECT_TRUE (refusals.empty());
                    EXPECT_FALSE (Probe::geoCapture (c).geoRowInProgress); // saved, and with it the row's last play
                    const Wizard::GeoCapture* saved = nullptr;
                    for (const auto& record : Probe::sessionFiles (c).geoCaptures)
                        if (record.row == 1 && record.outputChannel == t.channel)
                            saved = &record;
                    ASSERT_NE (saved, nullptr);
                    EXPECT_TRUE (saved->isMultiTake);
                    // Takes left out of the combination count as captured too. The case at the cap
                    // has 6 admitted and 0 dropped, so it expects 6.
                    EXPECT_EQ (saved->takesCaptured, t.admitted + t.dropped);
                    if (t.verdict == DEAD) // the saved record carries the verdict of the combination in hand
                        EXPECT_EQ (saved->multiTakeInfo["refusal_class"].toString(), "DEAD");
                    break;
                }
                // Five uncertified takes are one short of the cap, so one more take is swept; at
                // six the best effort is accepted instead.
                case sweptAgain:
                    EXPECT_TRUE (Probe::geoCapture (c).geoRowInProgress);
                    ASSERT_EQ (starts.size(), startsBefore + 1);
                    EXPECT_EQ (starts.back().channel, t.channel);
                    EXPECT_EQ (starts.back().takes, 1); // one device, no clock step
                    EXPECT_EQ (starts.back().gain, 0.2f);
                    ASSERT_FALSE (Probe::geoCapture (c).geoEscalationReasons.empty());
                    EXPECT_STREQ (Probe::geoCapture (c).geoEscalationReasons.back(), "uncertified");
                    // The index has not moved: the new sweep belongs to the same play and adds to
                    // it.
                    EXPECT_EQ (Probe::geoCapture (c).geoPlayIndex, 1);
                    break;
                case skipped:
                    // Nothing of the play is kept; the row goes on with its next play.
                    EXPECT_TRUE (Probe::geoCapture (c).geoRowInProgress);
                    // The play index goes from 1 to 2, and in 1, 0, 2 that is output channel 2,
                    // the channel the new sweep must use.
                    EXPECT_EQ (Probe::geoCapture (c).geoPlayIndex, 2);
                    ASSERT_EQ (starts.size(), startsBefore + 1);
                    EXPECT_EQ (starts.back().channel, 2);
                    EXPECT_EQ (Probe::sessionFiles (c).geoCaptures.size(), 0);
                    // The combined buffer is emptied as well, so the next play cannot pick up
                    // audio from the rejected one.
                    EXPECT_EQ (Probe::geoPlay (c).combinedTakeBuffer.getNumSamples(), 0);
                    break;
            }
        });
        EXPECT_EQ (linesStartingWith ("WebWizard: saved geo recording geo/001000.wav") - savesBefore, t.result == committed ? 1 : 0);
        // The sweptAgain and skipped cases leave the row running and the committed ones leave a
        // saved record. Both are undone here, because later cases search the capture list and one
        // expects it to be empty.
        onController ([] (WebWizardController& c) {
            Probe::rollBackGeoRow (c);
            Probe::sessionFiles (c).geoCaptures.clear();
        });
    }
    // Ties the number 4 that the skipped case expects to its word in the archive.
    EXPECT_STREQ (Wizard::diagDispositionWord (4), "geo_reanchor_reject");
}

// The fiducial is taken when four conditions hold together: parked at Left, single take, separate
// input and output devices, no loopback. The first case meets them all and each of the others
// breaks exactly one.
TEST_F (GeoRowRulesTest, ASingleTakeLeftSelfRecordingOnAPairSetsTheLeftFiducial)
{
    // The Left play's sweep arrives 4800 samples after its one second of start silence.
    const auto recording = [] {
        // The lead of 1.1 s is 52800 samples at 48 kHz: the 48000 of the start silence plus the
        // 4800 of arrival that the test expects to find.
        const auto sweep = Wizard::generateSSSCustom (48000, 16800, 5000.0, 24000.0, 0.005, 0.005, 1.1, 0.5);
        juce::AudioBuffer<float> buffer (1, (int) sweep.size());
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (0, i, 0.1f * sweep[(size_t) i]);
        return buffer;
    }();
    const struct
    {
        const char* what;
        int parked;
        bool multiTake, twoDevices, loopback, taken;
    } cases[] = {
        { "parked at Left on a pair", 0, false, true, false, true },
        { "multi-take", 0, true, true, false, false },
        { "one device", 0, false, false, false, false },
        { "loopback in use", 0, false, true, true, false },
        { "parked at Right", 1, false, true, false, false },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE (t.what);
        clearScripts();
        // Channel 0 is Left and channel 1 is Right, which makes the last case a self-recording of
        // the wrong loudspeaker.
        runOnMessageThread ([&] { state.speakerTable.names = { "Left", "Right" }; });
        row (t.parked, { t.parked }, 0, t.multiTake, t.twoDevices);
        onController ([&] (WebWizardController& c) {
            auto& timing = Probe::timingState (c);
            // The first case establishes the fiducial. Unless it is taken back here, the later
            // cases would find it set and fail for the wrong reason.
            timing.leftFiducialEstablished = false;
            timing.timingReferenceSet = false;
            timing.timingReferenceMode = {};
            timing.useLoopback = t.loopback;
            Probe::geoPlay (c).rowArrivals.clear();
            // The processor's recording and the combined buffer hold the same audio, so the result
            // does not depend on which of them the save reads.
            parts.processor->editRecording().makeCopyOf (recording);
            Probe::geoPlay (c).combinedTakeBuffer.makeCopyOf (recording);
            Probe::saveGeoRecording (c, t.parked, [] {});
        });
        waitForDspJobs();
        onController ([&] (WebWizardController& c) {
            const auto& arrivals = Probe::geoPlay (c).rowArrivals;
            // An arrival is recorded in every case, also where no fiducial is taken from it.
            ASSERT_EQ (arrivals.size(), 1);
            const double arrival = arrivals[0]["arrival_samples"];
            EXPECT_NEAR (arrival, 4800.0, 10.0); // the onset, a few samples before the response's peak
            const auto& timing = Probe::timing (c);
            EXPECT_EQ (timing.leftFiducialEstablished, t.taken);
            EXPECT_EQ (timing.timingReferenceSet, t.taken) << "the session is timed by the Left row from now on";
            // This leaves the lambda only; the loop goes on with the next case.
            if (! t.taken)
                return;
            // No stream position was recorded (-1): the start silence plus the arrival.
            EXPECT_EQ (timing.leftFiducial, 48000.0 + arrival);
            EXPECT_EQ (timing.leftFiducialArrival, arrival);
            EXPECT_EQ (timing.timingReferenceMode, "nearfield_left");
            EXPECT_EQ (timing.leftReferenceChannel, 0);
            // The line rounds to one decimal, so the expected text is built from the same values
            // with the same rounding.
            EXPECT_TRUE (logged ("WebWizard: D2 Left nearfield fiducial from geo self-recording ch 0 = " + juce::String (48000.0 + arrival, 1)
                                 + " (arrival " + juce::String (arrival, 1) + ", snr " + juce::String (timing.leftFiducialSnrDb, 1) + " dB)"));
        });
    }
    // Start silence in samples, plus the stream position if there is one, plus the arrival. 48000
    // + 4800.5 is 52800.5; a position of 960 makes it 53760.5, while -1 stands for no position and
    // adds nothing.
    EXPECT_EQ (Wizard::geoLeftFiducialSamples (1.0, 48000, -1, 4800.5), 52800.5);
    EXPECT_EQ (Wizard::geoLeftFiducialSamples (1.0, 48000, 960, 4800.5), 53760.5);
    EXPECT_EQ (Wizard::geoLeftFiducialSamples (1.0, 44100, 0, 10.25), 44110.25);
}

// With a start-offset capture running, the geo save has to stop before it writes a file or a
// record, must not call its continuation, and must end both the row and the capture.
TEST_F (GeoRowRulesTest, AStartOffsetCaptureThatReachesTheGeoSaveWritesNothingAndFails)
{
    row (0, { 0 }, 0);
    bool continued = false;
    onController ([&] (WebWizardController& c) {
        // This flag alone turns the ordinary save below into the forbidden one.
        Probe::startOffset (c).running = true;
        parts.processor->editRecording().setSize (1, 4800);
        parts.processor->editRecording().clear();
        Probe::geoPlay (c).combinedTakeBuffer.makeCopyOf (parts.processor->getRecording());
        // The continuation is what would carry the row on after a save, so its flag must still be
        // false at the end.
        Probe::saveGeoRecording (c, 0, [&] { continued = true; });
    });
    waitForDspJobs();
    EXPECT_TRUE (logged ("WebWizard: start-offset capture reached saveCurrentGeoRecordingAsync - nothing is written; the capture fails"));
    EXPECT_FALSE (continued);
    EXPECT_FALSE (rowRunning());
    EXPECT_TRUE (startOffsetEndedWith (11, "failed", "the geo save was reached"));
    onController ([] (WebWizardController& c) {
        // File and list are checked separately, since a save leaves a trace in both.
        EXPECT_FALSE (Probe::geoCaptureFile (c, 0, 0, false).exists());
        EXPECT_TRUE (Probe::sessionFiles (c).geoCaptures.isEmpty());
    });
}

TEST_F (GeoRowRulesTest, TheRowsLoopbackPingIsStampedOnlyInsideTheMarkersWindow)
{
    const juce::String fallsBack = "live locate falls back to the session-wide reference for this speaker";
    // The accepted range includes both its limits. At 48000 Hz half a second is 24000.0 samples,
    // which is stamped while 24000.5 is not; ncc 0.3 is enough while 0.2999 is not.
    const struct
    {
        const char* what;
        double rate;
        bool detected;
        double offset, ncc;
        bool stamped;
        juce::String suffix;
    } cases[] = {
        { "half a second, ncc 0.3", 48000.0, true, 24000.0, 0.3, true,
          " loopback ping 24000.0 samples (ncc 0.300) - the loopback delay THIS park was measured through, stamped on the row" },
        { "ncc under 0.3", 48000.0, true, 120.0, 0.2999, false, " - the loopback marker did not return; no ping stamped and " + fallsBack },
        { "not detected", 48000.0, false, 120.0, 0.9, false, " - the loopback marker did not return; no ping stamped and " + fallsBack },
        { "offset -1", 48000.0, true, -1.0, 0.9, false,
          " - the loopback marker returned -1.0 samples, outside the [0, 24000.0] samples the wide marker window could have produced at 48000 Hz; "
          "that is a false correlation peak, not this park's delay, so no ping is stamped and "
              + fallsBack },
        { "past half a second", 48000.0, true, 24000.5, 0.9, false,
          " - the loopback marker returned 24000.5 samples, outside the [0, 24000.0] samples the wide marker window could have produced at 48000 Hz; "
          "that is a false correlation peak, not this park's delay, so no ping is stamped and "
              + fallsBack },
        { "no device rate", 0.0, true, 120.0, 0.9, false,
          " - the loopback marker returned 120.0 samples, but the device sample rate reads 0.0 Hz here, so there is no window to bound it "
          "against; no ping is stamped and "
              + fallsBack },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE (t.what);
        clearScripts();
        // The index is already past the single play, so the row stands at its end when it is
        // finished below.
        row (1, { 1 }, 1);
        onController ([&] (WebWizardController& c) {
            // Set after row(), which plans its sweep for 48 kHz regardless; the last case needs a
            // rate of 0 here, at the row's end.
            devices.sampleRate = t.rate;
            Probe::liveLocateRun (c).pingArmed = true;
            auto& loopback = *parts.loopback;
            loopback.ping = 1000;
            loopback.windowLength = 4800;
            // The window counts as completely recorded, 4800 of 4800 samples, so the outcome
            // depends on the detection values alone.
            loopback.filled = 4800;
            loopback.detected = t.detected;
            loopback.detectedOffset = t.offset;
            loopback.ncc = t.ncc;
            // The object is reference counted, and the juce::var made from it below takes over its
            // ownership, so nothing has to delete it.
            auto* arrival = new juce::DynamicObject();
            arrival->setProperty ("out_ch", 1);
            Probe::geoPlay (c).rowArrivals.add (juce::var (arrival));
            Probe::finishGeoPositionRecording (c);
        });
        EXPECT_TRUE (logged ("WebWizard: GEO row parked=1" + t.suffix)) << logLines().joinIntoString ("\n");
        const auto arrivals = events ("onGeoArrivals");
        ASSERT_EQ (arrivals.size(), 1u);
        // A ping that is not stamped leaves the property absent, not zero, because zero lies
        // inside the valid range.
        if (t.stamped)
            EXPECT_EQ ((double) arrivals[0]["loopback_ping_samples"], t.offset);
        else
            EXPECT_TRUE (arrivals[0]["loopback_ping_samples"].isVoid());
    }
}
} // namespace
} // namespace RezovErizo::Testing
