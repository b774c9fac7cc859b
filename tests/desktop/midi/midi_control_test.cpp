// The MIDI control engine and learn on a stand-in loader: 14-bit pairs, the relative modes and
// the volume step's ceiling and floor, soft takeover, toggles and triggers, learn capture and
// its swallowing, the learn state and its refusals, start's logging and persisting, and the
// retry of failed opens on a scripted clock.

#include "midi_test_support.h"

#include "common/text/strict_json.h"
#include "platform/midi/simulated/simulated_midi_inputs.h"
#include "plugin/knob/delta_applier.h"
#include "support/message_thread.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

namespace
{
using RezovErizo::KnobPlugin::DeltaApplier;
using RezovErizo::Platform::Midi::SimulatedMidiInputs;
using RezovErizo::Testing::flushMessages;
using RezovErizo::Testing::runOnMessageThread;
using velko::vasq::MidiControl;
using velko::vasq::MidiInputHub;
using namespace velko::vasq::testing;
namespace midi = velko::vasq::midi;

// A literal that does not parse fails the test but does not stop it: the void var is returned and
// the offending text appears in the failure message.
juce::var parse (const juce::String& text)
{
    juce::var v;
    EXPECT_TRUE (RezovErizo::parseStrictJson (text, v).wasOk()) << text;
    return v;
}

// Wraps a comma-separated list of mapping objects in a complete settings object. The id "dev1" and
// the name match the input that SetUp plugs in, so the stored device binds to it. An empty string
// gives an empty mappings array, which the tests use for "nothing mapped".
juce::var withMappings (const juce::String& mappings)
{
    return parse (R"({"devices": [{"id": "dev1", "name": "Dev", "occurrence": 0, "enabled": true}], "mappings": [)" + mappings + "]}");
}

class MidiControlTest : public ::testing::Test
{
protected:
    // Leaves the engine built but not started, so a test can still fail the device's opens or set
    // the self-test flag before it calls start.
    void SetUp() override
    {
        resetLog();
        inputs->plug ("dev1", "Dev");
        runOnMessageThread ([&] {
            auto clockToUse = std::make_unique<ManualRetryClock>();
            // The raw pointer is taken before the clock is moved into the control. It lets a test
            // tick by hand, and it is valid only until TearDown destroys the control.
            clock = clockToUse.get();
            MidiControl::Callbacks callbacks;
            callbacks.notify = [this] { ++notifies; };
            // Stored as text so that a test can check both how often settings were handed back and
            // their exact contents, key order included.
            callbacks.persist = [this] (const juce::var& v) { persisted.push_back (midi::settingsText (v)); };
            control = std::make_unique<MidiControl> (std::move (callbacks), inputs, std::move (clockToUse));
            // The engine's writes land in the fake loader, which counts gestures and changes, so
            // these tests need no real processor.
            control->engine().targets = &loader;
            control->volumeParameter = loader.volume;
        });
    }
    // The control goes first, on the message thread, while the loader and inputs it refers to
    // still exist. The flush then runs whatever was already queued before the members are
    // destroyed.
    void TearDown() override
    {
        runOnMessageThread ([&] { control.reset(); });
        flushMessages();
    }

    MidiControl::Impl& engine() { return control->engine(); }
    void start (const juce::var& settings)
    {
        runOnMessageThread ([&] { control->start (settings); });
    }
    /** Hands raw bytes to the engine as the hub's drain does, from the device's entry. */
    void feed (std::initializer_list<std::uint8_t> bytes, std::uint32_t timeMs = 0)
    {
        const std::vector<std::uint8_t> b (bytes);
        MidiInputHub::Message m;
        // At least the status byte has to be given. Absent data bytes become 0, as in a short
        // message.
        m.status = b[0];
        m.data1 = b.size() > 1 ? b[1] : 0;
        m.data2 = b.size() > 2 ? b[2] : 0;
        // Without any hub entry the message carries entry id 0. Calling handleMessage directly
        // skips the hub's rings, so the effect can be checked on the next line without waiting.
        // The tests therefore call feed inside runOnMessageThread.
        m.entryId = engine().hub.entries.empty() ? 0 : engine().hub.entries.front()->entryId;
        m.timeMs = timeMs;
        engine().handleMessage (m);
    }
    // The volume in hundredths of a decibel: gain 1.0 reads 0 and gain 4.0 reads 1204.
    int levelNow() const { return DeltaApplier::levelOfGain (loader.gain()); }

