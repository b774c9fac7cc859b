// The controller's routing-cell, output-matrix and meter calls on a running engine, and the row
// commands' defaults: the system row an "auto" source takes first and the ring-period option.

#include "controller_test_support.h"
#include "engine_test_access.h"

#include "platform/midi/simulated/simulated_midi_inputs.h"

#include <cmath>
#include <limits>

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;

using MatrixCommandTest = StartingControllerFixture;

TEST_F (MatrixCommandTest, CellsAreStoredUnderTheSinkKeyOnlyOnceAGraphWasBuiltAndInsideTheMatrix)
{
    on ([&] (VasqController& c) {
        EXPECT_FALSE (c.setMatrixCell (0, 0, 1)); // no start yet: no key to store under
        EXPECT_FALSE (Settings::matrixFor (c.settings, "CoreAudio|").isObject());
        c.attemptStart();
        ASSERT_TRUE (c.engine.state().running);
        const int rows = c.inputMatrix.numRows();
        EXPECT_FALSE (c.setMatrixCell (rows, 0, 1));
        EXPECT_FALSE (c.setMatrixCell (0, c.inputMatrix.numColumns(), 1));
        EXPECT_FALSE (c.setMatrixCell (-1, 0, 1));

        EXPECT_TRUE (c.setMatrixCell (1, 0, 1));
        EXPECT_TRUE (c.inputMatrix.routes (1, 0)); // published to the audio thread
        const auto stored = Settings::matrixFor (Settings::loadFromFile (settingsFile), "CoreAudio|");
        ASSERT_TRUE (stored.isObject());
        EXPECT_EQ (juce::JSON::toString (stored["cells"], true), R"([["sys:0", 0], ["sys:1", 0], ["sys:1", 1]])");

        // Routing no system audio any more: the tap is no longer needed, a start is due.
        EXPECT_TRUE (c.setMatrixCell (0, 0, 0));
        EXPECT_TRUE (c.setMatrixCell (1, 0, 0));
        EXPECT_EQ (c.tapRestartDueMs, 0u); // sys:1 still routes to column 1
        EXPECT_TRUE (c.setMatrixCell (1, 1, 0));
        EXPECT_EQ (c.tapRestartDueMs, nowMs + 500);
    });
}

TEST_F (MatrixCommandTest, AnOutputMatrixEqualToTheDefaultDropsItsStoredEntry)
{
    on ([&] (VasqController& c) {
        c.attemptStart();
        c.storeOutputMatrix();
        EXPECT_FALSE (c.settings.matricesOut.hasProperty ("CoreAudio|"));
        c.outputMatrix.setCell (0, 1, true);
        c.storeOutputMatrix();
        ASSERT_TRUE (c.settings.matricesOut.hasProperty ("CoreAudio|"));
        EXPECT_TRUE (Settings::loadFromFile (settingsFile).matricesOut.hasProperty ("CoreAudio|"));
        c.outputMatrix.setCell (0, 1, false);
        c.storeOutputMatrix();
        EXPECT_FALSE (c.settings.matricesOut.hasProperty ("CoreAudio|"));

        // Before any start the key is empty: the entry goes under "|".
        c.engine.stop();
        EngineTestAccess::fields (c.engine).sinkKey.clear();
        c.outputMatrix.setCell (1, 0, true);
        c.settings.matricesOut = juce::var(); // not an object: replaced by one
        c.storeOutputMatrix();
        EXPECT_TRUE (c.settings.matricesOut.hasProperty ("|"));
    });
}

TEST_F (MatrixCommandTest, MeterPeaksAreZerosWhileStoppedAndOnlyWhatCameSinceTheLastCall)
{
    world->setClients ({ { 777, true, { "spk" } } });
    system->setPlayers ({ { 777, "spk", 1000.0, 0.5f } });
    Audio::AudioObjectId aggregate = 0;
    on ([&] (VasqController& c) {
        EXPECT_EQ (c.takeMeterPeaks(), std::vector<float> ((size_t) c.inputMatrix.numRows(), 0.0f));
        c.attemptStart();
        ASSERT_TRUE (c.engine.state().tapActive);
        aggregate = dynamic_cast<MacTapSink*> (c.engine.state().sink)->tapObject().aggregateId;
    });
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (system->runCycle (aggregate, 512));
    on ([&] (VasqController& c) {
        const auto peaks = c.takeMeterPeaks();
        ASSERT_EQ (peaks.size(), 2u);
        EXPECT_NEAR (peaks[0], 0.5f, 0.01f);
        EXPECT_NEAR (peaks[1], 0.5f, 0.01f);
        EXPECT_EQ (c.takeMeterPeaks(), (std::vector<float> { 0.0f, 0.0f }));
    });
    system->setPlayers ({ { 777, "spk", 1000.0, 0.125f } });
    ASSERT_TRUE (system->runCycle (aggregate, 512));
    on ([&] (VasqController& c) { EXPECT_NEAR (c.takeMeterPeaks()[0], 0.125f, 0.01f); });
}

