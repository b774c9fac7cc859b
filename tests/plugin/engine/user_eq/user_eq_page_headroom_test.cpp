#include "plugin/engine/user_eq/user_eq_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

// The plug-in page shows the safe-headroom trim that it computes itself from the model it
// sends. Both sides are checked against one shared case (its page side is in
// tests/web/page_eq.test.mjs): a bypassed tab, an LFE gain and tabs on different groups.

namespace RezovErizo
{
namespace
{
TEST (UserEqPageHeadroom, SharedCaseGivesTheTrimThePageShows)
{
    const juce::File caseFile (REZOVERIZO_EQ_HEADROOM_CASE);
    const auto fixture = juce::JSON::parse (caseFile.loadFileAsString());
    ASSERT_TRUE (fixture.isObject()) << caseFile.getFullPathName();

    std::vector<std::uint8_t> lfe;
    for (const auto& flag : *fixture["lfe"].getArray())
        lfe.push_back (static_cast<bool> (flag) ? 1 : 0);

    auto eq = Testing::makeEq (juce::JSON::toString (fixture["model"]), static_cast<double> (fixture["sampleRate"]), (int) lfe.size());
    eq->setChannelLayout (lfe.data(), (int) lfe.size());

    const auto snapshot = eq->getSnapshot();
    ASSERT_NE (snapshot, nullptr);
    const double trimDb = -20.0 * std::log10 (static_cast<double> (snapshot->headroomGain));
    EXPECT_NEAR (trimDb, static_cast<double> (fixture["trimDb"]), 0.005);
}
} // namespace
} // namespace RezovErizo