    // Shared with the control, so a test can change what the system offers while the engine is
    // using it.
    std::shared_ptr<SimulatedMidiInputs> inputs = std::make_shared<SimulatedMidiInputs>();
    FakeLoader loader;
    ManualRetryClock* clock = nullptr;
    std::unique_ptr<MidiControl> control;
    int notifies = 0;
    std::vector<juce::String> persisted;
};

// The low half arrives on the controller number plus 32, here 7 + 32 = 39. The raw value is MSB *
// 128 + LSB.
TEST_F (MidiControlTest, AFourteenBitPairCombinesItsHalvesAndWaitsForAnMsbAfterAReopen)
{
    start (withMappings (R"({"target": "volume", "type": "cc14", "channel": 1, "number": 7, "softTakeover": false})"));
    runOnMessageThread ([&] {
        auto& m = engine().mappings.at (0);
        feed ({ 0xB0, 7, 64 });
        feed ({ 0xB0, 39, 0 });
        // 64 * 128 + 0 = 8192. The next low half alone moves it to 8192 + 127 = 8319, because the
        // MSB is remembered.
        EXPECT_EQ (m.lastRaw, 8192);
        feed ({ 0xB0, 39, 127 });
        EXPECT_EQ (m.lastRaw, 8319);
        engine().deviceChanged (true, false); // an input opened: halves forgotten
        // The messages above already made gestures, so the check compares with the count at this
        // point and not with 0.
        const auto gestures = loader.volumeGestures;
        feed ({ 0xB0, 39, 5 });
        EXPECT_EQ (loader.volumeGestures, gestures);
        // -1 stands for no value yet. An LSB on its own must not be joined to an MSB from before
        // the reopen, or the volume would jump to a position the fader may no longer have.
        EXPECT_EQ (m.lastRaw, -1);
    });
}

// One unit is 50 hundredths, half a decibel. The three modes differ only in how the 7-bit value
// encodes its sign, so the same byte can mean opposite steps.
TEST_F (MidiControlTest, RelativeModesStepHalfDecibelsCappedAtSixPerMessage)
{
    struct Case
    {
        const char* mode;
        int value;
        int delta; // hundredths of a dB; 0 for no change at all
    };
    // relative1 is two's complement: 127 is -1, and 64 is -64, which would be -3200 but is capped
    // at -600. relative2 counts from 64: 65 is +1 and 63 is -1. relative3 uses bit 6 as the sign:
    // 65 is -1, while 0 and 64 are both zero.
    const Case cases[] = {
        { "relative1", 1, 50 },
        { "relative1", 127, -50 },
        { "relative1", 64, -600 },
        { "relative2", 65, 50 },
        { "relative2", 63, -50 },
        { "relative2", 64, 0 },
        { "relative3", 1, 50 },
        { "relative3", 65, -50 },
        { "relative3", 0, 0 },
        { "relative3", 64, 0 },
    };
    for (const auto& c : cases)
    {
        start (withMappings (R"({"target": "volume", "type": "cc7", "channel": 1, "number": 20, "mode": ")" + juce::String (c.mode) + "\"}"));
        runOnMessageThread ([&] {
            // Starting from 0 dB makes the resulting level equal to the step itself.
            loader.setGain (1.0f);
            const auto gestures = loader.volumeGestures;
            feed ({ 0xB0, 20, (std::uint8_t) c.value });
            EXPECT_EQ (levelNow(), c.delta) << c.mode << " " << c.value;
            // A zero step must not even open a gesture: the host would see a touch of the
            // parameter with no change.
            EXPECT_EQ (loader.volumeGestures - gestures, c.delta != 0 ? 1 : 0) << c.mode << " " << c.value;
            // Each case starts the engine again with another mode, so the previous run is ended
            // first.
            engine().stop();
        });
    }
}

