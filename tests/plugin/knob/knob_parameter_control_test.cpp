// The knob's turns and presses on a host that records what they do, with the volume on a
// real host parameter of the processor's range (a linear gain, 0.0001 to 4.0 with the
// processor's skew), so that the float round trips of the parameter are the real ones.

#include "plugin/knob/knob_parameter_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace
{
using RezovErizo::KnobPlugin::DeltaApplier;
using RezovErizo::KnobPlugin::KnobParameterControl;
using RezovErizo::KnobPlugin::RangedGainParam;

// The interval 0 leaves the range continuous, and the skew of 0.3 gives the low gains more of the
// normalised travel. The lower end, 0.0001, is -80 dB, so this range cannot hold true silence.
juce::NormalisableRange<float> processorVolumeRange()
{
    return { 0.0001f, 4.0f, 0.0f, 0.3f, false };
}

/** The instance as a list of what the knob did to it. */
class RecordingHost final : public KnobParameterControl::Host
{
public:
    // gain refers to parameter, so parameter must stay declared before it. The default of 1.0 is 0
    // dB, where tests that set no gain begin.
    explicit RecordingHost (juce::NormalisableRange<float> range = processorVolumeRange())
        : parameter (juce::ParameterID { "volume", 1 }, "Volume", range, 1.0f), gain (parameter)
    {
    }

    RezovErizo::KnobPlugin::GainParam& volume() override { return gain; }
    void beginVolumeGesture() override { events.push_back ("begin"); }
    void endVolumeGesture() override { events.push_back ("end"); }
    bool gainLimitOn() const override { return gainLimit; }
    float dimFactor() const override { return dimGain; }
    bool dimOn() const override { return dim; }
    bool bypassOn() const override { return bypass; }
    void toggleMute() override
    {
        muted = ! muted;
        events.push_back (muted ? "mute 1" : "mute 0");
    }
    void setDimWithGesture (bool on) override
    {
        dim = on;
        events.push_back (on ? "dim 1" : "dim 0");
    }
    void setBypassWithGesture (bool on) override
    {
        bypass = on;
        events.push_back (on ? "bypass 1" : "bypass 0");
    }
    // The flag tells the host whether the knob already holds a gesture open; here it just shows in
    // the event text.
    void setVolumeGain (float g, bool withinOpenGesture) override
    {
        parameter.setValueNotifyingHost (parameter.convertTo0to1 (g));
        events.push_back ("set volume" + juce::String (withinOpenGesture ? " in gesture" : ""));
    }
    // The attempt is logged even when it is set to fail, so a refused recall can be told from one
    // never tried.
    bool beginRecall (int slot) override
    {
        events.push_back ("recall " + juce::String (slot));
        return recallStarts;
    }
    void publishVolume() override { events.push_back ("publish volume"); }
    void touched (const juce::String& id) override { events.push_back ("touched " + id); }
    // Tasks are kept and not run, so a test can look at the state before the message thread would
    // get to them.
    void post (std::function<void()> task) override { posted.push_back (std::move (task)); }

    /** The events since the last call. */
    std::vector<juce::String> take() { return std::exchange (events, {}); }
    void setGain (float g) { parameter.setValueNotifyingHost (parameter.convertTo0to1 (g)); }
    // Hundredths of a decibel as a whole number: a gain of 0.5 is -602.
    int level() const { return DeltaApplier::levelOfGain (gain.value()); }

    juce::AudioParameterFloat parameter;
    RangedGainParam gain;
    bool gainLimit = true;
    float dimGain = 0.1f;
    bool dim = false;
    bool bypass = false;
    bool muted = false;
    bool recallStarts = true;
    std::vector<juce::String> events;
    std::vector<std::function<void()>> posted;
};

struct TurnCase
{
    const char* name;
    bool gainLimit;
    float startGain;
    std::vector<int> deltas;
    int level; // hundredths of a dB, where the last turn aimed
};

// GoogleTest uses this to print a failing case by name instead of dumping its bytes.
void PrintTo (const TurnCase& c, std::ostream* os) { *os << c.name; }

class KnobTurns : public ::testing::TestWithParam<TurnCase>
{
};

TEST_P (KnobTurns, MoveTheVolumeByHundredthsOfADecibelWithinTheLimits)
{
    const auto& c = GetParam();
    // A start at gain 0 needs a range that reaches 0, because the processor's range would lift it
    // to 0.0001.
    RecordingHost host (c.startGain == 0.0f ? juce::NormalisableRange<float> (0.0f, 4.0f) : processorVolumeRange());
    host.gainLimit = c.gainLimit;
    host.setGain (c.startGain);
    KnobParameterControl knob (host);

    std::int64_t now = 0;
    for (const auto delta : c.deltas)
        knob.applyTurn (delta, false, 0, now += 20);

    // The level is turned back into a gain, 10^(level / 2000), so -600 expects about 0.501. The
    // tolerance scales with the gain, which keeps the check equally strict at -80 dB and at +12
    // dB.
    EXPECT_NEAR (host.gain.value(), std::pow (10.0f, c.level / 2000.0f), 2.0e-5f * std::pow (10.0f, c.level / 2000.0f));
    EXPECT_EQ (host.level(), c.level);
}

// One turn moves at most 600, so -30000 gives -600. Three turns of 600 from 0 dB stop at 1204, as
// the top gain 4.0 is 12.04 dB. From 0.0002, about -7398, two turns of -600 pass -7998 and stop at
// -8000. Silence counts as -8000, so +100 gives -7900. With the limit on, a volume already at +600
// may go down but not further up, and it is not pulled to 0 by an upward turn.
INSTANTIATE_TEST_SUITE_P (
    Turns, KnobTurns,
    ::testing::Values (TurnCase { "UpAtTheGainLimitStaysAtZero", true, 1.0f, { 100 }, 0 },
                       TurnCase { "DownFromZero", true, 1.0f, { -100 }, -100 },
                       TurnCase { "UpToTwelveDecibelsWithoutTheLimit", false, 1.0f, { 600, 600, 600 }, 1204 },
                       TurnCase { "AboveTheLimitSwitchedOnLaterNeverUp", true, 1.99526f, { 50 }, 600 },
                       TurnCase { "AboveTheLimitSwitchedOnLaterDown", true, 1.99526f, { -50 }, 550 },
                       TurnCase { "AHugeDeltaMovesSixDecibels", true, 1.0f, { -30000 }, -600 },
                       TurnCase { "TenSmallStepsAreExactlyATenthOfADecibel", false, 1.0f, { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 }, 10 },
                       TurnCase { "NeverBelowMinusEightyDecibels", true, 0.0002f, { -600, -600 }, -8000 },
                       TurnCase { "FromSilenceUpFromMinusEighty", true, 0.0f, { 100 }, -7900 }),
    [] (const auto& info) { return std::string (info.param.name); });

// The second and third arguments say whether the turn carries an echo id and which one. The id has
// to survive turns without one until it is explicitly invalidated.
TEST (KnobTurn, PublishesTheVolumeAndKeepsTheLastEchoId)
{
    RecordingHost host;
    KnobParameterControl knob (host);
    knob.applyTurn (-10, true, 77, 0);
    EXPECT_EQ (host.take(), (std::vector<juce::String> { "begin", "publish volume", "touched volume" }));
    ASSERT_TRUE (knob.hasEcho());
    EXPECT_EQ (knob.echo(), 77);

    knob.applyTurn (-10, false, 0, 20);
    EXPECT_EQ (knob.echo(), 77) << "a turn without an id keeps the last one";
    knob.invalidateEcho();
    EXPECT_FALSE (knob.hasEcho());
}

// The applier remembers the level it aimed at, so small steps add up without rounding, but it must
// drop that memory when the parameter has moved. Here the second turn starts from about -602 and
// ends near -702; going on from the remembered -100 would give -200.
TEST (KnobTurn, ADriftedParameterIsReadAgain)
{
    RecordingHost host;
    KnobParameterControl knob (host);
    knob.applyTurn (-100, false, 0, 0);
    host.setGain (0.5f); // moved by the page or the host meanwhile
    knob.applyTurn (-100, false, 0, 20);
    EXPECT_EQ (host.level(), DeltaApplier::levelOfGain (0.5f) - 100);
}

TEST (KnobGesture, RenewsEveryFiveSecondsAndEndsAfterTwoHundredMillisecondsIdle)
{
    RecordingHost host;
    KnobParameterControl knob (host);
    // The volume is at 0 dB with the limit on, so these turns can't raise it; they open and extend
    // the gesture and publish all the same.
    knob.applyTurn (1, false, 0, 1000);
    EXPECT_EQ (host.take().front(), "begin");

    knob.applyTurn (1, false, 0, 5999); // 4999 ms after the gesture began
    EXPECT_EQ (host.take(), (std::vector<juce::String> { "publish volume", "touched volume" }));
    knob.applyTurn (1, false, 0, 6000); // 5000 ms after
    // The old gesture is closed before the new one begins, so the host never sees two open at
    // once, and the volume is published inside the new one.
    EXPECT_EQ (host.take(), (std::vector<juce::String> { "end", "begin", "publish volume", "touched volume" }));

    // Idle time counts from the last turn at 6000, not from the start of the gesture: 199 ms keeps
    // it open, 200 ms closes it.
    knob.endGestureIfIdle (6199);
    EXPECT_TRUE (knob.isGestureOpen());
    knob.endGestureIfIdle (6200);
    EXPECT_FALSE (knob.isGestureOpen());
    EXPECT_EQ (host.take(), (std::vector<juce::String> { "end" }));
    knob.endGesture();
    EXPECT_TRUE (host.take().empty()) << "a closed gesture is not closed twice";
}

TEST (KnobGesture, AStopFromAnyThreadClosesItOnTheMessageThread)
{
    RecordingHost host;
    KnobParameterControl knob (host);
    knob.applyTurn (1, false, 0, 0);
    host.take();
    knob.endGestureFromAnyThread();
    EXPECT_TRUE (knob.isGestureOpen()) << "only posted";
    ASSERT_EQ (host.posted.size(), 1u);
    // Running the stored task plays the part of the message thread; the end event must not appear
    // before this.
    host.posted.front()();
    EXPECT_FALSE (knob.isGestureOpen());
    EXPECT_EQ (host.take(), (std::vector<juce::String> { "end" }));
}

struct PressCase
{
    const char* name;
    std::uint8_t code;
    bool dimOn;
    bool recallStarts;
    // What applyPress returns. It is true for a recall that did not start, where the missing
    // "touched" event is what shows the failure.
    bool changed;
    std::vector<juce::String> events;
};

void PrintTo (const PressCase& c, std::ostream* os) { *os << c.name; }

class KnobPresses : public ::testing::TestWithParam<PressCase>
{
};

TEST_P (KnobPresses, ActAsTheirCodeSays)
{
    const auto& c = GetParam();
    RecordingHost host;
    host.dim = c.dimOn;
    host.recallStarts = c.recallStarts;
    KnobParameterControl knob (host);

    // The presses act with this kind alone; the kinds tested further down do nothing.
    EXPECT_EQ (knob.applyPress (c.code, KnobParameterControl::kPressKindActed), c.changed);
    EXPECT_EQ (host.take(), c.events);
}

// Codes 16 to 25 are the slots 0 to 9, while the touched names count from 1: code 16 recalls slot
// 0 and touches snapshot.1. The codes 4, 8, 15 and 26 lie just outside the ones in use and must do
// nothing, as must 7 while the dim is off.
INSTANTIATE_TEST_SUITE_P (
    Presses, KnobPresses,
    ::testing::Values (PressCase { "Mute", 1, false, true, true, { "mute 1", "touched mute" } },
                       PressCase { "DimOn", 2, false, true, true, { "dim 1", "touched dim" } },
                       PressCase { "DimOff", 2, true, true, true, { "dim 0", "touched dim" } },
                       PressCase { "Bypass", 3, false, true, true, { "bypass 1", "touched bypass" } },
                       PressCase { "DimCommitWithoutDim", 7, false, true, false, {} },
                       PressCase { "FirstSlot", 16, false, true, true, { "recall 0", "touched snapshot.1" } },
                       PressCase { "TenthSlot", 25, false, true, true, { "recall 9", "touched snapshot.10" } },
                       PressCase { "RecallThatDidNotStart", 18, false, false, true, { "recall 2" } },
                       PressCase { "PastTheSlots", 26, false, true, false, {} },
                       PressCase { "Four", 4, false, true, false, {} },
                       PressCase { "Eight", 8, false, true, false, {} },
                       PressCase { "Fifteen", 15, false, true, false, {} }),
    [] (const auto& info) { return std::string (info.param.name); });

// Code 1 would toggle the mute with the right kind, so the kind is what stops it here.
TEST (KnobPress, OfAnotherKindDoesNothing)
{
    RecordingHost host;
    KnobParameterControl knob (host);
    for (const std::uint8_t kind : { 0, 1, 3 })
        EXPECT_FALSE (knob.applyPress (1, kind));
    EXPECT_TRUE (host.take().empty());
}

// Committing the dim makes the dimmed level the new volume and then switches the dim off, so what
// is heard stays the same.
TEST (KnobDimCommit, KeepsTheAudibleLevelAndTurnsTheDimOff)
{
    RecordingHost host;
    host.dim = true;
    host.gainLimit = true;
    host.dimGain = 0.1f;
    host.setGain (1.99526f); // +6 dB, above the limit switched on later
    KnobParameterControl knob (host);

    EXPECT_TRUE (knob.applyPress (7, 2));
    // The base of 1.99526 counts as 1.0 under the limit, and times 0.1 that gives 0.1. Without the
    // cap the result would be about 0.2, louder than what was heard.
    EXPECT_NEAR (host.gain.value(), 0.1f, 1.0e-6f) << "the limit holds the base at unity";
    // The volume is lowered before the dim goes off; the other way round, the undimmed level would
    // be let through in between.
    EXPECT_EQ (host.take(), (std::vector<juce::String> { "set volume", "dim 0", "touched volume" }));

    // Inside an open knob gesture the volume is only set.
    host.dim = true;
    // The turn leaves its gesture open, so the commit must not begin a second one around its own
    // change.
    knob.applyTurn (1, false, 0, 0);
    host.take();
    EXPECT_TRUE (knob.applyPress (7, 2));
    EXPECT_EQ (host.take().front(), "set volume in gesture");
}

// 0.5 times 0.0001 is 0.00005, below the 0.0001 at the bottom of the volume range. Committing
// would make the sound louder than it was, so the press changes nothing and the dim stays on.
TEST (KnobDimCommit, BelowMinusEightyDecibelsIsRefused)
{
    RecordingHost host;
    host.dim = true;
    host.dimGain = 0.0001f;
    host.setGain (0.5f); // dimmed: about -86 dB
    KnobParameterControl knob (host);
    EXPECT_FALSE (knob.applyPress (7, 2));
    EXPECT_TRUE (host.take().empty());
    EXPECT_TRUE (host.dim);
}
} // namespace
