// The loopback engine's set-up through the page functions: the level the engine plays at,
// the test tone with the engine handed once to the device layer and prepared at the device
// rate, and a rate the engine refuses while its tone plays. Also the rate texts and the
// standard-rate attempt of a pair's reopen chain.

#include "faked_session_controller.h"

#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/rate_texts.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// Adds two observers to the faked session: one reads the shared call log to see how often the
// engine reached the device layer, the other makes the engine render and looks at the samples. The
// tests drive everything else through page calls and compare what the engine holds with what the
// session timing holds.
class LoopbackEngineNativesTest : public FakedSessionController
{
protected:
    // Counts the log entries that equal this text exactly, over the whole life of the fixture. The
    // tests therefore expect a running total: it still has to be 1 after a second start or a
    // second switch-on.
    int engineAttachments() const
    {
        const auto calls = parts.log.all();
        return static_cast<int> (std::count (calls.begin(), calls.end(), "device.setLoopbackController"));
    }

    /** One block of three output channels rendered by the engine; the peak of each channel. */
    std::vector<float> renderedPeaks()
    {
        // The buffers start at zero, so a channel the engine leaves alone reads as silence, just
        // like one it clears. 480 samples are 10 ms at 48000 Hz.
        std::vector<std::vector<float>> channels (3, std::vector<float> (480, 0.0f));
        float* outputs[] { channels[0].data(), channels[1].data(), channels[2].data() };
        parts.loopback->renderOutput (outputs, 3, 480, 0);
        std::vector<float> peaks;
        // The comparison goes by magnitude but the sample is kept with its sign, so a block whose
        // largest swing is -0.2 yields -0.2. Tests that expect sound must take std::abs first;
        // silence compares equal to 0.0f as it is.
        for (const auto& channel : channels)
            peaks.push_back (*std::max_element (channel.begin(), channel.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
        return peaks;
    }
};

// The expected values are three steps, 0, -3 and -15. A request goes to the nearest one, and the
// engine and the session timing must end on the same step, or the page would report a level that
// isn't played.
TEST_F (LoopbackEngineNativesTest, TheLevelSnapsToOneTheEnginePlays)
{
    struct Case
    {
        juce::var asked;
        int expected;
    };
    // The order matters: "loud" expects -3 only because the case before it left the level there.
    // -9 lies midway between -3 and -15 and goes to the louder step. -9.5 is nearer to -15 yet is
    // expected at -3, which fits a fraction dropped before the step is chosen: -9.5 becomes -9.
    const Case cases[] { { -1, 0 }, { 0, 0 }, { 6, 0 }, { -2, -3 }, { -9, -3 }, { -10, -15 }, { -40, -15 }, { -9.5, -3 },
                         { "loud", -3 } /* not a number: the last level stands */ };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.asked.toString());
        // The expected vector holds one void value: the page function must reply exactly once and
        // has nothing to return, for an unusable argument too.
        EXPECT_EQ (call ("setLoopbackLevelDbfs", { c.asked }), std::vector<juce::var> { juce::var() });
        EXPECT_EQ (parts.loopback->level(), c.expected);
        onController ([&] (WebWizardController& controller) { EXPECT_EQ (Probe::timing (controller).loopbackLevelDbfs, c.expected); });
    }
}

