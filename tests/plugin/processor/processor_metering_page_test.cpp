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
    void evaluateJavascript (const juce::String&) override {}
    void pushState (bool) override { ++pushes; }
    void updateSizeLimits (bool restoreSavedSize) override { sizeLimitCalls.push_back (restoreSavedSize); }

    std::size_t pushes = 0; // message thread
    std::vector<bool> sizeLimitCalls;
};

/** Records the dim parameter's change gestures and values as the host sees them. */
class HostSide final : public juce::AudioProcessorParameter::Listener
{
public:
    void parameterValueChanged (int, float value) override { events.push_back ("value " + juce::String (value)); }
    void parameterGestureChanged (int, bool starting) override { events.push_back (starting ? "begin" : "end"); }

    std::vector<juce::String> events;
};

class MeteringPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = makeProcessor (ChannelVariant::plain);
        runOnMessageThread ([this] {
            processor->attachPage (&page);
            processor->addProcessorListener (&listener);
        });
        listener.take();
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            processor->removeProcessorListener (&listener);
            processor->attachPage (nullptr);
        });
        processor.reset();
    }

    /** Calls a page function as the bridge does; returns the pushes during the call. */
    std::size_t call (PageFunction function, juce::Array<juce::var> args, int* completions = nullptr, bool* undefined = nullptr)
    {
        std::size_t pushes = 0;
        runOnMessageThread ([&] {
            const auto before = page.pushes;
            int calls = 0;
            bool allVoid = true;
            (processor.get()->*function) (args, [&] (juce::var value) {
                ++calls;
                allVoid = allVoid && value.isVoid();
            });
            pushes = page.pushes - before;
            if (completions != nullptr)
                *completions = calls;
            if (undefined != nullptr)
                *undefined = allVoid;
        });
        return pushes;
    }

    /** Channels whose flag is set. */
    static std::set<int> setChannels (const std::array<std::atomic<bool>, RezovErizoProcessor::kMeterChannels>& flags)
    {
        std::set<int> channels;
        for (int c = 0; c < RezovErizoProcessor::kMeterChannels; ++c)
            if (flags[(size_t) c].load())
                channels.insert (c);
        return channels;
    }

    static void setFlags (std::array<std::atomic<bool>, RezovErizoProcessor::kMeterChannels>& flags, const std::set<int>& channels)
    {
        for (int c = 0; c < RezovErizoProcessor::kMeterChannels; ++c)
            flags[(size_t) c].store (channels.count (c) != 0);
    }

    TempHome home;
    MeteringPageSink page;
    RecordingListener listener;
    ProcessorPtr processor;
};

//==============================================================================
struct CallCase
{
    const char* name;
    PageFunction function;
    juce::Array<juce::var> args;
    bool pushes;
};

void PrintTo (const CallCase& c, std::ostream* os) { *os << c.name; }

const CallCase callCases[] = {
    { "ToggleMeterMuteSolo", &RezovErizoProcessor::toggleMeterMuteSolo, { "output", "mute", 1 }, true },
    { "ToggleMeterMuteSoloWithoutArguments", &RezovErizoProcessor::toggleMeterMuteSolo, {}, true },
    { "SetMeterOutputDisplayName", &RezovErizoProcessor::setMeterOutputDisplayName, { 0, "Left" }, true },
    { "SetMeterOutputDisplayNameWithoutArguments", &RezovErizoProcessor::setMeterOutputDisplayName, {}, true },
    { "SetMeterInputDisplayName", &RezovErizoProcessor::setMeterInputDisplayName, { 0, "Mic" }, true },
    { "SetMeterInputDisplayNameWithoutArguments", &RezovErizoProcessor::setMeterInputDisplayName, {}, true },
    { "SetMute", &RezovErizoProcessor::setMute, { true }, true },
    { "SetMuteWithoutArguments", &RezovErizoProcessor::setMute, {}, true },
    { "SetDimAmount", &RezovErizoProcessor::setDimAmount, { -12.0 }, true },
    { "SetDimAmountWithoutArguments", &RezovErizoProcessor::setDimAmount, {}, true },
    { "SetDim", &RezovErizoProcessor::setDim, { true }, true },
    { "SetDimWithoutArguments", &RezovErizoProcessor::setDim, {}, true },
    { "SetMeterFullscreen", &RezovErizoProcessor::setMeterFullscreen, { true }, true },
    { "SetMeterFullscreenWithoutArguments", &RezovErizoProcessor::setMeterFullscreen, {}, true },
    { "SetSpectrumActive", &RezovErizoProcessor::setSpectrumActive, { false }, false },
    { "SetSpectrumActiveWithoutArguments", &RezovErizoProcessor::setSpectrumActive, {}, false },
    { "SetSpectrumSource", &RezovErizoProcessor::setSpectrumSource, { 1 }, true },
    { "SetSpectrumSourceWithoutArguments", &RezovErizoProcessor::setSpectrumSource, {}, true },
    { "SetShowExtraChannels", &RezovErizoProcessor::setShowExtraChannels, { true }, true },
    { "SetShowExtraChannelsWithoutArguments", &RezovErizoProcessor::setShowExtraChannels, {}, true },
};