TEST_F (MidiControlTest, StepsStopAtTheCeilingTheGainLimitAndTheFloor)
{
    // 1204 = round (2000 log10 4): the top of the range (+12.04 dB).
    ASSERT_EQ (DeltaApplier::levelOfGain (4.0), 1204);
    start (withMappings (R"({"target": "volume", "type": "cc7", "channel": 1, "number": 20, "mode": "relative1"})"));
    runOnMessageThread ([&] {
        // Value 10 asks for 10 * 50 = 500 hundredths up, below the cap per message, so what holds
        // the level at 1204 is the top of the range.
        loader.setGain (4.0f);
        for (int i = 0; i < 3; ++i)
            feed ({ 0xB0, 20, 10 });
        EXPECT_EQ (levelNow(), 1204);

        // With the gain limit on, the ceiling drops from 1204 to 0 dB, and the same upward steps
        // from unity gain change nothing.
        loader.gainLimit = true;
        loader.setGain (1.0f);
        for (int i = 0; i < 3; ++i)
            feed ({ 0xB0, 20, 10 });
        EXPECT_EQ (levelNow(), 0);

        loader.gainLimit = false;
        // Gain 0.001 is -6000. Each message takes off the full 600, so the fourth would reach
        // -8400. The level stops at -8000 and the remaining messages leave it there.
        loader.setGain (0.001f);
        for (int i = 0; i < 10; ++i)
            feed ({ 0xB0, 20, 64 });
        EXPECT_EQ (levelNow(), -8000);
    });
}

// The mapping names neither mode nor softTakeover, so this also relies on the defaults, absolute
// with takeover on.
TEST_F (MidiControlTest, SoftTakeoverWaitsUntilTheFaderMeetsTheVolume)
{
    start (withMappings (R"({"target": "volume", "type": "cc7", "channel": 1, "number": 7})"));
    runOnMessageThread ([&] {
        // The second argument stands for the gain limit, off here. Position and gain have to be
        // converted with the same flag or the positions below would not line up.
        loader.setGain (engine().positionToGain (0.5f, false));
        for (std::uint8_t v : { 0, 10, 40 })
            feed ({ 0xB0, 7, v });
        // 40 / 127 is about 0.31, still below the volume's 0.5, so nothing has been driven yet.
        EXPECT_EQ (loader.volumeGestures, 0);
        feed ({ 0xB0, 7, 80 }); // jumped across 0.5
        EXPECT_EQ (loader.volumeGestures, 1);
        // Once it has crossed, the volume takes the fader's own position, 80 / 127, and does not
        // stay at the crossing point.
        EXPECT_NEAR (engine().gainToPosition (loader.gain(), false), 80.0 / 127.0, 1e-4);
        feed ({ 0xB0, 7, 90 });
        EXPECT_EQ (loader.volumeGestures, 2);

        // Moved elsewhere by more than a step: the fader has to catch it again.
        loader.setGain (engine().positionToGain (0.2f, false));
        // From 90 to 100 the fader moves between about 0.71 and 0.79. It neither reaches nor
        // crosses 0.2, so the earlier pickup no longer counts.
        feed ({ 0xB0, 7, 100 });
        EXPECT_EQ (loader.volumeGestures, 2);
        // 26 / 127 is about 0.205, 0.005 away from 0.2, while one step is 1 / 127, about 0.008.
        // The move from 100 stops just above 0.2, so it is nearness and not a crossing that picks
        // the fader up.
        feed ({ 0xB0, 7, 26 }); // within one 7-bit step of 0.2
        EXPECT_EQ (loader.volumeGestures, 3);
    });
}