TEST_F (LoopbackEngineNativesTest, TheTestToneSetsTheEngineUpOnceAtTheDeviceRate)
{
    // The rate is set before the first start because the engine takes the device's rate when the
    // tone is started; the check for 48000 below rests on this.
    devices.sampleRate = 48000.0;
    onController ([] (WebWizardController& c) {
        auto& timing = Probe::timingState (c);
        timing.loopbackOutputChannel = 2;
        timing.loopbackInputChannel = 1;
        // Written straight into the timing state, so it skips the snapping that
        // setLoopbackLevelDbfs does. The start has to snap it: -12 is 3 away from -15 and 9 away
        // from -3, hence the -15 expected of the engine.
        timing.loopbackLevelDbfs = -12;
    });

    // The second start finds the engine attached and the tone on. It must reply as the first did
    // without handing the engine to the device layer again.
    for (int start = 0; start < 2; ++start)
        EXPECT_EQ (call ("startLoopbackTest"), std::vector<juce::var> { juce::var() });
    EXPECT_EQ (engineAttachments(), 1);
    auto& engine = *parts.loopback;
    EXPECT_TRUE (engine.isPrepared());
    EXPECT_EQ (engine.adoptedRate(), 48000);
    EXPECT_TRUE (engine.isEnabled());
    EXPECT_TRUE (engine.isTestToneOn());
    EXPECT_EQ (engine.level(), -15);
    onController ([] (WebWizardController& c) {
        EXPECT_TRUE (Probe::timing (c).loopbackTestActive);
        // The meters are fed by polling, so starting the tone must also start the controller's
        // timer, at the normal poll interval.
        EXPECT_TRUE (c.isTimerRunning());
        EXPECT_EQ (c.getTimerInterval(), WebWizardController::pollIntervalMs);
    });
    // Rendering is done without a real device. Channel 2 is the loopback output chosen above, so
    // the tone must show up at index 2 while 0 and 1 stay at exact zero.
    const auto peaks = renderedPeaks();
    EXPECT_EQ (peaks[0], 0.0f);
    EXPECT_EQ (peaks[1], 0.0f);
    EXPECT_GT (std::abs (peaks[2]), 0.0f); // the tone plays on the loopback output only
    // One timer tick sends one meter event. The count of 1 is checked again after the stop, where
    // a further tick must add nothing.
    tick();
    EXPECT_EQ (events ("onLoopbackMeters").size(), 1u);

    EXPECT_EQ (call ("stopLoopbackTest"), std::vector<juce::var> { juce::var() });
    EXPECT_FALSE (engine.isTestToneOn());
    // Stopping ends the tone and the polling but leaves the engine enabled and prepared; enabling
    // is a separate state from the test tone.
    EXPECT_TRUE (engine.isEnabled());
    onController ([] (WebWizardController& c) {
        EXPECT_FALSE (Probe::timing (c).loopbackTestActive);
        EXPECT_FALSE (c.isTimerRunning());
    });
    tick();
    EXPECT_EQ (events ("onLoopbackMeters").size(), 1u);
}

// Follows one engine through two device rates. It adopts 48000, keeps it when 44100 arrives under
// a running tone, and takes 44100 once the tone has been stopped and started again.
TEST_F (LoopbackEngineNativesTest, ARateTheEngineCannotAdoptWhileItsToneIsOnKeepsTheOldOne)
{
    devices.sampleRate = 48000.0;
    call ("startLoopbackTest");
    // The device changes its rate while the tone is still on, with no stop in between. This is
    // what makes the next start a refused adoption rather than a fresh set-up.
    devices.sampleRate = 44100.0;
    call ("startLoopbackTest");
    EXPECT_EQ (parts.loopback->adoptedRate(), 48000);
    EXPECT_TRUE (parts.loopback->isEnabled()); // restored after the refused call
    // The message names both rates, the refused one and the one kept, and must appear once: the
    // first start at 48000 logs no refusal.
    EXPECT_EQ (linesStartingWith ("WebWizard: the loopback engine refused to adopt 44100 Hz (a capture window or the test tone "
                                  "is still armed); it stays at 48000 Hz"),
               1);

    call ("stopLoopbackTest");
    call ("startLoopbackTest"); // the tone fades out, and the new rate is adopted
    EXPECT_EQ (parts.loopback->adoptedRate(), 44100);
}

