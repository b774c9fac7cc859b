// The processor's object model as the host sees it: the twenty parameters with their
// texts, the fresh defaults, the names and buses of every build and the bus layouts each
// build accepts, set in process through setBusesLayout.

#include "processor_test_support.h"

#include "plugin/processor/host_channel_order.h"
#include "plugin/processor/parameter_texts.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Set = juce::AudioChannelSet;

// The cases bracket the floor of the scale. A gain of 4.0 is 20 * log10 (4) = 12.04 and shows as
// 12.0; 0.0001 is exactly -80 dB. A gain of 0.00001 would be -100 dB, and 0 has no finite
// logarithm, yet both come out as -80.0.
TEST (ParameterTexts, VolumeTextsShowOneDecimalOfDecibelsDownToMinus80)
{
    const struct
    {
        float value;
        const char* text;
    } cases[] = {
        { 1.0f, "0.0 dB" }, { 4.0f, "12.0 dB" }, { 0.5f, "-6.0 dB" }, { 0.0001f, "-80.0 dB" }, { 0.00001f, "-80.0 dB" }, { 0.0f, "-80.0 dB" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (volumeToText (c.value, 8), c.text) << c.value;
}

// A text without a number reads as 0 dB, so an emptied field gives gain 1.0 and not silence. The
// text round trip is not exact: gain 4.0 is written as "12.0 dB", which reads back as 3.981072.
TEST (ParameterTexts, VolumeTextReadsDecibelsWithOrWithoutTheUnit)
{
    const struct
    {
        const char* text;
        float gain;
    } cases[] = {
        { "-6.0 dB", 0.501187f }, { "-6", 0.501187f }, { "0", 1.0f }, { " dB", 1.0f }, { "", 1.0f }, { "12.0dB", 3.981072f }, { "  -20 dB  ", 0.1f },
    };
    // The expected gains are written to six decimals, so the tolerance is half a unit of their
    // last digit.
    for (const auto& c : cases)
        EXPECT_NEAR (textToVolume (c.text), c.gain, 5e-7f) << c.text;
}

// Zero and anything below it give "None", so a value outside the parameter's range of 0 to 16
// still has a text. Slots count from 1 here.
TEST (ParameterTexts, SnapshotTextIsNoneOrTheSlotNumber)
{
    EXPECT_EQ (snapshotToText (0, 4), "None");
    EXPECT_EQ (snapshotToText (-3, 4), "None");
    EXPECT_EQ (snapshotToText (1, 4), "1");
    EXPECT_EQ (snapshotToText (16, 4), "16");
}

// The fixture is built anew for each test and each build, so a bus layout set in one test cannot
// reach another. The tests make their processor as a local variable, which is therefore destroyed
// before home.
class ProcessorObjectModel : public ::testing::TestWithParam<ChannelVariant>
{
protected:
    TempHome home;
};

// The comparison goes by index, so a parameter inserted anywhere but at the end shifts the ones
// after it and fails here, even if its own id and name are right.
TEST_P (ProcessorObjectModel, ExposesTwentyParametersInHostOrder)
{
    auto processor = makeProcessor (GetParam());
    const auto& parameters = processor->getParameters();
    ASSERT_EQ (parameters.size(), 20);
    juce::StringArray ids { "volume", "bypass", "dim", "snapshot" };
    juce::StringArray names { "Volume", "Bypass", "Dim", "Snapshot" };
    // The loop fills indexes 4 to 19: snap1 lands at 4 and snap16 at 19, which makes twenty
    // together with the four above.
    for (int i = 1; i <= 16; ++i)
    {
        ids.add ("snap" + juce::String (i));
        names.add ("Snapshot " + juce::String (i));
    }
    for (int i = 0; i < 20; ++i)
    {
        // The host's list holds base-class pointers; the id and the version hint are only
        // reachable through the derived type. The assertion stops the test before a null pointer
        // is used.
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters[i]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterID(), ids[i]) << i;
        EXPECT_EQ (parameter->getName (64), names[i]) << i;
        // JUCE orders Audio Unit parameters by this hint first, so parameters that share it stay
        // together, and one added later with a higher hint follows them.
        EXPECT_EQ (parameter->getVersionHint(), 1);
        EXPECT_TRUE (parameter->isAutomatable());
        EXPECT_FALSE (parameter->isMetaParameter());
        // The unit is already part of the value text ("0.0 dB"), so a label would show it twice in
        // a host that appends labels.
        EXPECT_EQ (parameter->getLabel(), "");
    }
    // Compares the pointers: the host has to switch the same object that the core holds as its
    // bypass parameter.
    EXPECT_EQ (processor->getBypassParameter(), processor->core().hostParams.bypassParam);

    auto& volume = *processor->core().hostParams.volumeParam;
    // The start of 0.0001 is the -80 dB floor of the texts. With skew 0.3, unity gain sits at
    // about (1 / 4) ^ 0.3 = 0.66 of the control's travel; a linear range would put it at 0.25.
    EXPECT_FLOAT_EQ (volume.getNormalisableRange().start, 0.0001f);
    EXPECT_FLOAT_EQ (volume.getNormalisableRange().end, 4.0f);
    EXPECT_FLOAT_EQ (volume.getNormalisableRange().skew, 0.3f);
    // Through the base class the parameter speaks in normalised values from 0 to 1, as the host
    // does, hence the conversions around getText and getValueForText.
    juce::AudioProcessorParameter& hostView = volume;
    EXPECT_EQ (hostView.getText (volume.convertTo0to1 (1.0f), 16), "0.0 dB");
    EXPECT_NEAR (volume.convertFrom0to1 (hostView.getValueForText ("-6.0 dB")), 0.501187f, 1e-5f);
    // Both ends are included: 0 for none and 1 to 16 for the slots.
    EXPECT_EQ (processor->core().hostParams.snapshotParam->getRange(), juce::Range<int> (0, 16));
    EXPECT_EQ (processor->core().hostParams.snapshotParam->getCurrentValueAsText(), "None");
}

TEST_P (ProcessorObjectModel, StartsWithTheDocumentedDefaults)
{
    auto processor = makeProcessor (GetParam());
    EXPECT_FALSE (processor->core().hostParams.bypassParam->get());
    EXPECT_FALSE (processor->core().hostParams.dimParam->get());
    EXPECT_FLOAT_EQ (processor->core().hostParams.volumeParam->get(), 1.0f);
    EXPECT_EQ (processor->core().hostParams.snapshotParam->get(), 0);
    EXPECT_TRUE (processor->core().controls.gainLimit.load());
    EXPECT_FLOAT_EQ (processor->core().meteringPage.dimAmountDb, -30.0f);
    // The decibel value above and this linear gain are held in separate places and have to agree:
    // 10 ^ (-30 / 20) = 0.031623.
    EXPECT_FLOAT_EQ (processor->core().controls.dimGain.load(), 0.031623f);
    EXPECT_FLOAT_EQ (processor->core().meteringPage.uiZoom, 1.0f);
    EXPECT_TRUE (processor->core().controls.autoBypassRendering.load());
    // No slot is -1 here but 0 in the snapshot parameter, so the two cannot be compared directly.
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), -1);
    // prepareToPlay has not run yet, so 0 stands for a rate that is not known.
    EXPECT_EQ (processor->core().getHostSampleRate(), 0.0);
    EXPECT_FALSE (processor->core().calibration.configManager.isConfigurationLoaded.load());
    EXPECT_EQ (processor->core().calibration.configManager.channelCapacity, processor->core().getCanonicalChannels());
    EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor->acceptsMidi());
    EXPECT_FALSE (processor->producesMidi());
    // One program even though programs are not used: JUCE asks for at least 1, since some hosts
    // cope badly with 0.
    EXPECT_EQ (processor->getNumPrograms(), 1);
    EXPECT_EQ (processor->core().getInFlightWorkers(), 0);
}