TEST_F (MidiControlTest, TogglesFlipOnEdgesAndMomentaryFollowsTheNote)
{
    struct Case
    {
        std::vector<int> values;
        int flips;
    };
    // A release does not flip, so 127, 0, 127, 0 counts two presses. Repeated 127s flip each time,
    // which serves buttons that send 127 on every press and never a release. A drop from 127 to
    // 100 is neither a press nor a release.
    const Case cases[] = { { { 127, 0, 127, 0 }, 2 }, { { 127, 127, 127 }, 3 }, { { 127, 100 }, 1 } };
    for (const auto& c : cases)
    {
        start (withMappings (R"({"target": "mute", "type": "cc7", "channel": 2, "number": 9, "mode": "toggle"})"));
        runOnMessageThread ([&] {
            // Only the count is reset. The mute state carries over between cases, so the cases
            // compare the number of changes and not the final state.
            loader.muteChanges = 0;
            for (auto v : c.values)
                feed ({ 0xB1, 9, (std::uint8_t) v });
            EXPECT_EQ (loader.muteChanges, c.flips);
            engine().stop();
        });
    }

    start (withMappings (R"({"target": "bypass", "type": "note", "channel": 1, "number": 60, "mode": "momentary"},
                            {"target": "dim", "type": "cc7", "channel": 1, "number": 3, "mode": "absolute"})"));
    runOnMessageThread ([&] {
        feed ({ 0x90, 60, 1 }); // the velocity is not used
        EXPECT_TRUE (loader.bypass);
        feed ({ 0x90, 60, 0 }); // note on at velocity 0 is note off
        EXPECT_FALSE (loader.bypass);
        for (std::uint8_t v : { 70, 100, 63, 10 })
            feed ({ 0xB0, 3, v });
        EXPECT_EQ (loader.dimGestures, 2); // on at 70, off at 63; nothing when it stays
    });
}

// A recall is a trigger, not a state: the release between the two presses does nothing.
TEST_F (MidiControlTest, ASnapshotIsRecalledOncePerPressInMomentaryModeOnly)
{
    start (withMappings (R"({"target": "snapshot.3", "type": "note", "channel": 1, "number": 36})"));
    runOnMessageThread ([&] {
        for (std::uint8_t v : { 127, 0, 127 })
            feed ({ 0x90, 36, v });
        // The target counts from 1 and the loader from 0, so "snapshot.3" arrives as index 2, once
        // for each of the two presses.
        EXPECT_EQ (loader.recalls, (std::vector<int> { 2, 2 }));
        EXPECT_FALSE (loader.recallFromLinked);
        // Changes the mode through the live mapping list, which puts a mode on a snapshot target
        // that learn does not offer for it.
        auto list = engine().copyMappings();
        list[0].mode = midi::Mode::toggle;
        engine().setMappings (list, {});
        // The last note seen was an on, so a release goes first. The note on after it is then a
        // fresh press, and its silence comes from the mode alone.
        feed ({ 0x80, 36, 0 });
        feed ({ 0x90, 36, 127 });
        EXPECT_EQ (loader.recalls.size(), 2u);
    });
}

TEST_F (MidiControlTest, WhileLearningTheSeenControlDrivesNothingAndOthersStillDo)
{
    // Volume has takeover off, so any message that got past learn would move it at once. That
    // makes the zero gesture count below meaningful.
    start (withMappings (R"({"target": "volume", "type": "cc7", "channel": 1, "number": 7, "softTakeover": false},
                            {"target": "bypass", "type": "cc7", "channel": 1, "number": 121, "mode": "absolute"},
                            {"target": "dim", "type": "cc7", "channel": 1, "number": 8, "mode": "absolute"})"));
    runOnMessageThread ([&] {
        // Replies are state objects, and a refusal is marked by an "error" property.
        EXPECT_FALSE (control->learnStart ("mute").getDynamicObject()->hasProperty ("error"));
        feed ({ 0xB0, 7, 100 }, 1000);
        feed ({ 0xB0, 7, 20 }, 1010);
        EXPECT_EQ (loader.volumeGestures, 0);
        // The key is type, channel and number. The channel counts from 1, so status 0xB0 is
        // channel 1.
        EXPECT_EQ (engine().learn.seenKey, "cc7/1/7");
        // A controller that learn never captures keeps working.
        feed ({ 0xB0, 121, 127 }, 1020);
        EXPECT_TRUE (loader.bypass);
        EXPECT_EQ (engine().learn.seenKey, "cc7/1/7");
        // Moving another capturable control makes it the one being learned.
        feed ({ 0xB0, 8, 127 }, 1030);
        EXPECT_EQ (engine().learn.seenKey, "cc7/1/8");
        // The message that makes a control the seen one is itself swallowed, although CC 8 is
        // mapped to dim.
        EXPECT_FALSE (loader.dim);

        // A 14-bit pair: CC 7 then CC 39 within 20 ms keeps CC 7 seen and swallows both.
        feed ({ 0xB0, 7, 1 }, 2000);
        // 15 ms after CC 7, and 32 numbers above it, so it is read as the low half of one fader
        // and not as a new control.
        feed ({ 0xB0, 39, 1 }, 2015);
        EXPECT_EQ (engine().learn.seenKey, "cc7/1/7");
        EXPECT_TRUE (engine().learn.pairSeen);
        EXPECT_EQ (loader.volumeGestures, 0);
        // CC 39 long after CC 7 is a control of its own.
        feed ({ 0xB0, 7, 1 }, 3000);
        feed ({ 0xB0, 39, 1 }, 3100);
        EXPECT_EQ (engine().learn.seenKey, "cc7/1/39");

        // Cancelling gives the controls back to their mappings: the next CC 7 makes the first
        // volume gesture of this test.
        control->learnCancel();
        feed ({ 0xB0, 7, 127 }, 4000);
        EXPECT_EQ (loader.volumeGestures, 1);
    });
}

TEST_F (MidiControlTest, ArmedLearnDescribesTheSeenControlForItsTarget)
{
    start (withMappings (""));
    runOnMessageThread ([&] {
        control->learnStart ("volume");
        feed ({ 0xB0, 1, 5 });
        // stateVar describes the moment it is called, so it has to be fetched again after later
        // messages.
        auto learn = control->stateVar()["learn"];
        EXPECT_EQ (learn["seenType"].toString(), "cc7");
        EXPECT_EQ (learn["seenDevice"].toString(), "Dev");
        EXPECT_TRUE ((bool) learn["usable"]);
        // The choices depend on both the target and the seen control: volume on a CC gets the
        // absolute and relative modes, and the snapshot below gets only momentary.
        EXPECT_EQ (midi::settingsText (learn["modes"]), R"(["absolute", "relative1", "relative2", "relative3"])");
        EXPECT_TRUE ((bool) learn["canBe14bit"]);
        EXPECT_EQ (learn["defaultMode"].toString(), "absolute");
        EXPECT_TRUE ((bool) learn["defaultSoftTakeover"]);

        // Arming again without a cancel moves learn to the new target, and the control is fed
        // again to be seen for it.
        control->learnStart ("snapshot.3");
        feed ({ 0xB0, 1, 6 });
        learn = control->stateVar()["learn"];
        EXPECT_EQ (midi::settingsText (learn["modes"]), R"(["momentary"])");
        EXPECT_FALSE ((bool) learn["canBe14bit"]);
        EXPECT_FALSE ((bool) learn["defaultSoftTakeover"]);

        // Target ids are case-sensitive. "Volume" is the display name, not the id.
        EXPECT_EQ (control->learnStart ("Volume")["error"].toString(), "Unknown target: Volume");
    });
}

TEST_F (MidiControlTest, CommittingLearnBindsLogsAndPersists)
{
    start (withMappings (""));
    runOnMessageThread ([&] {
        // From here on the list holds only what the commits cause.
        persisted.clear();
        control->learnStart ("volume");
        // Empty options are accepted. The refusal comes from there being no captured control to
        // bind.
        EXPECT_EQ (control->learnCommit ({})["error"].toString(), "Nothing learned yet");
        // Status 0x99 is a note on for channel 10. Learn captures it and shows it as unusable, and
        // the commit refuses it because a note cannot carry a continuous volume.
        feed ({ 0x99, 60, 100 });
        EXPECT_EQ (control->learnCommit ({})["error"].toString(), "Note 60 ch 10 cannot control Volume");
        EXPECT_FALSE ((bool) control->stateVar()["learn"]["usable"]);

        feed ({ 0xB0, 1, 64 });
        // expectedKey is the control the caller was showing. If another one has been captured
        // since, the commit is refused so that nothing unseen gets bound. Learn stays armed, as
        // the successful commit below shows.
        EXPECT_EQ (control->learnCommit (parse (R"({"expectedKey": "cc7/1/2"})"))["error"].toString(),
                   "The MIDI input changed, check it and press OK again");
        EXPECT_EQ (control->learnCommit (5)["error"].toString(), "Learn options must be an object");
        const auto state = control->learnCommit (parse (R"({"expectedKey": "cc7/1/1"})"));
        EXPECT_FALSE (state.getDynamicObject()->hasProperty ("error"));
        // A commit ends learn but keeps the target and the seen control in the state, so the
        // result can still be shown until a cancel clears it.
        EXPECT_FALSE ((bool) state["learn"]["active"]);
        EXPECT_EQ (state["learn"]["target"].toString(), "volume");
        ASSERT_EQ (state["mappings"].size(), 1);
        EXPECT_EQ (state["mappings"][0]["sourceText"].toString(), "CC 1 ch 1");
        EXPECT_EQ (state["mappings"][0]["device"].toString(), "Dev");
        // None of the refused commits persisted anything.
        EXPECT_EQ (persisted.size(), 1u);

        // Learned again with a 14-bit option: the learn state shows the pair's text.
        control->learnStart ("volume");
        // Only the high half was seen. The cc14 option alone adds the partner, 1 + 32 = 33.
        feed ({ 0xB0, 1, 64 });
        const auto pair = control->learnCommit (parse (R"({"type": "cc14"})"));
        EXPECT_EQ (pair["learn"]["seenText"].toString(), "CC 1+33 ch 1 (14-bit)");
        EXPECT_EQ (pair["mappings"][0]["type"].toString(), "cc14");

        control->learnCancel();
        const auto cleared = control->stateVar()["learn"];
        EXPECT_EQ (cleared["target"].toString(), "");
        EXPECT_EQ (cleared["defaultMode"].toString(), "");
    });
    EXPECT_EQ (countLines ("learn bound: volume <- CC 1 ch 1 (Dev) absolute soft-takeover"), 1);
    // One line for each learnStart. Refused commits do not arm learn again.
    EXPECT_EQ (countLines ("learn armed: volume"), 2);
}

TEST_F (MidiControlTest, StartLogsItsMappingsAndRewritesOnlyAChangedObject)
{
    const auto unchanged = withMappings ("");
    start (unchanged);
    EXPECT_EQ (countLines ("start: 0 mapping(s), devices idle: nothing mapped"), 1);
    // The settings read back to the same object, so there is nothing to write.
    EXPECT_TRUE (persisted.empty());
    runOnMessageThread ([&] {
        const auto state = control->stateVar();
        EXPECT_TRUE ((bool) state["idle"]);
        // Idle means closed because no mapping needs the device. It is a normal state, so the
        // error text stays empty.
        EXPECT_TRUE ((bool) state["devices"][0]["idle"]);
        EXPECT_EQ (state["devices"][0]["error"].toString(), "");
        // Arming with nothing mapped opens the inputs; cancelling closes them again.
        control->learnStart ("mute");
        EXPECT_TRUE (engine().hub.entries[0]->open);
        control->learnCancel();
        EXPECT_FALSE (engine().hub.entries[0]->open);
        engine().stop();
    });
    EXPECT_EQ (countLines ("devices active"), 1);
    EXPECT_EQ (countLines ("devices idle: nothing mapped"), 1);
}

TEST_F (MidiControlTest, AStoredObjectWithADroppedEntryIsHandedBackRebuilt)
{
    start (withMappings (R"({"target": "volume", "type": "cc7", "channel": 1, "number": 7}, {"target": "nothing"})"));
    // Has to stop the test, because the next check indexes the list.
    ASSERT_EQ (persisted.size(), 1u);
    // The rebuilt object drops the entry with the unknown target and spells out the defaults of
    // the kept one: mode absolute, soft takeover on and an empty device name. The comparison is of
    // text, so the order of the keys counts too.
    EXPECT_EQ (persisted[0], R"({"devices": [{"id": "dev1", "name": "Dev", "occurrence": 0, "enabled": true}], )"
                             R"("mappings": [{"target": "volume", "type": "cc7", "channel": 1, "number": 7, "mode": "absolute", )"
                             R"("softTakeover": true, "device": ""}]})");
    EXPECT_EQ (countLines ("start: 1 mapping(s)"), 1);
    EXPECT_EQ (countLines ("midi: 1 stored entries not readable"), 1);
}

TEST_F (MidiControlTest, AFailedOpenIsRetriedEveryTwoSecondsWhileInputsAreWanted)
{
    // Set before start, so that the very first open fails and the retry clock is needed. The
    // mapping below matters as well: without one the inputs stay idle and no open is tried.
    inputs->setOpenFails ("dev1", true);
    start (withMappings (R"({"target": "dim", "type": "cc7", "channel": 1, "number": 3})"));
    runOnMessageThread ([&] {
        EXPECT_TRUE (clock->running);
        EXPECT_EQ (clock->period, 2000);
        // Runs one retry at once, so the test does not wait for the two-second period.
        clock->tick();
        EXPECT_FALSE (engine().hub.entries[0]->open);
    });
    inputs->setOpenFails ("dev1", false);
    runOnMessageThread ([&] {
        clock->tick();
        EXPECT_TRUE (engine().hub.entries[0]->open);
        // With no failed open left, the clock stops and does not keep ticking for nothing.
        EXPECT_FALSE (clock->running);
    });
    EXPECT_EQ (countLines ("device opened: Dev [dev1]"), 1);
}

TEST_F (MidiControlTest, ASelfTestRunsNoInputAndRefusesLearn)
{
    // The flag has to be set before start, which reads it to decide whether to run any input.
    runOnMessageThread ([&] { control->selfTest = true; });
    start (withMappings (R"({"target": "dim", "type": "cc7", "channel": 1, "number": 3})"));
    runOnMessageThread ([&] {
        EXPECT_EQ (control->learnStart ("dim")["error"].toString(), "MIDI is off during a self-test");
        EXPECT_FALSE ((bool) control->stateVar()["available"]);
        // "dev1" is plugged in, yet it is not listed.
        EXPECT_EQ (control->stateVar()["devices"].size(), 0);
        // With the flag cleared after a stop, learn is still refused but for another reason, which
        // tells the two refusals apart.
        engine().stop();
        control->selfTest = false;
        EXPECT_EQ (control->learnStart ("dim")["error"].toString(), "MIDI is not running");
    });
    EXPECT_EQ (inputs->successfulOpens ("dev1"), 0);
    // Not even the usual start line is logged.
    EXPECT_TRUE (midiLines().isEmpty());
}

// Losing the pickup would make the volume fader go dead until it met the volume again, just
// because another mapping was edited.
TEST_F (MidiControlTest, EditingOneMappingKeepsThePickupOfAnUnchangedOne)
{
    start (withMappings (R"({"target": "volume", "type": "cc7", "channel": 1, "number": 7},
                            {"target": "bypass", "type": "cc7", "channel": 1, "number": 8})"));
    runOnMessageThread ([&] {
        loader.setGain (engine().positionToGain (0.5f, false));
        // 64 / 127 is about 0.504, within one step of 0.5, so a single message picks the fader up.
        feed ({ 0xB0, 7, 64 });
        ASSERT_TRUE (engine().mappings[0].pickedUp);
        auto list = engine().copyMappings();
        list[1].mode = midi::Mode::momentary;
        // Plants a value so that the reset to -1 below can be seen, as no message was fed to this
        // mapping.
        engine().mappings[1].lastRaw = 127;
        // The edited list is handed over whole, with the target that was edited. Runtime state
        // carries over for the unchanged volume mapping, and the bypass mapping starts afresh.
        engine().setMappings (list, "bypass");
        EXPECT_TRUE (engine().mappings[0].pickedUp);
        EXPECT_EQ (engine().mappings[1].lastRaw, -1);
    });
}

TEST_F (MidiControlTest, ATouchedTargetBecomesLastTouchedOnTheMessageThread)
{
    start (withMappings (""));
    control->noteTouched ("nonsense"); // from this (non-message) thread
    control->noteTouched ("dim");
    control->noteTouched ("mute");
    // The touches are passed on to the message thread, so the state is read only after they have
    // run. The last one wins.
    flushMessages();
    runOnMessageThread ([&] {
        EXPECT_EQ (control->stateVar()["lastTouched"]["target"].toString(), "mute");
        EXPECT_EQ (control->stateVar()["lastTouched"]["name"].toString(), "Mute");
        // Arms learn for that target without naming it.
        const auto armed = control->learnLastTouched();
        EXPECT_EQ (armed["learn"]["target"].toString(), "mute");
    });
}
} // namespace