// One long sequence in which each step builds on the state left by the one before: loopback on,
// Left nearfield chosen during a test tone, loopback off, on and off again after a capture. Steps
// can't be reordered without changing the expected values.
TEST_F (LoopbackEngineNativesTest, TheLoopbackAndTheLeftNearfieldTakeTurnsAsTheTimingReference)
{
    devices.sampleRate = 48000.0;
    onController ([] (WebWizardController& c) {
        auto& timing = Probe::timingState (c);
        timing.loopbackOutputChannel = 2;
        timing.loopbackInputChannel = 1;
        // A start offset measured against the old reference means nothing for a new one. These
        // three fields get values other than their defaults so that the reset by setUseLoopback
        // can be seen.
        timing.crossSessionOffsetApplied = true;
        timing.crossSessionOffset = 12.5;
        timing.capturesSinceOffset = 3;
    });
    // Only the common beginning of the warning, so a count of 0 rules it out whichever way the
    // switch went. The full text with the new value is checked where the warning is expected.
    const juce::String modeChanged = "WebWizard: timing-reference mode changed AFTER captures were committed this session";

    // Switched on twice: handed to the master callback once, the left offsets forgotten.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ (call ("setUseLoopback", { true }), std::vector<juce::var> { juce::var() });
    EXPECT_EQ (engineAttachments(), 1);
    EXPECT_TRUE (parts.loopback->isEnabled());
    EXPECT_EQ (parts.loopback->adoptedRate(), 48000);
    onController ([] (WebWizardController& c) {
        const auto& timing = Probe::timing (c);
        EXPECT_TRUE (timing.useLoopback);
        EXPECT_EQ (timing.timingReferenceMode, "loopback");
        EXPECT_FALSE (timing.crossSessionOffsetApplied);
        EXPECT_EQ (timing.crossSessionOffset, 0.0);
        EXPECT_EQ (timing.capturesSinceOffset, 0);
    });
    EXPECT_EQ (linesStartingWith (modeChanged), 0) << "nothing was captured yet";
    EXPECT_FALSE (events ("onSessionRateState").empty());

    // The Left loudspeaker while the test tone runs: silent at once, the meters go on until stopped.
    call ("startLoopbackTest");
    // Choosing the Left loudspeaker also switches the loopback off. Channel 40 is far beyond the
    // three channels rendered here, which shows that the number is stored without a check against
    // the outputs.
    EXPECT_EQ (call ("setLeftTimingReferenceChannel", { 40 }), std::vector<juce::var> { juce::var() });
    EXPECT_FALSE (parts.loopback->isEnabled());
    EXPECT_FALSE (parts.loopback->isTestToneOn());
    EXPECT_EQ (renderedPeaks(), (std::vector<float> { 0.0f, 0.0f, 0.0f }));
    onController ([] (WebWizardController& c) {
        const auto& timing = Probe::timing (c);
        EXPECT_FALSE (timing.useLoopback);
        EXPECT_EQ (timing.timingReferenceMode, "nearfield_left");
        EXPECT_EQ (timing.leftReferenceChannel, 40) << "any value is kept";
        // The test stays active though the engine is off, so the timer goes on sending meters
        // until the page calls stopLoopbackTest.
        EXPECT_TRUE (timing.loopbackTestActive);
    });
    // A number no channel index can hold is kept as a channel far beyond any table, a text as none.
    call ("setLeftTimingReferenceChannel", { 1.0e300 });
    onController ([] (WebWizardController& c) { EXPECT_GT (Probe::timing (c).leftReferenceChannel, 40); });
    call ("setLeftTimingReferenceChannel", { "Left" });
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::timing (c).leftReferenceChannel, -1); });
    // Puts a plain channel back after the two odd arguments; the text had left -1, which stands
    // for no channel.
    call ("setLeftTimingReferenceChannel", { 40 });
    tick();
    ASSERT_FALSE (events ("onLoopbackMeters").empty());
    // With the engine silent the output meter must give its floor of -100 dB, a finite number,
    // where the logarithm of zero would be minus infinity.
    EXPECT_EQ (double (events ("onLoopbackMeters").back()["outputDb"]), -100.0);
    call ("stopLoopbackTest");

    // Off while the Left nearfield is the reference keeps it; after captures the change is warned of.
    onController ([] (WebWizardController& c) { Probe::captureState (c).recordedGeoCaptureCount = 1; });
    // The loopback is off already, so this call changes nothing: no warning, and the mode set by
    // the Left loudspeaker stays.
    call ("setUseLoopback", { false });
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::timing (c).timingReferenceMode, "nearfield_left"); });
    EXPECT_EQ (linesStartingWith (modeChanged), 0) << "it was off already";
    call ("setUseLoopback", { true });
    EXPECT_EQ (linesStartingWith (modeChanged + " (use_loopback -> true)"), 1);
    call ("setUseLoopback", { false });
    // Here the loopback itself was the reference, so switching it off leaves none and the mode
    // becomes empty. The Left channel picked earlier doesn't come back by itself.
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::timing (c).timingReferenceMode, ""); });
    EXPECT_FALSE (parts.loopback->isEnabled());
}

