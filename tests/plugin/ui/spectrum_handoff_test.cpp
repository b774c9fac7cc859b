// The live spectrum on a real processor: the format the host's preparation gives the
// analyser, and blocks of noise through processBlock while the page asks for frames,
// handed to the page by the editor's ticks: the state push carries the bin layout, and
// each frame event decodes to channels x bins bytes of the selected source.

#include "page_host_test_support.h"

#include "plugin/ui/page_state_push.h"
#include "plugin/ui/spectrum_handoff.h"

#include <cstdlib>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr const char* framePrefix = "if(window.nativeBridge&&window.nativeBridge.onSpectrumData)window.nativeBridge.onSpectrumData({e:";

/** One onSpectrumData event: its epoch, channel count and decoded bytes. */
struct PageFrame
{
    std::uint32_t epoch = 0;
    int channels = 0;
    juce::MemoryBlock bytes;
};

PageFrame parseFrame (const juce::String& script)
{
    PageFrame frame;
    EXPECT_TRUE (script.startsWith (framePrefix)) << script;
    EXPECT_TRUE (script.endsWith ("\"})")) << script;
    const auto body = script.fromFirstOccurrenceOf (framePrefix, false, false);
    frame.epoch = (std::uint32_t) body.upToFirstOccurrenceOf (",", false, false).getLargeIntValue();
    frame.channels = body.fromFirstOccurrenceOf (",n:", false, false).upToFirstOccurrenceOf (",", false, false).getIntValue();
    const auto base64 = body.fromFirstOccurrenceOf ("b:\"", false, false).upToFirstOccurrenceOf ("\"", false, false);
    juce::MemoryOutputStream decoded (frame.bytes, false);
    EXPECT_TRUE (juce::Base64::convertFromBase64 (decoded, base64)) << base64;
    return frame;
}

class SpectrumOnThePage : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // No OpenCL: the state push's GPU probe answers at once.
        setenv ("REZOVERIZO_OPENCL_LIBRARY", "librezoverizo-no-opencl.so", 1);
    }

    void SetUp() override
    {
        processor = makeProcessor (ChannelVariant::plain);
        processor->prepareToPlay (48000.0, 512);
        runOnMessageThread ([this] {
            push = std::make_unique<PageStatePush> (*processor);
            handoff = std::make_unique<SpectrumHandoff>();
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            setShown (false);
            push.reset();
            handoff.reset();
        });
        processor->releaseResources();
        processor.reset();
    }

    InputSpectrumAnalyzer& analyser() { return processor->core().spectrumAnalyzer; }

    /** The editor attaches and the page asks for frames, or the editor closes. */
    void setShown (bool shown)
    {
        analyser().editorAttached.store (shown);
        analyser().pageRequested.store (shown);
        analyser().updateRunState();
    }

    /** Noise blocks through the processor and the editor's ticks with sound, until a tick
        sends a frame of the epoch wanted. */
    PageFrame nextFrameOf (std::uint32_t epoch)
    {
        PageFrame found;
        unsigned seed = 1;
        const bool sent = waitUntil ([&] {
            auto block = noiseBuffer (2, 512, seed++);
            runBlock (*processor, block);
            juce::String script;
            runOnMessageThread ([&] {
                handoff->tick (processor->core(), false, push->spectrumSent(), [this] { stateScripts.add (push->makeScript (false)); });
                script = handoff->script();
            });
            if (! script.startsWith (framePrefix))
                return false;
            found = parseFrame (script);
            return found.epoch == epoch;
        }, 30000);
        EXPECT_TRUE (sent) << "no frame of epoch " << (int) epoch;
        return found;
    }

    /** The spectrumConfig of the last state push that carried one. */
    juce::var lastSpectrumConfig() const
    {
        for (int i = stateScripts.size(); --i >= 0;)
            if (stateScripts[i].contains ("\"spectrumConfig\""))
                return juce::JSON::parse (stateScripts[i].fromFirstOccurrenceOf ("onState(", false, false).dropLastCharacters (1))
                    ["spectrumConfig"];
        return {};
    }

    ProcessorPtr processor;
    std::unique_ptr<PageStatePush> push;
    std::unique_ptr<SpectrumHandoff> handoff;
    juce::StringArray stateScripts;
};