class MeteringPageCall : public MeteringPage, public ::testing::WithParamInterface<CallCase>
{
};

TEST_P (MeteringPageCall, CompletesOnceWithNoValueAndPushesUnlessItIsTheSpectrumSwitch)
{
    const auto& c = GetParam();
    int completions = 0;
    bool undefined = false;
    EXPECT_EQ (call (c.function, c.args, &completions, &undefined), c.pushes ? 1u : 0u);
    EXPECT_EQ (completions, 1);
    EXPECT_TRUE (undefined);
    // A call without arguments has nothing to tell the editors.
    if (c.args.isEmpty())
        EXPECT_TRUE (listener.take().isEmpty());
}

INSTANTIATE_TEST_SUITE_P (Functions, MeteringPageCall, ::testing::ValuesIn (callCases),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
/** Flags of one side before and after one toggle. */
struct ToggleCase
{
    const char* name;
    juce::Array<juce::var> args;
    std::set<int> muteBefore, soloBefore;
    std::set<int> muteAfter, soloAfter;
    bool inputSide;
    const char* notified; // nullptr: nothing
};

void PrintTo (const ToggleCase& c, std::ostream* os) { *os << c.name; }

class MeterToggle : public MeteringPage, public ::testing::WithParamInterface<ToggleCase>
{
};

TEST_P (MeterToggle, ChangesTheFlagsOfOneSideAsTheAltKeySays)
{
    const auto& c = GetParam();
    auto& mute = c.inputSide ? processor->inputMuteFlags : processor->outputMuteFlags;
    auto& solo = c.inputSide ? processor->inputSoloFlags : processor->outputSoloFlags;
    auto& otherMute = c.inputSide ? processor->outputMuteFlags : processor->inputMuteFlags;
    setFlags (mute, c.muteBefore);
    setFlags (solo, c.soloBefore);
    setFlags (otherMute, { 9 });

    EXPECT_EQ (call (&RezovErizoProcessor::toggleMeterMuteSolo, c.args), 1u);
    EXPECT_EQ (setChannels (mute), c.muteAfter);
    EXPECT_EQ (setChannels (solo), c.soloAfter);
    EXPECT_EQ (setChannels (otherMute), std::set<int> { 9 });
    const auto ids = listener.take();
    if (c.notified == nullptr)
        EXPECT_TRUE (ids.isEmpty());
    else
        EXPECT_EQ (ids, juce::StringArray (c.notified));
}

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
    {
        const std::lock_guard<std::mutex> lock (processor->displayOverridesMutex);
        processor->inputDisplayOverrides = juce::StringArray ("", "", "");
        processor->outputDisplayOverrides = juce::StringArray ("", "");
    }
    call (&RezovErizoProcessor::setMeterInputDisplayName, { 1, "  Sub \t" });
    call (&RezovErizoProcessor::setMeterInputDisplayName, { 3, "Beyond" });
    call (&RezovErizoProcessor::setMeterInputDisplayName, { -1, "Before" });
    call (&RezovErizoProcessor::setMeterOutputDisplayName, { 0, "Left" });
    call (&RezovErizoProcessor::setMeterOutputDisplayName, { 1, "Right" });
    call (&RezovErizoProcessor::setMeterOutputDisplayName, { 1 }); // no text: the default name again
    call (&RezovErizoProcessor::setMeterOutputDisplayName, { "0", "From text" });

    const std::lock_guard<std::mutex> lock (processor->displayOverridesMutex);
    EXPECT_EQ (processor->inputDisplayOverrides, juce::StringArray ("", "Sub", ""));
    EXPECT_EQ (processor->outputDisplayOverrides, juce::StringArray ("From text", ""));
}

