// What the multi-take commit makes of each capture of a channel: commit, sweep again with
// a reason, or commit at the take cap with the reasons it logs.

#include "wizard/capture_processing/multi_take_decision.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using namespace Wizard;
using Action = MultiTakeVerdict::Action;

// The codes go into gateClass as plain numbers, so they must match the numbering
// decideMultiTakeCapture uses. The row "DEAD at the cap" would show a mismatch, because it expects
// code 1 to come back spelled "(DEAD)" in the cap text.
constexpr int OK = 0, DEAD = 1, UNRELIABLE = 2, UNTESTABLE = 3;

// The flags are positional, so their order matters. A dropped capture and a missing profile are
// the exceptions and have defaults; a row without a profile must therefore also spell out dropped
// = false before it.
MultiTakeVerdictInputs inputs (int n, bool certified, bool k2, bool gateValid, bool computed, int cls, bool dropped = false,
                               bool profile = true)
{
    MultiTakeVerdictInputs in;
    in.takesSoFar = n;
    in.certified = certified;
    in.k2Asked = k2;
    in.gateValid = gateValid;
    in.gateComputed = computed;
    in.gateClass = cls;
    in.latestCaptureDropped = dropped;
    in.hasProfile = profile;
    return in;
}

TEST (MultiTakeDecision, CommitRetryOrTakeCapByCertificationRepairAndRefusal)
{
    // Neighbouring rows pin the order in which the rules win. DEAD at n=4 asks for "refusal", but
    // the same inputs with a dropped take ask for "clock_step". DEAD with gateComputed false
    // commits, so a class that was not evaluated must not count.
    const struct
    {
        const char* what;
        MultiTakeVerdictInputs in;
        Action action;
        // Null means the verdict must carry no retry reason, which holds for the commit and the
        // cap rows.
        const char* reason;
        const char* capReasons;
        const char* capSuffix;
    } cases[] = {
        { "certified and OK", inputs (2, true, false, true, true, OK), Action::commit, nullptr, "", "" },
        { "certified, refusal not evaluated", inputs (2, true, false, true, false, DEAD), Action::commit, nullptr, "", "" },
        { "certified, UNTESTABLE", inputs (2, true, false, true, true, UNTESTABLE), Action::commit, nullptr, "", "" },
        { "certified without a profile", inputs (1, true, false, false, false, UNTESTABLE, false, false), Action::commit, nullptr, "", "" },
        { "DEAD at n=2", inputs (2, true, false, true, true, DEAD), Action::retry, "refusal", "", "" },
        { "DEAD at n=4", inputs (4, true, false, true, true, DEAD), Action::retry, "refusal", "", "" },
        { "UNRELIABLE at n=5", inputs (5, true, false, true, true, UNRELIABLE), Action::retry, "refusal", "", "" },
        { "DEAD at the cap", inputs (6, true, false, true, true, DEAD), Action::commitAtCap, nullptr,
          "with a certified pair the refusal rule refused (DEAD)", "" },
        { "uncertified", inputs (3, false, false, false, false, UNTESTABLE), Action::retry, "uncertified", "", "" },
        { "uncertified at the cap, no profile", inputs (6, false, false, false, false, UNTESTABLE, false, false), Action::commitAtCap,
          nullptr, "without a certified pair", " (no gate)" },
        { "uncertified at the cap with a profile", inputs (6, false, false, false, false, UNTESTABLE), Action::commitAtCap, nullptr,
          "without a certified pair", " (gate not consulted)" },
        { "K=2 asked", inputs (2, true, true, false, false, UNTESTABLE), Action::retry, "k2_patch", "", "" },
        { "K=2 asked at the cap", inputs (7, true, true, false, false, UNTESTABLE), Action::commitAtCap, nullptr,
          "with a certified pair the K=2 repair had asked to arbitrate", " (gate not consulted)" },
        { "takes dropped by a clock step win over the rest", inputs (4, true, false, true, true, DEAD, true), Action::retry, "clock_step",
          "", "" },
        { "uncertified after a drop", inputs (2, false, false, false, false, UNTESTABLE, true), Action::retry, "clock_step", "", "" },
    };
    // The cap shows between two refusal rows: UNRELIABLE at n=5 still sweeps again, DEAD at n=6
    // commits at the cap. The K=2 row at n=7 checks that a count past the cap is treated like the
    // cap itself.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto verdict = decideMultiTakeCapture (c.in);
        EXPECT_EQ (verdict.action, c.action);
        if (c.reason == nullptr)
            EXPECT_EQ (verdict.reason, nullptr);
        else
            EXPECT_STREQ (verdict.reason, c.reason);
        // Both texts must be empty unless the verdict is commitAtCap, so a plain commit or a retry
        // cannot carry cap wording into the log.
        EXPECT_EQ (verdict.capReasons, c.capReasons);
        EXPECT_EQ (verdict.capSuffix, c.capSuffix);
    }
}
} // namespace
} // namespace RezovErizo::Testing