TEST_F (MatrixCommandTest, PrivacySettingsAskTheTapAgainAndStartTheSoundSettingsProgram)
{
    const auto marker = root.getChildFile ("settings-opened");
    const auto program = root.getChildFile ("sound-settings");
    program.replaceWithText ("#!/bin/sh\ntouch '" + marker.getFullPathName() + "'\n", false, false, "\n");
    ASSERT_TRUE (program.setExecutePermission (true));
    ASSERT_TRUE (program.existsAsFile()) << program.getFullPathName();
    ::setenv ("REZOVERIZO_SOUND_SETTINGS", program.getFullPathName().toRawUTF8(), 1);
    on ([&] (VasqController& c) {
        c.startup();
        EXPECT_EQ (c.startAttempts, 1);
        // As after a start whose permission question went unanswered: no tap in use.
        EngineTestAccess::fields (c.engine).tapPermission = Engine::TapPermission::unanswered;
        EngineTestAccess::fields (c.engine).tapActive = false;
        const auto answer = c.openSystemAudioSettings();
        EXPECT_EQ (juce::JSON::toString (answer, true), R"({"ok": true})");
        // The routing wants the tap: asked again at a restart half a second on, not at once.
        EXPECT_EQ (c.startAttempts, 1);
        EXPECT_EQ (c.tapRestartDueMs, nowMs + 500);
        EXPECT_EQ (c.engine.state().tapPermission, Engine::TapPermission::unknown);
        nowMs += 500;
        c.timerCallback(); // the deadline falls due: the restart is posted
    });
    EXPECT_TRUE (eventually ([] (VasqController& c) { return c.startAttempts == 2 && c.engine.state().tapPermission == Engine::TapPermission::settled; }));
    EXPECT_TRUE (RezovErizo::Testing::waitUntil ([&] { return marker.existsAsFile(); }));
    EXPECT_EQ (linesContaining ("[engine] Open Privacy Settings -> restart: the System Audio Recording permission is checked again"), 1);

    ::setenv ("REZOVERIZO_SOUND_SETTINGS", root.getChildFile ("missing").getFullPathName().toRawUTF8(), 1);
    on ([&] (VasqController& c) {
        // A missing settings program is the log's, not the page's: the answer is the same.
        const auto answer = c.openSystemAudioSettings();
        EXPECT_EQ (juce::JSON::toString (answer, true), R"({"ok": true})");
        EXPECT_EQ (c.startAttempts, 2); // settled: nothing to ask again
    });
    EXPECT_EQ (linesContaining ("[engine] Open sound settings: could not start " + root.getChildFile ("missing").getFullPathName()), 1);
    ::unsetenv ("REZOVERIZO_SOUND_SETTINGS");
}

using RowDefaultsTest = ControllerFixture;

TEST_F (RowDefaultsTest, AnAutoSourceTakesTheSystemRowFirstAndTheRingPeriodsAreClampedAndTruncated)
{
    on ([&] (VasqController& c) {
        c.startup();
        ASSERT_TRUE ((bool) c.removeInput ("sys")["ok"]);
        auto row = juce::var (new juce::DynamicObject());
        row.getDynamicObject()->setProperty ("driver", "auto");
        ASSERT_TRUE ((bool) c.addInput (row)["ok"]);
        ASSERT_EQ (c.settings.inputs.size(), 1u);
        EXPECT_EQ (c.settings.inputs[0].id, "sys");
        ASSERT_TRUE ((bool) c.addInput (row)["ok"]);
        EXPECT_EQ (c.settings.inputs[1].id, "hw");
        EXPECT_EQ (c.removeInput ("zz")["reason"].toString(), "No source row 'zz'.");

        const auto inf = std::numeric_limits<double>::infinity();
        const std::pair<juce::var, int> rows[] = {
            { 0.5, 1 },
            { 2.9, 2 },
            { 7, 3 },
            { "3", 3 },
            { std::nan (""), 3 },
            { inf, 3 },
            { 2, 2 },
            { -inf, 2 },
        };
        for (const auto& [value, expected] : rows)
        {
            auto options = juce::var (new juce::DynamicObject());
            options.getDynamicObject()->setProperty ("ringPeriods", value);
            auto patch = juce::var (new juce::DynamicObject());
            patch.getDynamicObject()->setProperty ("options", options);
            c.setInput ("sys", patch);
            EXPECT_EQ (c.settings.sink.outputRingPeriods, expected) << value.toString();
        }
    });
}
} // namespace

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;

using ControllerTeardownTest = StartingControllerFixture;

TEST_F (ControllerTeardownTest, AControllerDestroyedWithTheTapProbeInFlightEndsCleanly)
{
    // The probe's tap appears after the start's grace: the start goes on and the probe is still out.
    Audio::SimulatedSystemAudioFaults faults;
    faults.layoutDelayMs = 1800;
    system->setFaults (faults);
    on ([&] (VasqController& c) {
        c.attemptStart();
        EXPECT_TRUE (c.engine.state().running);
        EXPECT_EQ (c.engine.state().tapPermission, Engine::TapPermission::asking);
    });
    runOnMessageThread ([this] { controller.reset(); });
    RezovErizo::Testing::flushMessages();
    EXPECT_EQ (linesContaining ("(after the start)"), 0);
    EXPECT_EQ (system->liveAggregates(), 0); // the sink's and the probe's are gone
    EXPECT_EQ (system->liveTaps(), 0);
}
} // namespace

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;
using RezovErizo::Platform::Midi::SimulatedMidiInputs;