TEST_F (MeteringPage, MuteIsNotifiedAndToldToTheEmbeddingHost)
{
    juce::StringArray edits;
    processor->onUserParameterEdit = [&edits] (const juce::String& id) { edits.add (id); };

    call (&RezovErizoProcessor::setMute, { true });
    EXPECT_TRUE (processor->muted.load());
    call (&RezovErizoProcessor::setMute, { 0 });
    EXPECT_FALSE (processor->muted.load());
    EXPECT_EQ (listener.take(), juce::StringArray ("mute", "mute"));
    EXPECT_EQ (edits, juce::StringArray ("mute", "mute"));
    processor->onUserParameterEdit = nullptr;
}

TEST_F (MeteringPage, MuteSilencesTheOutputGain)
{
    prepare (*processor, 48000.0, 64);
    call (&RezovErizoProcessor::setMute, { true });
    auto buffer = noiseBuffer (2, 64, 7);
    runBlock (*processor, buffer);
    EXPECT_EQ (processor->getTargetGain(), 0.0f);
}

struct DimCase
{
    const char* name;
    juce::var argument;
    float db;
    float gain;
};

void PrintTo (const DimCase& c, std::ostream* os) { *os << c.name; }

class DimAmount : public MeteringPage, public ::testing::WithParamInterface<DimCase>
{
};

TEST_P (DimAmount, IsHeldWithinMinusEightyAndZeroDecibels)
{
    const auto& c = GetParam();
    call (&RezovErizoProcessor::setDimAmount, { c.argument });
    EXPECT_FLOAT_EQ (processor->dimAmountDb, c.db);
    EXPECT_NEAR (processor->dimGain.load(), c.gain, c.gain * 1.0e-5f);
    EXPECT_EQ (listener.take(), juce::StringArray ("dimAmount"));
}

