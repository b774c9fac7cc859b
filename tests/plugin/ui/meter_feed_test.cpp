// The page's meters on a real processor: blocks of sound and of silence through
// processBlock, then the editor's ticks. A silent stretch costs one message; a change of
// the channel count, or sound, sends again; levels are written with four decimals.

#include "page_host_test_support.h"

#include "plugin/ui/meter_feed.h"

#include <limits>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr const char* meterPrefix = "if(window.nativeBridge&&window.nativeBridge.onMeterData)window.nativeBridge.onMeterData({in:[";

class MeterFeedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = makeProcessor (ChannelVariant::plain);
        processor->prepareToPlay (48000.0, 256);
    }

    void TearDown() override
    {
        processor->releaseResources();
        processor.reset();
    }

    void play (int channels, float level)
    {
        juce::AudioBuffer<float> buffer (channels, 256);
        buffer.clear();
        if (level != 0.0f)
            for (int c = 0; c < channels; ++c)
                buffer.setSample (c, 10, level);
        runBlock (*processor, buffer);
    }

    /** One tick of the editor's timer: the meter script it sends, or empty. */
    juce::String tick()
    {
        feed.takeLevels (processor->core());
        return feed.takeScript();
    }

    ProcessorPtr processor;
    MeterFeed feed;
};

TEST_F (MeterFeedTest, ASilentStretchSendsOneMessageUntilSoundOrACountChange)
{
    play (2, 0.5f);
    const auto loud = tick();
    EXPECT_TRUE (loud.startsWith (meterPrefix)) << loud;
    EXPECT_TRUE (loud.contains ("0.5000")) << loud;
    EXPECT_FALSE (feed.isSilent());

    int messages = 0;
    for (int i = 0; i < 3; ++i)
    {
        play (2, 0.0f);
        messages += tick().isNotEmpty() ? 1 : 0;
    }
    EXPECT_EQ (messages, 1) << "three silent ticks after sound";
    EXPECT_TRUE (feed.isSilent());

    play (1, 0.0f);
    EXPECT_TRUE (tick().isNotEmpty()) << "the input count changed while silent";
    play (1, 0.0f);
    EXPECT_TRUE (tick().isEmpty());

    play (1, 0.25f);
    EXPECT_TRUE (tick().contains ("0.2500"));
}

TEST_F (MeterFeedTest, LevelsThatAreNotNumbersAreWrittenAsSilence)
{
    for (const float level : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        play (2, level);
        const auto script = tick();
        EXPECT_FALSE (script.containsIgnoreCase ("nan") || script.containsIgnoreCase ("inf")) << script;
        const auto levels = script.fromFirstOccurrenceOf ("{in:[", false, false).upToFirstOccurrenceOf ("]", false, false);
        for (const auto& text : juce::StringArray::fromTokens (levels, ",", ""))
            EXPECT_TRUE (text.containsOnly ("0123456789.") && text.fromFirstOccurrenceOf (".", false, false).length() == 4)
                << script;
    }
}
} // namespace