TEST_F (LoopbackEngineNativesTest, TheQuestionsThePageAsksOfTheTimingReference)
{
    EXPECT_EQ (call ("getOutputChannelList"), std::vector<juce::var> { juce::var() }) << "no device: nothing, not an empty list";
    EXPECT_EQ (call ("getLoopbackInputChannelList"), std::vector<juce::var> { juce::var() });

    EXPECT_EQ (call ("hasSessionCaptures"), std::vector<juce::var> { false });
    // A position count alone answers yes; the other counters stay at their start values here.
    onController ([] (WebWizardController& c) { Probe::captureState (c).recordedPositionCount = 1; });
    EXPECT_EQ (call ("hasSessionCaptures"), std::vector<juce::var> { true });

    // Set to true beforehand so that the check below proves the call clears the flag. A request
    // that can't be carried out must not leave an old result standing as established.
    onController ([] (WebWizardController& c) { Probe::timingState (c).leftFiducialEstablished = true; });
    EXPECT_EQ (call ("computeLeftTimingReferenceFiducial"), std::vector<juce::var> { false });
    onController ([] (WebWizardController& c) { EXPECT_FALSE (Probe::timing (c).leftFiducialEstablished); });
    EXPECT_EQ (linesStartingWith ("WebWizard: forced-Left standalone timing-reference page is NOT implemented"), 1);
}