/** The controller on simulated MIDI inputs with one device plugged in. */
class MidiLearnCommandTest : public ControllerFixture
{
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        inputs = std::make_shared<SimulatedMidiInputs>();
        inputs->plug ("sim:1", "Desk");
        RezovErizo::Platform::Midi::installMidiInputSystem (inputs);
        makeController(); // its MIDI control takes the simulated inputs
        on ([&] (VasqController& c) {
            c.startup();
            c.stopTimer();
            c.onLearnArmed = [this] { ++armed; };
        });
    }

    void TearDown() override
    {
        ControllerFixture::TearDown();
        RezovErizo::Platform::Midi::installMidiInputSystem (nullptr);
    }

    /** Arms learn for target, plays bytes on the device and commits what was seen; answers the
        commit and, through mapping, the stored mapping of the target. */
    juce::var learnFrom (const juce::String& target, std::vector<std::uint8_t> bytes, juce::var& mapping)
    {
        juce::var armedState;
        on ([&] (VasqController& c) { armedState = c.midiLearnStart (target); });
        EXPECT_FALSE (armedState.getDynamicObject()->hasProperty ("error")) << armedState["error"].toString();
        EXPECT_TRUE (RezovErizo::Testing::waitUntil ([&] { return inputs->openPorts ("sim:1") == 1; }));
        inputs->send ("sim:1", bytes);
        EXPECT_TRUE (eventually ([] (VasqController& c) { return c.midi->engine().learn.seen; }));
        juce::var committed;
        on ([&] (VasqController& c) {
            committed = c.midiLearnCommit ({});
            EXPECT_FALSE (c.midiEdited); // raised for the call only
        });
        on ([&] (VasqController& c) {
            mapping = juce::var();
            if (const auto* list = c.settings.midi["mappings"].getArray())
                for (const auto& m : *list)
                    if (m["target"].toString() == target)
                        mapping = m;
        });
        return committed;
    }

    std::shared_ptr<SimulatedMidiInputs> inputs;
    int armed = 0;
};

TEST_F (MidiLearnCommandTest, ANoteLearnsMomentaryWithoutSoftTakeoverAndACcAbsoluteWithIt)
{
    on ([&] (VasqController& c) {
        const auto answer = c.midiLearnLastTouched();
        EXPECT_EQ (answer["error"].toString(), "Touch a control in the Loader first");
        EXPECT_EQ (c.midiLearnStart ("nothing")["error"].toString(), "Unknown target: nothing");
        EXPECT_FALSE (c.midiLearnCancel().getDynamicObject()->hasProperty ("error")); // nothing armed: the state
    });
    EXPECT_EQ (armed, 0);
    EXPECT_EQ (linesContaining ("learn cancelled"), 0);

    juce::var mapping;
    auto committed = learnFrom ("volume", { 0xB0, 1, 64 }, mapping);
    EXPECT_FALSE (committed.getDynamicObject()->hasProperty ("error")) << committed["error"].toString();
    EXPECT_EQ (mapping["type"].toString(), "cc7");
    EXPECT_EQ (mapping["mode"].toString(), "absolute");
    EXPECT_TRUE ((bool) mapping["softTakeover"]);

    // A note has no continuous mode: the volume refuses it and keeps the CC.
    committed = learnFrom ("volume", { 0x90, 60, 100 }, mapping);
    EXPECT_EQ (committed["error"].toString(), "Note 60 ch 1 cannot control Volume");
    EXPECT_EQ (mapping["type"].toString(), "cc7");
    on ([&] (VasqController& c) { c.midiLearnCancel(); });
    EXPECT_EQ (linesContaining ("[midi] learn cancelled: volume"), 1);

    // On a snapshot recall the note is momentary, without soft takeover.
    committed = learnFrom ("snapshot.1", { 0x90, 61, 100 }, mapping);
    EXPECT_FALSE (committed.getDynamicObject()->hasProperty ("error")) << committed["error"].toString();
    EXPECT_EQ (mapping["type"].toString(), "note");
    EXPECT_EQ (mapping["mode"].toString(), "momentary");
    EXPECT_FALSE ((bool) mapping["softTakeover"]);
    EXPECT_EQ (armed, 3);
    // The commits were saved: the file holds both mappings.
    const auto saved = Settings::loadFromFile (settingsFile);
    EXPECT_EQ (saved.midi["mappings"].size(), 2);
    EXPECT_EQ (linesContaining ("[midi] learn bound: volume <- CC 1 ch 1 (Desk) absolute soft-takeover"), 1);
}
} // namespace
