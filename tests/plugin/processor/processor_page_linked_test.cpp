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
    // Asked of both instances and polled while waiting, so it must read state and change nothing.
    std::function<bool (RezovErizoProcessor&)> changed; // the change, seen on an instance
};

void PrintTo (const LinkedCase& c, std::ostream* os) { *os << c.name; }

// The gain limit row checks two effects: the limit is on and the volume came down to 1.0 from the
// 2.0 set in beforeLinking(). Comparing -50.0f exactly works because the number has an exact float
// form.
const LinkedCase linkedCases[] = {
    { "Mute", meteringPage (&MeteringPage::setMute), { true }, [] (RezovErizoProcessor& p) { return p.core().controls.muted.load(); } },
    { "Dim", meteringPage (&MeteringPage::setDim), { true }, [] (RezovErizoProcessor& p) { return p.core().hostParams.dimParam->get(); } },
    { "DimAmount", meteringPage (&MeteringPage::setDimAmount), { -50.0 }, [] (RezovErizoProcessor& p) { return p.core().meteringPage.dimAmountDb == -50.0f; } },
    { "GainLimitWithTheVolumeItBroughtDown", enginePage (&EngineModes::setGainLimit), { true },
      [] (RezovErizoProcessor& p) { return p.core().controls.gainLimit.load() && std::abs (p.core().hostParams.volumeParam->get() - 1.0f) < 1.0e-4f; } },
};

// Each case runs with linking on and with linking off; the bool is the second element of the
// parameter.
class PageLinked : public LinkedPairTest<::testing::TestWithParam<std::tuple<LinkedCase, bool>>>
{
protected:
    // Puts both instances in a state where the gain limit case has something to change: limit off
    // and volume at 2.0, above the 1.0 it is brought down to.
    void beforeLinking() override
    {
        for (auto* p : { a.get(), b.get() })
        {
            p->core().controls.gainLimit.store (false);
            runOnMessageThread ([p] { setPlainValue (*p->core().hostParams.volumeParam, 2.0f); });
        }
    }

    bool linkingOn() const override { return std::get<1> (GetParam()); }
};

TEST_P (PageLinked, ReachesTheOtherInstanceOnlyWhileLinkingIsOn)
{
    const auto& c = std::get<0> (GetParam());
    const bool syncOn = std::get<1> (GetParam());
    // If the other instance already showed the change, the wait below would succeed without any
    // linking.
    ASSERT_FALSE (c.changed (*b));
    callPage (*a, c.function, c.args);
    EXPECT_TRUE (c.changed (*a));
    if (syncOn)
    {
        // The change reaches the other instance some time after the call, so it is polled with a
        // limit.
        EXPECT_TRUE (waitUntil ([&] { return c.changed (*b); }, 5000));
    }
    else
    {
        // Delivers messages still waiting, so a change wrongly sent to the other instance has a
        // chance to show before its absence is checked.
        flushMessages();
        EXPECT_FALSE (c.changed (*b));
    }
}

INSTANTIATE_TEST_SUITE_P (Switches, PageLinked, ::testing::Combine (::testing::ValuesIn (linkedCases), ::testing::Bool()),
                          [] (const auto& info) {
                              // Gives names such as MuteLinkingOn and MuteLinkingOff, which keeps
                              // the two runs of one case apart.
                              return std::string (std::get<0> (info.param).name) + (std::get<1> (info.param) ? "LinkingOn" : "LinkingOff");
                          });

TEST (PageSharedSettings, ConstantLatencyIsASettingOfTheSharedStore)
{
    auto a = makeProcessor (ChannelVariant::plain);
    auto b = makeProcessor (ChannelVariant::plain);
    // Both instances must hold the very same store object; with separate stores the rest would
    // test nothing shared.
    ASSERT_EQ (a->core().position.snapshotStore, b->core().position.snapshotStore);

    callPage (*a, enginePage (&EngineModes::setConstantLatency), { true });
    EXPECT_TRUE (a->core().position.snapshotStore->getSettings().constantLatency);
    // The calling instance sees the new setting at once, in the store and in its own copy. The
    // other one's copy follows later and is waited for.
    EXPECT_TRUE (a->core().position.sharedSettings.get().constantLatency);
    EXPECT_TRUE (waitUntil ([&] { return b->core().position.sharedSettings.get().constantLatency; }, 5000));

    // The way back starts from the other instance, which shows that neither of them owns the
    // setting.
    callPage (*b, enginePage (&EngineModes::setConstantLatency), { false });
    EXPECT_FALSE (b->core().position.snapshotStore->getSettings().constantLatency);
    EXPECT_TRUE (waitUntil ([&] { return ! a->core().position.sharedSettings.get().constantLatency; }, 5000));
    settleRecall (*a);
    settleRecall (*b);
}
} // namespace
