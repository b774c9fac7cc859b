// The knob's turns and presses on a real processor: the host gestures of its volume, dim
// and bypass parameters, what the editors and the embedding host are told, the end of an
// open gesture when the host stops playing, and what reaches a linked instance.

#include "engine_mode_test_support.h"
#include "snapshot_page_test_support.h"

#include "common/knob/knob_local_frame.h"
#include "plugin/snapshots/snapshot_slot_fingerprint.h"
#include "support/fake_tilmet.h"

#include <cmath>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

/** A parameter's change gestures and values as the host sees them. */
class HostSide final : public juce::AudioProcessorParameter::Listener
{
public:
    // The value arrives normalised and is kept with two decimals, so a switch going on reads
    // "value 1.00" and one going off "value 0.00".
    void parameterValueChanged (int, float value) override { events.add ("value " + juce::String (value, 2)); }
    void parameterGestureChanged (int, bool starting) override { events.add (starting ? "begin" : "end"); }

    juce::StringArray events; // message thread
};

class KnobOnProcessor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = makeProcessor (ChannelVariant::plain);
        auto& core = processor->core();
        core.hostParams.volumeParam->addListener (&volume);
        core.hostParams.dimParam->addListener (&dim);
        core.hostParams.bypassParam->addListener (&bypass);
        core.notices.onUserParameterEdit = [this] (const juce::String& id) { touched.add (id); };
        runOnMessageThread ([this] { processor->core().notices.addProcessorListener (&listener); });
    }

    void TearDown() override
    {
        auto& core = processor->core();
        // The listeners are members of this fixture and are taken off before the processor goes;
        // this one is removed on the message thread, as it was added.
        runOnMessageThread ([this] { processor->core().notices.removeProcessorListener (&listener); });
        core.notices.onUserParameterEdit = nullptr;
        core.hostParams.volumeParam->removeListener (&volume);
        core.hostParams.dimParam->removeListener (&dim);
        core.hostParams.bypassParam->removeListener (&bypass);
        processor.reset();
    }

    /** Runs knob work on the message thread inside a user action, as the knob tick does. */
    void asTick (const std::function<void (KnobPlugin::KnobParameterControl&)>& work)
    {
        runOnMessageThread ([&] {
            const LinkedUserEditScope scope;
            work (processor->core().knob);
        });
    }

    ProcessorPtr processor;
    HostSide volume, dim, bypass;
    RecordingListener listener;
    juce::StringArray touched;
};

TEST_F (KnobOnProcessor, ARunOfTurnsIsOneVolumeGestureUntilTheKnobRests)
{
    asTick ([] (auto& knob) {
        // Turns count in hundredths of a decibel: two of -100 make -2 dB, a gain of 10^-0.1 or
        // about 0.79. The last turn is at 1020 ms and the knob rests after 200 ms, so the gesture
        // is still open at 1219 and closes at 1220.
        knob.applyTurn (-100, true, 5, 1000);
        knob.applyTurn (-100, true, 6, 1020);
        knob.endGestureIfIdle (1219);
    });
    EXPECT_NEAR (processor->core().hostParams.volumeParam->get(), std::pow (10.0f, -0.1f), 1.0e-4f);
    // The three events are the begin and two values; an end or a second begin between the turns
    // would add to them.
    EXPECT_EQ (volume.events.size(), 3) << volume.events.joinIntoString (", ");
    EXPECT_EQ (volume.events[0], "begin");
    EXPECT_EQ (touched, juce::StringArray ("volume", "volume"));
    EXPECT_EQ (processor->core().knob.echo(), 6);

    asTick ([] (auto& knob) { knob.endGestureIfIdle (1220); });
    EXPECT_EQ (volume.events.strings.getLast(), "end");
}

TEST_F (KnobOnProcessor, PressesSwitchEachParameterInAGestureOfItsOwn)
{
    asTick ([] (auto& knob) {
        EXPECT_TRUE (knob.applyPress (3, 2));
        EXPECT_TRUE (knob.applyPress (2, 2));
        EXPECT_TRUE (knob.applyPress (1, 2));
        EXPECT_TRUE (knob.applyPress (3, 2));
    });
    EXPECT_EQ (bypass.events, juce::StringArray ("begin", "value 1.00", "end", "begin", "value 0.00", "end"));
    EXPECT_EQ (dim.events, juce::StringArray ("begin", "value 1.00", "end"));
    // Mute has no host listener in this fixture, so its state is read from the controls; the
    // editors and onUserParameterEdit are told of it like the other two.
    EXPECT_TRUE (processor->core().controls.muted.load());
    EXPECT_EQ (listener.take(), juce::StringArray ("bypass", "dim", "mute", "bypass"));
    EXPECT_EQ (touched, juce::StringArray ("bypass", "dim", "mute", "bypass"));
}