TEST_P (ProcessorObjectModel, NamesItselfAndItsBusesAfterTheBuild)
{
    auto processor = makeProcessor (GetParam());
    const int n = canonicalChannelsOf (GetParam());
    // A canonical count of 0 marks the plain build. It has a single bus each way and no size in
    // its name, and the checks below would ask it for n / 2 = 0 buses.
    if (n == 0)
    {
        EXPECT_EQ (processor->getName(), "Velko Pellisk");
        ASSERT_EQ (processor->getBusCount (true), 1);
        ASSERT_EQ (processor->getBusCount (false), 1);
        EXPECT_EQ (processor->getBus (true, 0)->getName(), "Input");
        EXPECT_EQ (processor->getBus (false, 0)->getName(), "Output");
        EXPECT_EQ (processor->getTotalNumInputChannels(), 2);
        return;
    }
    EXPECT_EQ (processor->getName(), "Velko Pellisk " + juce::String (n) + "x" + juce::String (n));
    ASSERT_EQ (processor->getBusCount (true), n / 2);
    ASSERT_EQ (processor->getBusCount (false), n / 2);
    for (int b = 0; b < n / 2; ++b)
    {
        // Channel numbers count from 1: bus 0 is "1-2", and with n = 16 the last bus, 7, is
        // "15-16".
        const auto range = juce::String (2 * b + 1) + "-" + juce::String (2 * b + 2);
        EXPECT_EQ (processor->getBus (true, b)->getName(), "In " + range);
        EXPECT_EQ (processor->getBus (false, b)->getName(), "Out " + range);
        EXPECT_TRUE (processor->getBus (true, b)->isEnabledByDefault());
        EXPECT_EQ (processor->getBus (true, b)->getCurrentLayout(), Set::stereo());
    }
    EXPECT_EQ (processor->getTotalNumInputChannels(), n);
    EXPECT_EQ (processor->getTotalNumOutputChannels(), n);
}

