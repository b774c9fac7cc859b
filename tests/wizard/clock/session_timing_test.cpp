// The session timing on its own: the start-offset result it holds back for the sweep notices
// queued before it, the cross-session offset's clear and the canonical record's reference.

#include "wizard/clock/session_timing.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::SessionTiming;

// The countdown is the number of notices that pass first: held with 2, the result stays put for
// two deliveries and is handed over by the third, and only once.
TEST (SessionTiming, HeldResultComesDueAfterItsCountdownOfNotices)
{
    SessionTiming timing;
    EXPECT_FALSE (timing.sweepNoticeDelivered().has_value()); // nothing held

    // The hold returns whatever result it pushes out, which is nothing the first time.
    EXPECT_FALSE (timing.holdStartOffsetResult (7, "no signal", "peak -80 dB", 2).has_value());
    EXPECT_TRUE (timing.startOffset().pending.present);
    EXPECT_FALSE (timing.sweepNoticeDelivered().has_value());
    EXPECT_FALSE (timing.sweepNoticeDelivered().has_value());
    const auto due = timing.sweepNoticeDelivered();
    ASSERT_TRUE (due.has_value());
    EXPECT_EQ (due->code, 7);
    EXPECT_EQ (due->text, "no signal");
    EXPECT_EQ (due->detail, "peak -80 dB");
    EXPECT_FALSE (timing.startOffset().pending.present);
    // Handing the result over resets the pending record, whose code then reads 11 and not 0, so an
    // empty record cannot be taken for a successful offset.
    EXPECT_EQ (timing.startOffset().pending.code, 11);
    EXPECT_FALSE (timing.sweepNoticeDelivered().has_value());
}

TEST (SessionTiming, ASecondHeldResultHandsTheFirstBackAtOnce)
{
    SessionTiming timing;
    timing.holdStartOffsetResult (2, {}, "busy", 3);
    // There is room for one held result, so the newer one replaces the older and its countdown of
    // 3. Its own countdown of 0 makes it due on the next notice.
    const auto older = timing.holdStartOffsetResult (0, {}, "offset 1.5 samples", 0);
    ASSERT_TRUE (older.has_value());
    EXPECT_EQ (older->code, 2);
    EXPECT_EQ (older->detail, "busy");
    const auto due = timing.sweepNoticeDelivered();
    ASSERT_TRUE (due.has_value());
    EXPECT_EQ (due->code, 0);
    EXPECT_EQ (due->detail, "offset 1.5 samples");
}

TEST (SessionTiming, ClearingTheCrossSessionOffsetClearsEveryPartOfIt)
{
    SessionTiming timing;
    // A reference, so the checks below look at the same state that the clear works on.
    auto& state = timing.state();
    state.crossSessionOffsetApplied = true;
    state.crossSessionOffset = -12.5;
    state.crossSessionOffsetSource = "nearfield_left_canonical_arrival_diff";
    state.capturesSinceOffset = 3;
    state.leftFiducialEstablished = true;
    timing.clearCrossSessionOffset();
    EXPECT_FALSE (state.crossSessionOffsetApplied);
    EXPECT_EQ (state.crossSessionOffset, 0.0);
    EXPECT_TRUE (state.crossSessionOffsetSource.isEmpty());
    EXPECT_EQ (state.capturesSinceOffset, 0);
    EXPECT_TRUE (state.leftFiducialEstablished); // the Left reference is not the offset's
}

// The canonical block counts when it has both a reference and a mode. Without its mode the outer
// fields decide, as in the second case, where loopback reads loopback_latency and gives 9 instead
// of 101.5. Each outer mode has its own field: nearfield_left needs fiducial_arrival and does not
// accept a loopback_latency.
TEST (SessionTiming, TheCanonicalRecordsReferenceByItsForm)
{
    struct Case
    {
        const char* json;
        bool found;
        double value;
        const char* mode;
    };
    const Case cases[] {
        { R"({"canonical": {"reference": 101.5, "mode": "nearfield_left"}, "mode": "loopback", "loopback_latency": 9})", true, 101.5, "nearfield_left" },
        { R"({"canonical": {"reference": 101.5}, "mode": "loopback", "loopback_latency": 9})", true, 9.0, "loopback" },
        { R"({"mode": "nearfield_left", "fiducial_arrival": 44.25})", true, 44.25, "nearfield_left" },
        { R"({"mode": "nearfield_left", "loopback_latency": 9})", false, 0.0, "" },
        { R"({"mode": "other", "fiducial_arrival": 1})", false, 0.0, "" },
        { R"([1, 2])", false, 0.0, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        SessionTiming timing;
        timing.state().canonicalTimingReference = juce::JSON::parse (c.json);
        double value = 0.0;
        juce::String mode;
        EXPECT_EQ (timing.readTimingReference (value, mode), c.found);
        EXPECT_EQ (value, c.value);
        EXPECT_EQ (mode, juce::String (c.mode));
    }
    // A reference that was never set is reported as not found, like one of the wrong form.
    SessionTiming none;
    double value = 0.0;
    juce::String mode;
    EXPECT_FALSE (none.readTimingReference (value, mode));
}
} // namespace
} // namespace RezovErizo::Testing