TEST_F (KnobOnProcessor, ADimCommitKeepsTheAudibleLevelWithTheDimOff)
{
    auto& core = processor->core();
    core.controls.dimGain.store (0.1f);
    core.controls.gainLimit.store (true);
    runOnMessageThread ([&] {
        setPlainValue (*core.hostParams.volumeParam, 2.0f); // +6 dB, set before the limit came on
        core.hostParams.dimParam->setValueNotifyingHost (1.0f);
    });
    asTick ([] (auto& knob) { EXPECT_TRUE (knob.applyPress (7, 2)); });
    // The limit holds the volume of 2.0 to 1.0, and the dim gain of 0.1 makes that 0.1 at the ear.
    // The commit writes this 0.1 into the volume and turns the dim off, so the level stays the
    // same; the raw 2.0 would give 0.2, a jump of 6 dB.
    EXPECT_NEAR (core.hostParams.volumeParam->get(), 0.1f, 1.0e-4f);
    EXPECT_FALSE (core.hostParams.dimParam->get());
    // One edit is reported, for the volume, although the dim parameter changed too.
    EXPECT_EQ (touched, juce::StringArray ("volume"));
}

TEST_F (KnobOnProcessor, StoppingPlaybackEndsAnOpenGesture)
{
    asTick ([] (auto& knob) { knob.applyTurn (50, false, 0, 0); });
    ASSERT_TRUE (processor->core().knob.isGestureOpen());
    processor->releaseResources(); // the host's thread
    // releaseResources() is called off the message thread and the gesture is ended on it, so the
    // message has to be delivered before the check.
    flushMessages();
    EXPECT_FALSE (processor->core().knob.isGestureOpen());
    EXPECT_EQ (volume.events.strings.getLast(), "end");
}

class KnobLinked : public LinkedPairTest<::testing::Test>
{
};

TEST_F (KnobLinked, TurnsAndPressesReachTheLinkedInstance)
{
    runOnMessageThread ([this] {
        const LinkedUserEditScope scope;
        a->core().knob.applyTurn (-600, false, 0, 0);
        a->core().knob.endGesture();
        EXPECT_TRUE (a->core().knob.applyPress (3, 2));
    });
    // A turn of -600 is -6 dB, a gain of about 0.5. The linked instance follows with a delay, so
    // its values are waited for.
    const float expected = std::pow (10.0f, -0.3f);
    EXPECT_TRUE (waitUntil ([&] { return std::abs (b->core().hostParams.volumeParam->get() - expected) < 1.0e-3f; }, 5000))
        << b->core().hostParams.volumeParam->get();
    EXPECT_TRUE (waitUntil ([&] { return b->core().hostParams.bypassParam->get(); }, 5000));
}

//==============================================================================
// The knob on the fake knob helper's local channel, as the running plug-in has it.

constexpr std::uint32_t kKnobInstanceId = 7;
// The frame carries the slot in one byte, where the core's -1 for no current slot arrives as 255.
constexpr std::uint8_t kNoActiveSlot = 255;

class KnobOnTheChannel : public PagedProcessorTest
{
protected:
    void SetUp() override
    {
        // The helper has to listen and know its id before the base class sets up the processor.
        ASSERT_TRUE (tilmet.isListening()) << tilmet.error();
        tilmet.setRegisteredId (kKnobInstanceId);
        PagedProcessorTest::SetUp();
    }

    /** The active slot of the last L_SNAPSHOTS frame the instance sent; -1 before one. */
    int lastListedActiveSlot() const
    {
        // Later frames overwrite earlier ones, so the last list wins. The size check covers both
        // bytes that are read: 2 holds the frame type and 10 the active slot.
        int active = -1;
        for (const auto& frame : tilmet.frames())
            if (frame.size() >= 8 + 4 && frame[2] == LocalFrame::L_SNAPSHOTS)
                active = frame[10];
        return active;
    }

    void becomeTheKnobsTarget()
    {
        const std::uint8_t on = 1;
        // A frame cannot be delivered until the instance's client is there, so sending is repeated
        // until it succeeds. Call this after prepareToPlay(), which starts the client.
        ASSERT_TRUE (waitUntil ([this, &on] { return tilmet.sendFrame (LocalFrame::makeFrame (LocalFrame::L_TARGET, kKnobInstanceId, &on, 1)); }));
    }

    FakeTilmet tilmet; // on the runtime folder of the fixture's home
};

TEST_F (KnobOnTheChannel, AfterAHostRestoreTheKnobIsToldTheRestoredCurrentSlot)
{
    auto slot = namedSlot ("Evening");
    slot.calFileUuid = "ab12-cd";
    slot.eqJson = eqWithMasterDb (-2.0);
    ASSERT_TRUE (putSlot (*processor, 2, slot));

    // A session saved while slot 2 was current.
    auto& position = processor->core().position;
    const SnapshotSlotFingerprint fingerprint (slot);
    // The current slot is kept as a pair, an identity taken from the slot's content and the index;
    // both are set before the save.
    position.activeSnapshotIdentity.set ({ fingerprint.fileUuid, fingerprint.eqHash });
    position.activeSnapshotSlot.store (2);
    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    // With both cleared again the first list says 255, so the 2 that is awaited later has to come
    // from the restored state.
    position.activeSnapshotIdentity.set ({});
    position.activeSnapshotSlot.store (-1);

    processor->prepareToPlay (48000.0, 256); // starts the knob client
    becomeTheKnobsTarget();
    ASSERT_TRUE (waitUntil ([this] { return lastListedActiveSlot() == kNoActiveSlot; })) << "the list without a current slot";

    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_TRUE (waitUntil ([this] { return lastListedActiveSlot() == 2; })) << lastListedActiveSlot();
    EXPECT_EQ (position.activeSnapshotSlot.load(), 2);
}
} // namespace
