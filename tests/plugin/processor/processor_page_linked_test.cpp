// What the page's switches tell the other instances: mute, dim, dim amount and the gain
// limit reach a linked instance while linking is on and only this one while it is off;
// the constant-latency switch is a setting of the shared store.

#include "engine_mode_test_support.h"
#include "snapshot_recall_test_support.h"

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

struct LinkedCase
{
    const char* name;
    PageFunction function;
    juce::Array<juce::var> args;
    std::function<bool (RezovErizoProcessor&)> changed; // the change, seen on an instance
};

void PrintTo (const LinkedCase& c, std::ostream* os) { *os << c.name; }

const LinkedCase linkedCases[] = {
    { "Mute", &RezovErizoProcessor::setMute, { true }, [] (RezovErizoProcessor& p) { return p.muted.load(); } },
    { "Dim", &RezovErizoProcessor::setDim, { true }, [] (RezovErizoProcessor& p) { return p.dimParam->get(); } },
    { "DimAmount", &RezovErizoProcessor::setDimAmount, { -50.0 }, [] (RezovErizoProcessor& p) { return p.dimAmountDb == -50.0f; } },
    { "GainLimitWithTheVolumeItBroughtDown", &RezovErizoProcessor::setGainLimit, { true },
      [] (RezovErizoProcessor& p) { return p.gainLimit.load() && std::abs (p.volumeParam->get() - 1.0f) < 1.0e-4f; } },
};

class PageLinked : public ::testing::TestWithParam<std::tuple<LinkedCase, bool>>
{
protected:
    void SetUp() override
    {
        a = makeProcessor (ChannelVariant::plain);
        b = makeProcessor (ChannelVariant::plain);
        ASSERT_EQ (a->snapshotStore, b->snapshotStore);
        for (auto* p : { a.get(), b.get() })
        {
            p->gainLimit.store (false);
            runOnMessageThread ([p] { setPlainValue (*p->volumeParam, 2.0f); });
        }
        switchSyncOn (*a->snapshotStore, std::get<1> (GetParam()));
        flushMessages();
    }

    void TearDown() override
    {
        settleRecall (*a);
        settleRecall (*b);
        a.reset();
        b.reset();
    }

    ProcessorPtr a, b;
};

TEST_P (PageLinked, ReachesTheOtherInstanceOnlyWhileLinkingIsOn)
{
    const auto& c = std::get<0> (GetParam());
    const bool syncOn = std::get<1> (GetParam());
    ASSERT_FALSE (c.changed (*b));
    callPage (*a, c.function, c.args);
    EXPECT_TRUE (c.changed (*a));
    if (syncOn)
    {
        EXPECT_TRUE (waitUntil ([&] { return c.changed (*b); }, 5000));
    }
    else
    {
        flushMessages();
        EXPECT_FALSE (c.changed (*b));
    }
}

INSTANTIATE_TEST_SUITE_P (Switches, PageLinked, ::testing::Combine (::testing::ValuesIn (linkedCases), ::testing::Bool()),
                          [] (const auto& info) {
                              return std::string (std::get<0> (info.param).name) + (std::get<1> (info.param) ? "LinkingOn" : "LinkingOff");
                          });

TEST (PageSharedSettings, ConstantLatencyIsASettingOfTheSharedStore)
{
    auto a = makeProcessor (ChannelVariant::plain);
    auto b = makeProcessor (ChannelVariant::plain);
    ASSERT_EQ (a->snapshotStore, b->snapshotStore);

    callPage (*a, &RezovErizoProcessor::setConstantLatency, { true });
    EXPECT_TRUE (a->snapshotStore->getSettings().constantLatency);
    EXPECT_TRUE (a->getSharedSettings().constantLatency);
    EXPECT_TRUE (waitUntil ([&] { return b->getSharedSettings().constantLatency; }, 5000));

    callPage (*b, &RezovErizoProcessor::setConstantLatency, { false });
    EXPECT_FALSE (b->snapshotStore->getSettings().constantLatency);
    EXPECT_TRUE (waitUntil ([&] { return ! a->getSharedSettings().constantLatency; }, 5000));
    settleRecall (*a);
    settleRecall (*b);
}
} // namespace