INSTANTIATE_TEST_SUITE_P (Amounts, DimAmount,
                          ::testing::Values (DimCase { "BelowTheFloor", -100.0, -80.0f, 1.0e-4f },
                                             DimCase { "AboveZero", 3.0, 0.0f, 1.0f },
                                             DimCase { "Within", -20.0, -20.0f, 0.1f },
                                             DimCase { "AsText", "-6", -6.0f, 0.501187f },
                                             DimCase { "Infinite", -std::numeric_limits<double>::infinity(), -80.0f, 1.0e-4f }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (MeteringPage, DimAmountThatIsNotANumberKeepsTheLevel)
{
    call (&RezovErizoProcessor::setDimAmount, { -20.0 });
    call (&RezovErizoProcessor::setDimAmount, { std::numeric_limits<double>::quiet_NaN() });
    EXPECT_FLOAT_EQ (processor->dimAmountDb, -20.0f);
    EXPECT_NEAR (processor->dimGain.load(), 0.1f, 1.0e-6f);
}

TEST_F (MeteringPage, DimIsOneHostGestureAndReachesTheOutputGain)
{
    HostSide host;
    processor->dimParam->addListener (&host);
    juce::StringArray edits;
    processor->onUserParameterEdit = [&edits] (const juce::String& id) { edits.add (id); };

    prepare (*processor, 48000.0, 64);
    call (&RezovErizoProcessor::setDimAmount, { -20.0 });
    listener.take();
    call (&RezovErizoProcessor::setDim, { true });
    EXPECT_TRUE (processor->dimParam->get());
    EXPECT_EQ (host.events, (std::vector<juce::String> { "begin", "value 1", "end" }));
    EXPECT_EQ (listener.take(), juce::StringArray ("dim"));
    EXPECT_EQ (edits, juce::StringArray ("dim"));

    auto buffer = noiseBuffer (2, 64, 3);
    runBlock (*processor, buffer);
    EXPECT_NEAR (processor->getTargetGain(), 0.1f, 1.0e-6f);

    call (&RezovErizoProcessor::setDim, { false });
    EXPECT_FALSE (processor->dimParam->get());
    processor->dimParam->removeListener (&host);
    processor->onUserParameterEdit = nullptr;
}

TEST_F (MeteringPage, FullscreenMeterAsksTheEditorForItsSizeLimits)
{
    call (&RezovErizoProcessor::setMeterFullscreen, { true });
    EXPECT_TRUE (processor->meterFullscreen);
    call (&RezovErizoProcessor::setMeterFullscreen, { false });
    EXPECT_FALSE (processor->meterFullscreen);
    // Only switching it off restores the saved size.
    runOnMessageThread ([this] { EXPECT_EQ (page.sizeLimitCalls, (std::vector<bool> { false, true })); });
    EXPECT_EQ (listener.take(), juce::StringArray ("meterFullscreen", "meterFullscreen"));
}

TEST_F (MeteringPage, SpectrumRunsOnlyWhileThePageShowsIt)
{
    EXPECT_FALSE (processor->spectrumAnalyzer.isRunning());
    call (&RezovErizoProcessor::setSpectrumActive, { true });
    EXPECT_TRUE (processor->spectrumAnalyzer.isRunning());
    call (&RezovErizoProcessor::setSpectrumActive, { false });
    EXPECT_FALSE (processor->spectrumAnalyzer.isRunning());

    // A disabled analyser stays stopped although the page shows it.
    processor->spectrumAnalyzer.setEnabled (false);
    call (&RezovErizoProcessor::setSpectrumActive, { true });
    EXPECT_FALSE (processor->spectrumAnalyzer.isRunning());
    EXPECT_TRUE (listener.take().isEmpty());
}

TEST_F (MeteringPage, SpectrumSourceCountsOnlyRealChanges)
{
    struct Step
    {
        juce::var source;
        bool output;
        int counter;
    };
    const Step steps[] = { { 1, true, 1 }, { 1, true, 1 }, { 2, false, 2 }, { 0, false, 2 }, { "1", true, 3 }, { -1, false, 4 } };
    for (const auto& step : steps)
    {
        call (&RezovErizoProcessor::setSpectrumSource, { step.source });
        EXPECT_EQ ((processor->spectrumFlags.load() & RezovErizoProcessor::kSpectrumShowsOutput) != 0, step.output) << step.source.toString();
        EXPECT_EQ (processor->spectrumConfigCounter.load(), step.counter) << step.source.toString();
    }
    EXPECT_EQ (listener.take().size(), 6);
}

TEST_F (MeteringPage, ShowExtraChannelsIsNotified)
{
    call (&RezovErizoProcessor::setShowExtraChannels, { true });
    EXPECT_TRUE (processor->showExtraChannels);
    EXPECT_EQ (listener.take(), juce::StringArray ("showExtraChannels"));
}
//==============================================================================
struct AudioCase
{
    const char* name;
    std::vector<juce::Array<juce::var>> toggles;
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
    ASSERT_TRUE (processor->runCalibrationLoad (gainDelayCalibration()).wasOk());
    flushMessages();
    prepare (*processor, 48000.0, 64);
    ASSERT_TRUE (waitUntil ([this] { return processor->getInFlightWorkers() == 0; }));
    for (const auto& toggle : c.toggles)
        call (&RezovErizoProcessor::toggleMeterMuteSolo, toggle);

    juce::AudioBuffer<float> buffer;
    for (int b = 0; b < 150; ++b) // 200 ms: the mute ramps have closed, the fade-in has settled
    {
        buffer = noiseBuffer (2, 64, 100u + (unsigned) b);
        runBlock (*processor, buffer);
    }
    EXPECT_EQ (buffer.getMagnitude (0, 0, 64) < 1.0e-6f, c.firstSilent) << buffer.getMagnitude (0, 0, 64);
    EXPECT_EQ (buffer.getMagnitude (1, 0, 64) < 1.0e-6f, c.secondSilent) << buffer.getMagnitude (1, 0, 64);
    EXPECT_GT (processor->takeInputPeak (0), 0.1f); // inputs are metered before their mute
}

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