// Each numeric result kind maps to a reason word for the page, a success flag and a log line.
// Kinds 0 and 1 both count as ok: a measurement that wasn't needed isn't a failure.
TEST_F (LoopbackEngineNativesTest, AStartOffsetResultNamesItsReason)
{
    struct Case
    {
        int kind;
        bool ok;
        const char* reason;
        const char* text;
        const char* line;
    };
    // The text column is filled for kinds 3, 9 and 13 only, though the same "Left?" is passed in
    // for every kind. The detail "nothing to measure" goes to the log and not to the event fields
    // checked here.
    const Case cases[] {
        { 0, true, "", "", "WebWizard: start-offset capture result - success" },
        { 1, true, "notNeeded", "", "WebWizard: start-offset capture result - reason \"notNeeded\" (nothing to measure)" },
        { 2, false, "busy", "", "WebWizard: start-offset capture result - reason \"busy\" (nothing to measure)" },
        { 3, false, "leftUnknown", "Left?", "WebWizard: start-offset capture result - reason \"leftUnknown\" (nothing to measure)" },
        { 9, false, "noSound", "Left?", "WebWizard: start-offset capture result - reason \"noSound\" (nothing to measure)" },
        { 12, false, "aborted", "", "WebWizard: start-offset capture result - reason \"aborted\" (nothing to measure)" },
        { 13, false, "misplaced", "Left?", "WebWizard: start-offset capture result - reason \"misplaced\" (nothing to measure)" },
        { 14, false, "failed", "", "WebWizard: start-offset capture result - reason \"failed\" (nothing to measure)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.kind);
        // Drops the events of earlier cases, so that exactly one result can be demanded for each
        // kind.
        clearScripts();
        onController ([&] (WebWizardController& controller) {
            Probe::reportStartOffsetResult (controller, c.kind, "Left?", c.kind == 0 ? "" : "nothing to measure");
        });
        const auto results = events ("onStartOffsetResult");
        ASSERT_EQ (results.size(), 1u);
        EXPECT_EQ (bool (results[0]["ok"]), c.ok);
        EXPECT_EQ (results[0]["reason"].toString(), c.reason);
        EXPECT_EQ (results[0]["text"].toString(), c.text);
        EXPECT_TRUE (logLines().contains (c.line));
    }
}

/** Four outputs, the first two enabled loudspeakers (the second a subwoofer), the microphone on input 0. */
Wizard::WizardState::SpeakerTable fourOutputs()
{
    // The columns are parallel, with the output channel as the index, so all five must keep the
    // same length.
    Wizard::WizardState::SpeakerTable table;
    table.enabled = { true, true, false, false };
    table.isSub = { false, true, false, false };
    table.isHeight = { false, false, false, false };
    table.values = { 0.0f, 0.0f, 0.0f, 0.0f };
    table.names = { "Left", "Sub", "", "" };
    return table;
}

// The cases form a chain: output and input hold the selection after the step, and a refused step
// must show the values of the step before. For example, 2 is accepted, 1 is refused, and the
// output still reads 2.
TEST_F (LoopbackEngineNativesTest, ALoopbackChannelNeverTakesALoudspeakerOrTheMicrophone)
{
    onController ([this] (WebWizardController&) {
        state.speakerTable = fourOutputs();
        state.micInputChannel = 0;
    });
    struct Case
    {
        const char* function;
        juce::Array<juce::var> args;
        bool accepted;
        int output, input; // the choice afterwards
        const char* warning;
    };
    // Channel 1 is refused although it is a subwoofer, as being enabled is what counts. Any
    // negative number is stored as -1, no channel: -5 and -2 both end there and are accepted,
    // which is how a selection is cleared.
    const Case cases[] {
        { "selectLoopbackOutputChannel", { 2 }, true, 2, -1, nullptr },
        { "selectLoopbackOutputChannel", { 1 }, false, 2, -1,
          "WebWizard: loopback OUTPUT channel 1 collides with an enabled speaker output - REFUSED, the previous selection stands" },
        { "selectLoopbackOutputChannel", { 40 }, true, 40, -1, nullptr }, // beyond the table and the device
        { "selectLoopbackOutputChannel", {}, false, 40, -1, nullptr },    // no channel given
        { "selectLoopbackOutputChannel", { "two" }, false, 40, -1, nullptr },
        { "selectLoopbackOutputChannel", { -5 }, true, -1, -1, nullptr },
        { "selectLoopbackInputChannel", { 1 }, true, -1, 1, nullptr },
        { "selectLoopbackInputChannel", { 0 }, false, -1, 1,
          "WebWizard: loopback INPUT channel 0 equals the mic input channel - REFUSED, the previous selection stands" },
        { "selectLoopbackInputChannel", { -2 }, true, -1, -1, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.function) + " " + juce::JSON::toString (juce::var (c.args), true));
        // The log grows over all cases, so the warning is counted as a difference: one more line
        // than before the call.
        const int warningsBefore = c.warning != nullptr ? linesStartingWith (c.warning) : 0;
        EXPECT_EQ (call (c.function, c.args), std::vector<juce::var> { c.accepted });
        onController ([&] (WebWizardController& controller) {
            EXPECT_EQ (Probe::timing (controller).loopbackOutputChannel, c.output);
            EXPECT_EQ (Probe::timing (controller).loopbackInputChannel, c.input);
        });
        if (c.warning != nullptr)
            EXPECT_EQ (linesStartingWith (c.warning), warningsBefore + 1);
    }

    // The engine follows a new choice at once, also while its tone plays.
    devices.sampleRate = 48000.0;
    // The cases ended with no output selected, so one is chosen again before the tone starts.
    // Output 2 is free because that loudspeaker is disabled.
    call ("selectLoopbackOutputChannel", { 2 });
    call ("startLoopbackTest");
    EXPECT_GT (std::abs (renderedPeaks()[2]), 0.0f);
    // Frees output 1, which was refused above. The table is read anew at each selection, so the
    // same request now succeeds.
    onController ([this] (WebWizardController&) { state.speakerTable.enabled[1] = false; });
    EXPECT_EQ (call ("selectLoopbackOutputChannel", { 1 }), std::vector<juce::var> { true });
    // There is no second start in between: the tone must have left channel 2 and be heard on
    // channel 1 in the next rendered block.
    const auto peaks = renderedPeaks();
    EXPECT_GT (std::abs (peaks[1]), 0.0f);
    EXPECT_EQ (peaks[2], 0.0f);
    call ("stopLoopbackTest");
}