TEST_P (ProcessorObjectModel, AcceptsOnlyTheBusLayoutsOfItsBuild)
{
    auto processor = makeProcessor (GetParam());
    const int n = canonicalChannelsOf (GetParam());
    if (n == 0)
    {
        const auto both = [] (const Set& in, const Set& out) {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (in);
            layout.outputBuses.add (out);
            return layout;
        };
        EXPECT_TRUE (processor->setBusesLayout (both (Set::mono(), Set::mono())));
        EXPECT_TRUE (processor->setBusesLayout (both (Set::create7point1point4(), Set::create7point1point4())));
        // 7 + 1 + 4 = 12 channels, which shows that the accepted layout was also applied.
        EXPECT_EQ (processor->getTotalNumOutputChannels(), 12);
        // 128 channels is the widest layout the plain build takes; 129 is the first one refused,
        // with the same shape otherwise.
        EXPECT_TRUE (processor->setBusesLayout (both (Set::discreteChannels (128), Set::discreteChannels (128))));
        EXPECT_FALSE (processor->setBusesLayout (both (Set::discreteChannels (129), Set::discreteChannels (129))));
        // Input and output have to match, so 2 in and 6 out is refused. The next layout matches
        // but has no channels at all.
        EXPECT_FALSE (processor->setBusesLayout (both (Set::stereo(), Set::create5point1())));
        EXPECT_FALSE (processor->setBusesLayout (both (Set::disabled(), Set::disabled())));
        return;
    }

    // Builds a layout for the n / 2 buses each way. A disabledInputBus of -1 matches no index, so
    // the inputs all stay stereo; the first output is passed separately because bus 0 has a
    // stricter rule than the rest.
    const auto layoutWith = [n] (int disabledInputBus, const Set& firstOutput, const Set& otherOutputs) {
        juce::AudioProcessor::BusesLayout layout;
        for (int b = 0; b < n / 2; ++b)
        {
            layout.inputBuses.add (b == disabledInputBus ? Set::disabled() : Set::stereo());
            layout.outputBuses.add (b == 0 ? firstOutput : otherOutputs);
        }
        return layout;
    };
    EXPECT_TRUE (processor->setBusesLayout (layoutWith (-1, Set::stereo(), Set::stereo())));
    // Buses after the first may be switched off, here input 1 and the outputs from 1 on.
    EXPECT_TRUE (processor->setBusesLayout (layoutWith (1, Set::stereo(), Set::disabled())));
    EXPECT_FALSE (processor->setBusesLayout (layoutWith (0, Set::stereo(), Set::stereo()))) << "bus 0 must stay stereo";
    // Being off is the only alternative to stereo: mono is refused on the first bus and on the
    // later ones.
    EXPECT_FALSE (processor->setBusesLayout (layoutWith (-1, Set::mono(), Set::stereo())));
    EXPECT_FALSE (processor->setBusesLayout (layoutWith (-1, Set::stereo(), Set::mono())));
    auto shortLayout = layoutWith (-1, Set::stereo(), Set::stereo());
    shortLayout.inputBuses.removeLast();
    // Asked through isBusesLayoutSupported because setBusesLayout expects as many buses as the
    // processor has and asserts on a shorter list in debug builds.
    EXPECT_FALSE (processor->isBusesLayoutSupported (shortLayout));
}

