// The metering page's functions on a processor: their argument rules, the meter channels'
// mute and solo flags and display names, mute, dim and dim amount, the fullscreen meter
// and the spectrum switches, what each tells the editors and which push the page state.

#include "engine_mode_test_support.h"

#include <set>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

/** The page: its state pushes and the size-limit requests of the fullscreen meter. */
class MeteringPageSink final : public PageSink
{
public:
    // Scripts sent to the page are dropped; the tests look at state pushes and size-limit
    // requests, nothing else.
    void evaluateJavascript (const juce::String&) override {}
    // Counts the push and ignores its argument, so both kinds of push weigh the same.
    void pushState (bool) override { ++pushes; }
    void updateSizeLimits (bool restoreSavedSize) override { sizeLimitCalls.push_back (restoreSavedSize); }

    // Grows over the whole test and is not reset; call() takes the difference around one function
    // call.
    std::size_t pushes = 0; // message thread
    // The arguments in order of arrival, so a test can check the sequence of requests and not just
    // the last one.
    std::vector<bool> sizeLimitCalls;
};

/** Records the dim parameter's change gestures and values as the host sees them. */
class HostSide final : public juce::AudioProcessorParameter::Listener
{
public:
    // The host is told the normalised value, between 0 and 1, so a bool parameter switched on is
    // recorded as "value 1".
    void parameterValueChanged (int, float value) override { events.push_back ("value " + juce::String (value)); }
    void parameterGestureChanged (int, bool starting) override { events.push_back (starting ? "begin" : "end"); }

    // Gestures and values share one list, which is what lets a test prove that the value arrived
    // between "begin" and "end".
    std::vector<juce::String> events;
};

// Fixture with one plain processor, a recording page and a recording listener. Inside this
// namespace its name hides the class of the same name in RezovErizo, so the tests must write
// RezovErizo::MeteringPage in full when they name a page function.
class MeteringPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A new processor for each test, so flags, names and levels set by one test cannot reach
        // the next.
        processor = makeProcessor (ChannelVariant::plain);
        runOnMessageThread ([this] {
            processor->core().attachPage (&page);
            processor->core().notices.addProcessorListener (&listener);
        });
        // Throws away whatever was recorded during the setup. From here on, take() returns just
        // the notices caused by the test itself.
        listener.take();
    }

    // The processor holds pointers to two members of this fixture, the page and the listener. Both
    // are taken off on the message thread, where they were put on, before the processor is
    // destroyed, so its destruction cannot call into them.
    void TearDown() override
    {
        runOnMessageThread ([this] {
            processor->core().notices.removeProcessorListener (&listener);
            processor->core().attachPage (nullptr);
        });
        processor.reset();
    }

    /** Calls a page function as the bridge does; returns the pushes during the call. */
    std::size_t call (PageFunction function, juce::Array<juce::var> args, int* completions = nullptr, bool* undefined = nullptr)
    {
        // Filled in by the lambda through a reference, as are the two optional results. That works
        // because runOnMessageThread returns after the lambda has run; a version that merely
        // queued it would return 0 and leave dangling references.
        std::size_t pushes = 0;
        runOnMessageThread ([&] {
            const auto before = page.pushes;
            int calls = 0;
            bool allVoid = true;
            // The completion may be called any number of times, so it is counted. allVoid starts
            // as true and stays true if the completion is never called, which is why a caller that
            // checks it must check the number of completions too.
            function (processor->core(), args, [&] (juce::var value) {
                ++calls;
                allVoid = allVoid && value.isVoid();
            });
            // Taken in the same message-thread task as the starting count. A push that the
            // function leaves for a later message is therefore not counted; a test expecting 1
            // demands a push before the function returns.
            pushes = page.pushes - before;
            if (completions != nullptr)
                *completions = calls;
            if (undefined != nullptr)
                *undefined = allVoid;
        });
        return pushes;
    }

    /** Channels whose flag is set. */
    static std::set<int> setChannels (const std::array<std::atomic<bool>, ProcessorCore::kMeterChannels>& flags)
    {
        // Arrays of atomics can be neither copied nor compared as a whole, so the flags are read
        // one by one into a set, which GoogleTest can compare and print. The reads are no common
        // snapshot; the tests call it when no toggle is running.
        std::set<int> channels;
        for (int c = 0; c < ProcessorCore::kMeterChannels; ++c)
            if (flags[(size_t) c].load())
                channels.insert (c);
        return channels;
    }

    // Writes every channel, not just the listed ones: { 9 } sets channel 9 and clears all others,
    // and an empty set clears the side. A listed number outside the channel range has no effect.
    static void setFlags (std::array<std::atomic<bool>, ProcessorCore::kMeterChannels>& flags, const std::set<int>& channels)
    {
        for (int c = 0; c < ProcessorCore::kMeterChannels; ++c)
            flags[(size_t) c].store (channels.count (c) != 0);
    }

    // Declared before the processor so that it is constructed first and destroyed last; SetUp()
    // makes the processor when it already exists.
    TempHome home;
    MeteringPageSink page;
    RecordingListener listener;
    ProcessorPtr processor;
};