TEST_F (SpectrumOnThePage, PreparationSetsTheFormatAndCountsOnlyRealChanges)
{
    using Set = juce::AudioChannelSet;
    const struct
    {
        double rate;
        Set layout;
        int channels;
        bool counted;
    } steps[] = {
        { 48000.0, Set::stereo(), 2, false }, // as SetUp prepared
        { 96000.0, Set::stereo(), 2, true },
        { 96000.0, Set::discreteChannels (6), 6, true },
        { 96000.0, Set::discreteChannels (40), 32, true },
        { 96000.0, Set::discreteChannels (40), 32, false },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (testing::Message() << step.rate << " Hz, " << step.layout.size() << " channels");
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (step.layout);
        layout.outputBuses.add (step.layout);
        ASSERT_TRUE (processor->setBusesLayout (layout));
        const auto before = analyser().configCounter.load();
        processor->prepareToPlay (step.rate, 512);
        EXPECT_EQ (analyser().configuredChannels(), step.channels);
        EXPECT_EQ (analyser().configuredSampleRate(), (float) step.rate);
        EXPECT_EQ (analyser().configCounter.load(), before + (step.counted ? 1u : 0u));
    }
}

TEST_F (SpectrumOnThePage, FixedBuildsShowTheirChannelsUpToThirtyTwo)
{
    const struct
    {
        ChannelVariant variant;
        int channels;
    } builds[] = { { ChannelVariant::io16, 16 }, { ChannelVariant::io32, 32 }, { ChannelVariant::io64, 32 } };
    for (const auto& build : builds)
    {
        auto fixed = makeProcessor (build.variant);
        // A disabled pair of buses leaves the canonical channels where they are.
        juce::AudioProcessor::BusesLayout layout = fixed->getBusesLayout();
        layout.inputBuses.getReference (1) = juce::AudioChannelSet::disabled();
        layout.outputBuses.getReference (1) = juce::AudioChannelSet::disabled();
        ASSERT_TRUE (fixed->setBusesLayout (layout));
        fixed->prepareToPlay (44100.0, 256);
        EXPECT_EQ (fixed->core().spectrumAnalyzer.configuredChannels(), build.channels) << build.channels;
        fixed->releaseResources();
    }
}

TEST_F (SpectrumOnThePage, NoiseThroughTheProcessorReachesThePageAsChannelsTimesBinsBytes)
{
    runOnMessageThread ([this] {
        setShown (true);
        handoff->start (processor->core());
    });

    const auto inputEpoch = analyser().configCounter.load();
    const auto frame = nextFrameOf (inputEpoch);
    const auto config = lastSpectrumConfig();
    ASSERT_TRUE (config.isObject()) << stateScripts.joinIntoString ("\n");
    EXPECT_EQ ((std::uint32_t) (juce::int64) config["epoch"], inputEpoch);
    EXPECT_EQ (config["source"].toString(), "input");
    EXPECT_EQ ((int) config["fftSize"], 16384);
    EXPECT_EQ ((int) config["channels"], 2);
    const int bins = config["freqs"].size();
    EXPECT_EQ (bins, 225);
    EXPECT_EQ (frame.channels, 2);
    ASSERT_EQ ((int) frame.bytes.getSize(), 2 * bins);
    int loudBins = 0;
    for (size_t i = 0; i < frame.bytes.getSize(); ++i)
        loudBins += static_cast<std::uint8_t> (frame.bytes[i]) > 60 ? 1 : 0;
    EXPECT_GT (loudBins, bins) << "noise lies above -60 dB in most bins";

    // The output: without a calibration the processor sends silence.
    ASSERT_TRUE (analyser().setSourceIsOutput (true));
    const auto output = nextFrameOf (analyser().configCounter.load());
    EXPECT_EQ (lastSpectrumConfig()["source"].toString(), "output");
    ASSERT_EQ ((int) output.bytes.getSize(), 2 * bins);
    for (size_t i = 0; i < output.bytes.getSize(); ++i)
        ASSERT_EQ (static_cast<std::uint8_t> (output.bytes[i]), 0) << i;
}
} // namespace