// GoogleTest allows only letters, digits and underscores in these names, so the spaces are taken
// out of the plugin name.
INSTANTIATE_TEST_SUITE_P (Builds, ProcessorObjectModel,
                          ::testing::Values (ChannelVariant::io16, ChannelVariant::io32, ChannelVariant::io64, ChannelVariant::plain),
                          [] (const auto& info) { return pluginNameOf (info.param).replace (" ", "").toStdString(); });

TEST (HostChannelOrder, RecognisedSurroundLayoutsAreReorderedIntoCanonicalOrder)
{
    // An empty order means the channels can be used as they come, whether they are canonical
    // already or the layout is not recognised.
    EXPECT_TRUE (hostChannelOrderFor (Set::stereo()).empty());
    EXPECT_TRUE (hostChannelOrderFor (Set::create7point1()).empty()) << "already canonical";
    EXPECT_TRUE (hostChannelOrderFor (Set::discreteChannels (12)).empty()) << "not a named layout";
    EXPECT_EQ (knownChannelLayouts().size(), 35u);

    // JUCE's 7.1.4 order: L R C LFE Lss Rss Ltf Rtf Ltr Rtr Lsr Rsr (ascending channel
    // type). In canonical order the rear surrounds (positions 10, 11) come before the
    // heights (6 .. 9).
    const std::vector<int> expected { 0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9 };
    // Entry i names the host channel that goes to canonical position i: position 6 takes host
    // channel 10 (Lsr) and position 8 takes host channel 6 (Ltf). The inverse mapping would read
    // 8, 9, 10, 11, 6, 7 from position 6 on, so this comparison fixes the direction too.
    EXPECT_EQ (hostChannelOrderFor (Set::create7point1point4()), expected);
    for (const auto& layout : knownChannelLayouts())
    {
        const auto order = hostChannelOrderFor (layout);
        if (order.empty())
            continue;
        ASSERT_EQ ((int) order.size(), layout.size()) << layout.getDescription();
        auto sorted = order;
        // Sorted, the order has to read 0, 1, 2 and so on. A repeated index would play one channel
        // twice and lose another.
        std::sort (sorted.begin(), sorted.end());
        for (int i = 0; i < layout.size(); ++i)
            EXPECT_EQ (sorted[(size_t) i], i) << layout.getDescription();
    }
}
} // namespace