//==============================================================================
struct CallCase
{
    // Becomes part of the GoogleTest test name, so it may hold letters and digits only and must be
    // unique within its table.
    const char* name;
    PageFunction function;
    juce::Array<juce::var> args;
    // Whether the call must push the page state once; false demands no push at all.
    bool pushes;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case by its name;
// without it a failure would show the raw bytes of the struct.
void PrintTo (const CallCase& c, std::ostream* os) { *os << c.name; }

// Each function appears twice, once with proper arguments and once with none. A new page function
// needs both rows, because the empty call is where reading a missing argument would show.
const CallCase callCases[] = {
    { "ToggleMeterMuteSolo", meteringPage (&RezovErizo::MeteringPage::toggleMeterMuteSolo), { "output", "mute", 1 }, true },
    { "ToggleMeterMuteSoloWithoutArguments", meteringPage (&RezovErizo::MeteringPage::toggleMeterMuteSolo), {}, true },
    { "SetMeterOutputDisplayName", meteringPage (&RezovErizo::MeteringPage::setMeterOutputDisplayName), { 0, "Left" }, true },
    { "SetMeterOutputDisplayNameWithoutArguments", meteringPage (&RezovErizo::MeteringPage::setMeterOutputDisplayName), {}, true },
    { "SetMeterInputDisplayName", meteringPage (&RezovErizo::MeteringPage::setMeterInputDisplayName), { 0, "Mic" }, true },
    { "SetMeterInputDisplayNameWithoutArguments", meteringPage (&RezovErizo::MeteringPage::setMeterInputDisplayName), {}, true },
    { "SetMute", meteringPage (&RezovErizo::MeteringPage::setMute), { true }, true },
    { "SetMuteWithoutArguments", meteringPage (&RezovErizo::MeteringPage::setMute), {}, true },
    { "SetDimAmount", meteringPage (&RezovErizo::MeteringPage::setDimAmount), { -12.0 }, true },
    { "SetDimAmountWithoutArguments", meteringPage (&RezovErizo::MeteringPage::setDimAmount), {}, true },
    { "SetDim", meteringPage (&RezovErizo::MeteringPage::setDim), { true }, true },
    { "SetDimWithoutArguments", meteringPage (&RezovErizo::MeteringPage::setDim), {}, true },
    { "SetMeterFullscreen", meteringPage (&RezovErizo::MeteringPage::setMeterFullscreen), { true }, true },
    { "SetMeterFullscreenWithoutArguments", meteringPage (&RezovErizo::MeteringPage::setMeterFullscreen), {}, true },
    { "SetSpectrumActive", meteringPage (&RezovErizo::MeteringPage::setSpectrumActive), { false }, false },
    { "SetSpectrumActiveWithoutArguments", meteringPage (&RezovErizo::MeteringPage::setSpectrumActive), {}, false },
    { "SetSpectrumSource", meteringPage (&RezovErizo::MeteringPage::setSpectrumSource), { 1 }, true },
    { "SetSpectrumSourceWithoutArguments", meteringPage (&RezovErizo::MeteringPage::setSpectrumSource), {}, true },
    { "SetShowExtraChannels", meteringPage (&RezovErizo::MeteringPage::setShowExtraChannels), { true }, true },
    { "SetShowExtraChannelsWithoutArguments", meteringPage (&RezovErizo::MeteringPage::setShowExtraChannels), {}, true },
};

// Adds the case parameter to the common fixture, so the parameterised test has the same processor,
// page and call() as the plain ones.
class MeteringPageCall : public MeteringPage, public ::testing::WithParamInterface<CallCase>
{
};

// The contract shared by all page functions: the completion runs exactly once, with a void value,
// before the function returns. A second or a missing completion fails just as a returned value
// does.
TEST_P (MeteringPageCall, CompletesOnceWithNoValueAndPushesUnlessItIsTheSpectrumSwitch)
{
    const auto& c = GetParam();
    int completions = 0;
    bool undefined = false;
    // An exact count, so a function that pushes twice fails as well. Calls without arguments still
    // push, except for setSpectrumActive, which pushes in neither row.
    EXPECT_EQ (call (c.function, c.args, &completions, &undefined), c.pushes ? 1u : 0u);
    EXPECT_EQ (completions, 1);
    EXPECT_TRUE (undefined);
    // A call without arguments has nothing to tell the editors.
    if (c.args.isEmpty())
    {
        EXPECT_TRUE (listener.take().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P (Functions, MeteringPageCall, ::testing::ValuesIn (callCases),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
/** Flags of one side before and after one toggle. */
struct ToggleCase
{
    const char* name;
    // Side, kind, channel and an optional fourth value; true there makes the toggle exclusive.
    juce::Array<juce::var> args;
    std::set<int> muteBefore, soloBefore;
    std::set<int> muteAfter, soloAfter;
    // Stated by hand and not derived from the arguments, because a side word such as "left" has to
    // land on the output side.
    bool inputSide;
    const char* notified; // nullptr: nothing
};

void PrintTo (const ToggleCase& c, std::ostream* os) { *os << c.name; }

class MeterToggle : public MeteringPage, public ::testing::WithParamInterface<ToggleCase>
{
};

// Mute and solo exclude each other on one channel: with input solos { 2, 5 }, muting input 2 gives
// mutes { 2 } and solos { 5 }. The notice names the kind that was toggled, not the one cleared
// along with it.
TEST_P (MeterToggle, ChangesTheFlagsOfOneSideAsTheAltKeySays)
{
    const auto& c = GetParam();
    // References to the live arrays of the processor, so the same names serve for preparing the
    // flags and for reading the result.
    auto& mute = c.inputSide ? processor->core().controls.inputMuteFlags : processor->core().controls.outputMuteFlags;
    auto& solo = c.inputSide ? processor->core().controls.inputSoloFlags : processor->core().controls.outputSoloFlags;
    auto& otherMute = c.inputSide ? processor->core().controls.outputMuteFlags : processor->core().controls.inputMuteFlags;
    setFlags (mute, c.muteBefore);
    setFlags (solo, c.soloBefore);
    // A marker on the side that must stay untouched. An empty set would not reveal a toggle that
    // clears the wrong side; losing channel 9 does.
    setFlags (otherMute, { 9 });

    // One push is expected in every row, including those where the channel is refused and no flag
    // changes.
    EXPECT_EQ (call (meteringPage (&RezovErizo::MeteringPage::toggleMeterMuteSolo), c.args), 1u);
    EXPECT_EQ (setChannels (mute), c.muteAfter);
    EXPECT_EQ (setChannels (solo), c.soloAfter);
    EXPECT_EQ (setChannels (otherMute), std::set<int> { 9 });
    const auto ids = listener.take();
    if (c.notified == nullptr)
        EXPECT_TRUE (ids.isEmpty());
    else
        EXPECT_EQ (ids, juce::StringArray (c.notified));
}

// The exclusive rows show the two outcomes. With solos { 1, 3 }, an exclusive solo of 3 leaves { 3
// }; with { 3 } alone it leaves none. An exclusive mute of 6 turns mutes { 1, 2 } into { 6 } and
// takes 6 out of the solos, but leaves 7 there. Channels 127 and 128 mark the upper edge, -1 the
// lower one.
INSTANTIATE_TEST_SUITE_P (
    Toggles, MeterToggle,
    ::testing::Values (
        ToggleCase { "MuteOneOutput", { "output", "mute", 4 }, {}, {}, { 4 }, {}, false, "outputMute" },
        ToggleCase { "MuteAgainUnmutes", { "output", "mute", 4 }, { 4 }, {}, {}, {}, false, "outputMute" },
        ToggleCase { "MutingASoloedChannelClearsItsSolo", { "input", "mute", 2 }, {}, { 2, 5 }, { 2 }, { 5 }, true, "inputMute" },
        ToggleCase { "SoloingAMutedChannelClearsItsMute", { "input", "solo", 2 }, { 2, 3 }, {}, { 3 }, { 2 }, true, "inputSolo" },
        ToggleCase { "ExclusiveSoloLeavesOnlyThatChannel", { "output", "solo", 3, true }, {}, { 1, 3 }, {}, { 3 }, false, "outputSolo" },
        ToggleCase { "ExclusiveSoloOfTheOnlySoloClearsIt", { "output", "solo", 3, true }, {}, { 3 }, {}, {}, false, "outputSolo" },
        ToggleCase { "ExclusiveMuteKeepsOtherChannelsSolo", { "output", "mute", 6, true }, { 1, 2 }, { 6, 7 }, { 6 }, { 7 }, false, "outputMute" },
        ToggleCase { "OtherSideWordsMeanOutput", { "left", "mute", 0 }, {}, {}, { 0 }, {}, false, "outputMute" },
        ToggleCase { "OtherKindWordsMeanMute", { "input", "solos", 127 }, {}, {}, { 127 }, {}, true, "inputMute" },
        ToggleCase { "ChannelAsText", { "input", "solo", "12" }, {}, {}, {}, { 12 }, true, "inputSolo" },
        ToggleCase { "Channel128ChangesNothing", { "output", "mute", 128 }, { 1 }, { 2 }, { 1 }, { 2 }, false, nullptr },
        ToggleCase { "ChannelMinusOneChangesNothing", { "input", "solo", -1 }, { 1 }, { 2 }, { 1 }, { 2 }, true, nullptr },
        ToggleCase { "NoChannelChangesNothing", { "output", "mute" }, { 1 }, {}, { 1 }, {}, false, nullptr }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (MeteringPage, DisplayNamesAreTrimmedAndOnlyExistingChannelsNamed)
{
    // Three inputs and two outputs exist, all with empty names. The sizes of these lists decide
    // which indices can be named: 0 to 2 for inputs, 0 to 1 for outputs.
    processor->core().displayNames.set ({ juce::StringArray ("", "", ""), juce::StringArray ("", "") });
    call (meteringPage (&RezovErizo::MeteringPage::setMeterInputDisplayName), { 1, "  Sub \t" });
    // Index 3 is one past the last input. The list must neither grow nor change, and the same
    // holds for -1 in the next call.
    call (meteringPage (&RezovErizo::MeteringPage::setMeterInputDisplayName), { 3, "Beyond" });
    call (meteringPage (&RezovErizo::MeteringPage::setMeterInputDisplayName), { -1, "Before" });
    call (meteringPage (&RezovErizo::MeteringPage::setMeterOutputDisplayName), { 0, "Left" });
    call (meteringPage (&RezovErizo::MeteringPage::setMeterOutputDisplayName), { 1, "Right" });
    call (meteringPage (&RezovErizo::MeteringPage::setMeterOutputDisplayName), { 1 }); // no text: the default name again
    // The index may come as text; "0" addresses the first output and replaces "Left".
    call (meteringPage (&RezovErizo::MeteringPage::setMeterOutputDisplayName), { "0", "From text" });

    const auto names = processor->core().displayNames.get();
    EXPECT_EQ (names.inputs, juce::StringArray ("", "Sub", ""));
    // Output 1 was "Right" for a moment and is empty again after the call that gave no text.
    EXPECT_EQ (names.outputs, juce::StringArray ("From text", ""));
}

TEST_F (MeteringPage, MuteIsNotifiedAndToldToTheEmbeddingHost)
{
    juce::StringArray edits;
    // The callback refers to the local list, so it has to be removed before the test ends and the
    // list goes away.
    processor->core().notices.onUserParameterEdit = [&edits] (const juce::String& id) { edits.add (id); };

    call (meteringPage (&RezovErizo::MeteringPage::setMute), { true });
    EXPECT_TRUE (processor->core().controls.muted.load());
    // The page may send a number in place of a bool; 0 counts as false.
    call (meteringPage (&RezovErizo::MeteringPage::setMute), { 0 });
    EXPECT_FALSE (processor->core().controls.muted.load());
    // Switching on and switching off each give one notice to the editors and one edit to the
    // embedding host, under the same id.
    EXPECT_EQ (listener.take(), juce::StringArray ("mute", "mute"));
    EXPECT_EQ (edits, juce::StringArray ("mute", "mute"));
    processor->core().notices.onUserParameterEdit = nullptr;
}

// Follows the flag into the audio path: the call comes first, then one block is processed, then
// the gain is read. It checks the target of the gain and not the samples, which may still be
// ramping down; the target must be exactly zero.
TEST_F (MeteringPage, MuteSilencesTheOutputGain)
{
    prepare (*processor, 48000.0, 64);
    call (meteringPage (&RezovErizo::MeteringPage::setMute), { true });
    auto buffer = noiseBuffer (2, 64, 7);
    runBlock (*processor, buffer);
    EXPECT_EQ (processor->core().audioPath.getTargetGain(), 0.0f);
}

struct DimCase
{
    const char* name;
    // A var, because the page may send the amount as a number or as text.
    juce::var argument;
    float db;
    // The linear factor for db, 10 to the power of db / 20: -20 dB gives 0.1, -80 dB gives 0.0001
    // and -6 dB about 0.501187.
    float gain;
};

void PrintTo (const DimCase& c, std::ostream* os) { *os << c.name; }

class DimAmount : public MeteringPage, public ::testing::WithParamInterface<DimCase>
{
};

// The amount is kept twice, in decibels by the page object and as a linear gain in an atomic among
// the controls. Both have to show the limited value, otherwise the page and the sound would
// disagree.
TEST_P (DimAmount, IsHeldWithinMinusEightyAndZeroDecibels)
{
    const auto& c = GetParam();
    call (meteringPage (&RezovErizo::MeteringPage::setDimAmount), { c.argument });
    EXPECT_FLOAT_EQ (processor->core().meteringPage.dimAmountDb, c.db);
    // The tolerance is relative to the expected gain. A fixed one of 1.0e-5 would be a tenth of
    // the gain at -80 dB and far too coarse there.
    EXPECT_NEAR (processor->core().controls.dimGain.load(), c.gain, c.gain * 1.0e-5f);
    EXPECT_EQ (listener.take(), juce::StringArray ("dimAmount"));
}

// Minus infinity is treated as a very low level and ends at -80 dB, while the value that is not a
// number has a test of its own because it is ignored.
INSTANTIATE_TEST_SUITE_P (Amounts, DimAmount,
                          ::testing::Values (DimCase { "BelowTheFloor", -100.0, -80.0f, 1.0e-4f },
                                             DimCase { "AboveZero", 3.0, 0.0f, 1.0f },
                                             DimCase { "Within", -20.0, -20.0f, 0.1f },
                                             DimCase { "AsText", "-6", -6.0f, 0.501187f },
                                             DimCase { "Infinite", -std::numeric_limits<double>::infinity(), -80.0f, 1.0e-4f }),
                          [] (const auto& info) { return std::string (info.param.name); });

// NaN compares false with both limits, so limiting by comparison would let it through. The level
// set just before has to survive in both places, in decibels and as a gain.
TEST_F (MeteringPage, DimAmountThatIsNotANumberKeepsTheLevel)
{
    call (meteringPage (&RezovErizo::MeteringPage::setDimAmount), { -20.0 });
    call (meteringPage (&RezovErizo::MeteringPage::setDimAmount), { std::numeric_limits<double>::quiet_NaN() });
    EXPECT_FLOAT_EQ (processor->core().meteringPage.dimAmountDb, -20.0f);
    EXPECT_NEAR (processor->core().controls.dimGain.load(), 0.1f, 1.0e-6f);
}

TEST_F (MeteringPage, DimIsOneHostGestureAndReachesTheOutputGain)
{
    HostSide host;
    // The listener is a local object and must be removed from the parameter before it goes out of
    // scope.
    processor->core().hostParams.dimParam->addListener (&host);
    juce::StringArray edits;
    processor->core().notices.onUserParameterEdit = [&edits] (const juce::String& id) { edits.add (id); };

    prepare (*processor, 48000.0, 64);
    call (meteringPage (&RezovErizo::MeteringPage::setDimAmount), { -20.0 });
    // Drops the notice of the dim amount, so the next take() holds the one from setDim alone.
    listener.take();
    call (meteringPage (&RezovErizo::MeteringPage::setDim), { true });
    EXPECT_TRUE (processor->core().hostParams.dimParam->get());
    // The value change must lie inside one gesture; hosts use the begin and end to record
    // automation as a single edit.
    EXPECT_EQ (host.events, (std::vector<juce::String> { "begin", "value 1", "end" }));
    EXPECT_EQ (listener.take(), juce::StringArray ("dim"));
    // The callback was already installed when setDimAmount ran, yet "dim" is the only entry: the
    // amount is not reported as a user parameter edit, the switch is.
    EXPECT_EQ (edits, juce::StringArray ("dim"));

    auto buffer = noiseBuffer (2, 64, 3);
    runBlock (*processor, buffer);
    // With dim on, the target gain is that of the dim amount, here -20 dB or 0.1.
    EXPECT_NEAR (processor->core().audioPath.getTargetGain(), 0.1f, 1.0e-6f);

    call (meteringPage (&RezovErizo::MeteringPage::setDim), { false });
    EXPECT_FALSE (processor->core().hostParams.dimParam->get());
    processor->core().hostParams.dimParam->removeListener (&host);
    processor->core().notices.onUserParameterEdit = nullptr;
}

TEST_F (MeteringPage, FullscreenMeterAsksTheEditorForItsSizeLimits)
{
    call (meteringPage (&RezovErizo::MeteringPage::setMeterFullscreen), { true });
    EXPECT_TRUE (processor->core().meteringPage.meterFullscreen);
    call (meteringPage (&RezovErizo::MeteringPage::setMeterFullscreen), { false });
    // Read back on the message thread, where the page recorded the requests.
    EXPECT_FALSE (processor->core().meteringPage.meterFullscreen);
    // Only switching it off restores the saved size.
    runOnMessageThread ([this] { EXPECT_EQ (page.sizeLimitCalls, (std::vector<bool> { false, true })); });
    EXPECT_EQ (listener.take(), juce::StringArray ("meterFullscreen", "meterFullscreen"));
}

// Two conditions have to hold together, an attached editor and the page's request. The test sets
// the editor flag directly and goes through the combinations: editor alone, both, editor alone
// again, request alone.
TEST_F (MeteringPage, SpectrumIsEnabledOnlyWhileAnEditorShowsThePageAndThePageAsks)
{
    auto& analyser = processor->core().spectrumAnalyzer;
    analyser.editorAttached.store (true);
    EXPECT_FALSE (analyser.isEnabled());
    call (meteringPage (&RezovErizo::MeteringPage::setSpectrumActive), { true });
    EXPECT_TRUE (analyser.isEnabled());
    call (meteringPage (&RezovErizo::MeteringPage::setSpectrumActive), { false });
    EXPECT_FALSE (analyser.isEnabled());

    // Without an editor the page's request does not enable it.
    analyser.editorAttached.store (false);
    call (meteringPage (&RezovErizo::MeteringPage::setSpectrumActive), { true });
    EXPECT_FALSE (analyser.isEnabled());
    // The switch is silent: three calls and not one notice, in line with the missing state push.
    EXPECT_TRUE (listener.take().isEmpty());
}

// Of the values tried, 1 selects the output and the others the input. The counter moves when that
// choice changes, not when the number does: 2 switches to the input and counts 2, the following 0
// means the input again and leaves it at 2, and "1" then counts 3.
TEST_F (MeteringPage, SpectrumSourceCountsOnlyRealChanges)
{
    struct Step
    {
        juce::var source;
        bool output;
        // The running total after the step, not its increase.
        int counter;
    };
    const Step steps[] = { { 1, true, 1 }, { 1, true, 1 }, { 2, false, 2 }, { 0, false, 2 }, { "1", true, 3 }, { -1, false, 4 } };
    for (const auto& step : steps)
    {
        call (meteringPage (&RezovErizo::MeteringPage::setSpectrumSource), { step.source });
        EXPECT_EQ (processor->core().spectrumAnalyzer.sourceIsOutput(), step.output) << step.source.toString();
        EXPECT_EQ (processor->core().spectrumAnalyzer.configCounter.load(), (std::uint32_t) step.counter) << step.source.toString();
    }
    // Notices do not follow the counter: all six calls give one, although two of them changed
    // nothing.
    EXPECT_EQ (listener.take().size(), 6);
}

TEST_F (MeteringPage, ShowExtraChannelsIsNotified)
{
    call (meteringPage (&RezovErizo::MeteringPage::setShowExtraChannels), { true });
    EXPECT_TRUE (processor->core().meteringPage.showExtraChannels);
    EXPECT_EQ (listener.take(), juce::StringArray ("showExtraChannels"));
}
//==============================================================================
struct AudioCase
{
    const char* name;
    // Argument lists for toggleMeterMuteSolo, applied in this order before any audio runs.
    std::vector<juce::Array<juce::var>> toggles;
    // Whether output channels 0 and 1 must be silent in the last block.
    bool firstSilent, secondSilent;
};

void PrintTo (const AudioCase& c, std::ostream* os) { *os << c.name; }

class MeterFlagsInTheAudio : public MeteringPage, public ::testing::WithParamInterface<AudioCase>
{
};

// The calibration routes input k to output k (gain and delay): what the page toggles
// silences the channels the block processing says.
TEST_P (MeterFlagsInTheAudio, SilenceTheChannelsTheyName)
{
    const auto& c = GetParam();
    // Asserted, since without the loaded calibration the results per channel would say nothing
    // about the flags.
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    flushMessages();
    prepare (*processor, 48000.0, 64);
    // Background work has to be finished before the blocks run, so that nothing still changes the
    // processing while the output is judged.
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
    for (const auto& toggle : c.toggles)
        call (meteringPage (&RezovErizo::MeteringPage::toggleMeterMuteSolo), toggle);

    // Lives outside the loop because the checks below look at the last block, after all ramps.
    juce::AudioBuffer<float> buffer;
    for (int b = 0; b < 150; ++b) // 200 ms: the mute ramps have closed, the fade-in has settled
    {
        // A different seed for each block gives fresh noise, so the input does not repeat with the
        // block length.
        buffer = noiseBuffer (2, 64, 100u + (unsigned) b);
        runBlock (*processor, buffer);
    }
    // Silence means a peak below 1.0e-6, that is -120 dB, and not exactly zero. The comparison is
    // matched against the flag, so a channel that should sound fails if it is silent.
    EXPECT_EQ (buffer.getMagnitude (0, 0, 64) < 1.0e-6f, c.firstSilent) << buffer.getMagnitude (0, 0, 64);
    EXPECT_EQ (buffer.getMagnitude (1, 0, 64) < 1.0e-6f, c.secondSilent) << buffer.getMagnitude (1, 0, 64);
    // Holds in every row, also where input 0 is muted or left out of a solo.
    EXPECT_GT (processor->core().audioPath.takeInputPeak (0), 0.1f); // inputs are metered before their mute
}

// A solo acts by silencing the channels that have none: soloing output 1 silences output 0, while
// soloing both inputs silences neither. In the exclusive row the second toggle takes the solo from
// output 0, so that channel falls silent.
INSTANTIATE_TEST_SUITE_P (
    Flags, MeterFlagsInTheAudio,
    ::testing::Values (AudioCase { "Nothing", {}, false, false },
                       AudioCase { "InputMute", { { "input", "mute", 0 } }, true, false },
                       AudioCase { "OutputMute", { { "output", "mute", 1 } }, false, true },
                       AudioCase { "OutputSolo", { { "output", "solo", 1 } }, true, false },
                       AudioCase { "InputSoloOfBoth", { { "input", "solo", 0 }, { "input", "solo", 1 } }, false, false },
                       AudioCase { "SoloThenExclusiveSoloOfTheOther", { { "output", "solo", 0 }, { "output", "solo", 1, true } }, true, false },
                       AudioCase { "MuteUndone", { { "input", "mute", 1 }, { "input", "mute", 1 } }, false, false }),
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