TEST_F (LoopbackEngineNativesTest, ThePageAsksWhetherAChannelIsFree)
{
    onController ([this] (WebWizardController&) {
        state.speakerTable = fourOutputs();
        state.micInputChannel = 1;
    });
    struct Case
    {
        juce::Array<juce::var> args;
        bool free;
    };
    // The first argument picks the side, true for outputs, and the second the channel. Each side
    // has its own rule: input 0 is free although output 0 is an enabled loudspeaker, and input 1
    // is taken by the microphone.
    const Case cases[] {
        { { true }, false },       // one argument
        { {}, false },
        { { true, 0 }, false },    // an enabled loudspeaker
        { { true, 2 }, true },     // a disabled one
        { { true, 9 }, true },     // beyond the table
        { { true, -1 }, false },
        { { false, 1 }, false },   // the microphone
        { { false, 0 }, true },
        { { false, -3 }, false },
        { { juce::var(), 2 }, true }, // no side reads as the input side
        { { juce::var(), 1 }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::JSON::toString (juce::var (c.args), true));
        EXPECT_EQ (call ("isLoopbackChannelFree", c.args), std::vector<juce::var> { c.free });
    }
}

// Two questions about the same channel. The first returns the stored reference channel, else the
// one found by name, else -1. The second returns that channel only if the session has two clocks,
// uses no loopback, has no offset applied yet and has a stored nearfield reference.
TEST_F (LoopbackEngineNativesTest, TheLeftChannelComesFromTheStoredReferenceElseFromTheNames)
{
    struct Case
    {
        const char* name;
        int stored, named;
        bool twoClocks, loopback, offsetApplied;
        const char* mode; // of the stored reference; null: none stored
        int autoSelected, leftFirst;
    };
    // The last five cases each change one thing from the first, so each shows one condition that
    // alone turns the second answer into -1 while the first answer stays 3.
    const Case cases[] {
        { "stored channel", 3, 0, true, false, false, "nearfield_left", 3, 3 },
        { "named channel", -1, 0, true, false, false, "nearfield_left", 0, 0 },
        { "neither", -1, -1, true, false, false, "nearfield_left", -1, -1 },
        { "one clock", 3, 0, false, false, false, "nearfield_left", 3, -1 },
        { "loopback chosen", 3, 0, true, true, false, "nearfield_left", 3, -1 },
        { "loopback reference stored", 3, 0, true, false, false, "loopback", 3, -1 },
        { "nothing stored", 3, 0, true, false, false, nullptr, 3, -1 },
        { "offset already applied", 3, 0, true, false, true, "nearfield_left", 3, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        onController ([&] (WebWizardController& controller) {
            auto& hooks = Probe::timingReferenceHooks (controller);
            // The hooks copy their values instead of referring to the loop variable, so they don't
            // depend on it when the controller calls them later.
            hooks.leftTimingReferenceChannel = [stored = c.stored] { return stored; };
            hooks.findLeftOutputChannel = [named = c.named] { return named; };
            hooks.readTimingReference = [mode = c.mode] (double& value, juce::String& stored) {
                // A false return means that no reference is stored; both output parameters are
                // then left untouched.
                if (mode == nullptr)
                    return false;
                value = 1234.5;
                stored = mode;
                return true;
            };
            state.deviceSelection.split = c.twoClocks;
            state.deviceSelection.inputDeviceName = "In";
            state.deviceSelection.outputDeviceName = "Out";
            Probe::timingState (controller).useLoopback = c.loopback;
            Probe::timingState (controller).crossSessionOffsetApplied = c.offsetApplied;
        });
        EXPECT_EQ (call ("autoSelectLeftChannel"), std::vector<juce::var> { c.autoSelected });
        EXPECT_EQ (call ("crossSessionResumeLeftFirstChannel"), std::vector<juce::var> { c.leftFirst });
    }
}

TEST (RateTextsTest, KilohertzKeepUpToThreeDecimals)
{
    // The number is rounded to three decimals and trailing zeros are dropped. 44100.4 Hz is
    // 44.1004 kHz and becomes 44.1, while 44100.6 Hz is 44.1006 kHz and becomes 44.101.
    const std::pair<double, const char*> cases[] { { 44100.0, "44.1 kHz" }, { 48000.0, "48 kHz" },     { 88200.0, "88.2 kHz" },
                                                   { 22050.0, "22.05 kHz" }, { 11025.0, "11.025 kHz" }, { 44100.4, "44.1 kHz" },
                                                   { 44100.6, "44.101 kHz" }, { 0.0, "0 kHz" },         { 192000.0, "192 kHz" } };
    for (const auto& [hz, text] : cases)
        EXPECT_EQ (Wizard::formatKilohertz (hz), text) << hz;
}

TEST (PairReopenChainTest, AStandardRateBothSidesRunAtIsTriedOnce)
{
    struct Case
    {
        const char* name;
        double input, output, session, wanted;
        double expected;
    };
    // The expected rate is the output side's own value: 88200 and 88200.4 give 88200.4. Whether it
    // is a standard rate is judged on the rounded value, so 88200.4 passes as 88200, but 96000.5
    // rounds to 96001 and is refused. A return of 0 means no attempt.
    const Case cases[] {
        { "both at 48000, 44100 asked", 48000.0, 48000.0, 0.0, 44100.0, 48000.0 },
        { "again in the chain", 48000.0, 48000.0, 0.0, 44100.0, 0.0 },
        { "within 1 Hz of a tried rate", 48000.6, 48000.0, 0.0, 44100.0, 0.0 },
        { "the rate asked before", 44100.0, 44100.4, 0.0, 96000.0, 0.0 },
        { "a session rate is held", 96000.0, 96000.0, 48000.0, 44100.0, 0.0 },
        { "sides more than 1 Hz apart", 88200.0, 88201.5, 0.0, 44100.0, 0.0 },
        { "not a standard rate", 32000.0, 32000.0, 0.0, 48000.0, 0.0 },
        { "one side without a rate", 0.0, 88200.0, 0.0, 48000.0, 0.0 },
        { "a new standard rate", 88200.0, 88200.4, 0.0, 48000.0, 88200.4 },
        { "rounds off the standard rate", 96000.0, 96000.5, 0.0, 48000.0, 0.0 },
    };
    // One chain serves all the cases, so their order is part of the test. The second and third are
    // refused because the first recorded 48000, and the fourth because 44100 was the rate asked
    // for in the first.
    Wizard::PairReopenChain chain;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto triedBefore = chain.triedOutputRates.size();
        const double rate = Wizard::noteStandardRateAttempt (chain, c.input, c.output, c.session, c.wanted);
        EXPECT_EQ (rate, c.expected);
        // A rate is recorded exactly when it is returned, which is what stops a reopen chain from
        // trying it over and over.
        EXPECT_EQ (chain.triedOutputRates.size(), triedBefore + (rate > 0.0 ? 1 : 0));
    }
    // 96000, asked for in the refused fourth case, is missing here, so a refusal doesn't record
    // the wanted rate. 44100 and 48000 were asked for several times but stand in the list once
    // each.
    EXPECT_EQ (chain.triedWantedRates, (std::vector<double> { 44100.0, 48000.0 }));
    EXPECT_EQ (chain.triedOutputRates, (std::vector<double> { 48000.0, 88200.4 }));
}
} // namespace
