// The slope decision of a two-stream capture: when the acoustic estimate is asked for, and
// which slope wins.

#include "wizard/dsp/capture_integrity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace
{
using namespace RezovErizo::Wizard;
using Align = MultiTakeProcessor::CaptureAlign;

// Take 0 covers outputs 0 to 999 and take 1 covers 1000 to 1999, which sets the edge values in the
// cases below.
constexpr int takeLength = 1000;
// Stands for a slope that is not available, both in the inputs and in the expected decision.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

/** Three takes found from capture frame 100.7, with a clock slope of 20 ppm. */
Align threeTakes()
{
    Align align;
    align.takes = 3;
    align.slopeKnown = true;
    align.slope = 1.00002;
    // The acoustic slope may differ from the clock slope by at most this much, here 100 ppm, and
    // still win.
    align.slopeBound = 1.0e-4;
    // Output 0 lies at capture frame 100.7, so the estimator is expected to start at sample 100.
    align.breakpoints = { { 0, 100.7 } };
    return align;
}

/** An estimator that remembers where it was asked to look and answers as told. */
struct FakeEstimator
{
    AcousticSlopeEstimator function()
    {
        // The lambda holds a pointer to this object, so the estimator must stay alive and in place
        // until the call that uses it returns.
        return [this] (const float* firstTake, int length) {
            // The position is kept as an index from capture, which must therefore point into the
            // same array as firstTake before the call.
            askedAt = firstTake - capture;
            askedLength = length;
            return answer;
        };
    }
    const float* capture = nullptr;
    // The default answer is 10 ppm away from the slope in threeTakes, well inside its bound, so
    // being asked is enough for the label "acoustic".
    AcousticSlopeEstimate answer { 1.00003, true };
    // Stays empty when the estimator is never called, which the cases compare with std::nullopt.
    std::optional<std::ptrdiff_t> askedAt;
    int askedLength = 0;
};

TEST (CaptureIntegrity, TheAcousticSlopeIsEstimatedOnlyWhenTheFirstTwoTakesAreWholeAndSteady)
{
    // The fake looks only at addresses, so silence will do as a capture.
    std::vector<float> samples (10000, 0.0f);
    struct Case
    {
        const char* name;
        // Takes each input by reference so that a case can alter the one thing it is about,
        // including the data pointer.
        std::function<void (Align&, int& count, int& length, const float*& data)> change;
        std::optional<std::ptrdiff_t> askedAt;
    };
    // Two takes from sample 100 need 100 + 2 * 1000 = 2100 samples, so a count of 2100 passes and
    // 2099 does not. A breakpoint at output 1999 still falls inside take 1, while 2000 is the
    // first output of take 2 and does no harm. Excluding take 2 is equally harmless, as only takes
    // 0 and 1 are listened to.
    const Case cases[] {
        { "from the floor of the first breakpoint's frame", [] (Align&, int&, int&, const float*&) {}, 100 },
        { "one take", [] (Align& a, int&, int&, const float*&) { a.takes = 1; }, std::nullopt },
        { "take 0 excluded", [] (Align& a, int&, int&, const float*&) { a.excludedTakes = { 0, 2 }; }, std::nullopt },
        { "take 1 excluded", [] (Align& a, int&, int&, const float*&) { a.excludedTakes = { 1 }; }, std::nullopt },
        { "a later take excluded", [] (Align& a, int&, int&, const float*&) { a.excludedTakes = { 2 }; }, 100 },
        { "a step inside take 1", [] (Align& a, int&, int&, const float*&) { a.breakpoints.push_back ({ 1999, 2100.0 }); },
          std::nullopt },
        { "a step right after take 1", [] (Align& a, int&, int&, const float*&) { a.breakpoints.push_back ({ 2000, 2100.0 }); },
          100 },
        { "no breakpoint", [] (Align& a, int&, int&, const float*&) { a.breakpoints.clear(); }, std::nullopt },
        { "take 0 before the capture", [] (Align& a, int&, int&, const float*&) { a.breakpoints[0].captureFrame = -0.5; },
          std::nullopt },
        { "no capture frame", [] (Align& a, int&, int&, const float*&) { a.breakpoints[0].captureFrame = nan; },
          std::nullopt },
        { "exactly two takes left", [] (Align&, int& count, int&, const float*&) { count = 2100; }, 100 },
        { "one sample short", [] (Align&, int& count, int&, const float*&) { count = 2099; }, std::nullopt },
        { "take 0 past the end", [] (Align& a, int&, int&, const float*&) { a.breakpoints[0].captureFrame = 1e12; },
          std::nullopt },
        { "no take length", [] (Align&, int&, int& length, const float*&) { length = 0; }, std::nullopt },
        { "no samples", [] (Align&, int&, int&, const float*& data) { data = nullptr; }, std::nullopt },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Built anew for each case, because change edits the record.
        auto align = threeTakes();
        int count = static_cast<int> (samples.size());
        int length = takeLength;
        const float* data = samples.data();
        c.change (align, count, length, data);
        FakeEstimator estimator;
        estimator.capture = samples.data();
        // The fallback flag is 0 and the clock slope is known, so whenever the estimator is not
        // asked the label has to be "clock".
        const auto decision = assessCaptureIntegrity (data, count, align, length, 0, 1.0, estimator.function());
        EXPECT_EQ (estimator.askedAt, c.askedAt);
        if (c.askedAt)
        {
            EXPECT_EQ (estimator.askedLength, takeLength);
            EXPECT_EQ (decision.label, "acoustic");
        }
        else
            EXPECT_EQ (decision.label, "clock");
    }
}

TEST (CaptureIntegrity, AnAcceptedEstimateWinsWithinTheClocksBound)
{
    struct Case
    {
        const char* name;
        AcousticSlopeEstimate estimate;
        bool slopeKnown;
        // For the clock: its slope and the largest distance an accepted estimate may have from it.
        double slope, bound;
        int useFallback;
        double fallback;
        const char* label;
        double decided, acoustic, clock;
        bool acousticOk;
    };
    // The 0.25 bound is exact in binary, so 1.25 against 1.0 shows without rounding that the bound
    // itself is included. An estimate of 1.0005 is 480 ppm from the clock and loses to it, yet is
    // still reported with acousticOk true. With no clock the bound of 0.0 plays no part. A
    // rejected 1.01 is reported but not used, while an infinite estimate is reported as NaN and
    // not ok. A last slope that is NaN or negative gives way to the nominal 1.0.
    const Case cases[] {
        { "agrees with the clock", { 1.00005, true }, true, 1.00002, 1e-4, 0, 1.0, "acoustic", 1.00005, 1.00005, 1.00002, true },
        { "at the bound", { 1.25, true }, true, 1.0, 0.25, 0, 1.0, "acoustic", 1.25, 1.25, 1.0, true },
        { "beyond the bound", { 1.0005, true }, true, 1.00002, 1e-4, 0, 1.0, "clock", 1.00002, 1.0005, 1.00002, true },
        { "no clock", { 1.00005, true }, false, 1.0, 0.0, 1, 1.1, "acoustic_noclock", 1.00005, 1.00005, nan, true },
        { "rejected, clock known", { 1.01, false }, true, 1.00002, 1e-4, 1, 1.1, "clock", 1.00002, 1.01, 1.00002, false },
        { "rejected, last slope", { 1.01, false }, false, 1.0, 0.0, 1, 1.00003, "last", 1.00003, 1.01, nan, false },
        { "nothing, nominal", { nan, false }, false, 1.0, 0.0, 0, 1.00003, "nominal", 1.0, nan, nan, false },
        { "a last slope that is no slope", { nan, false }, false, 1.0, 0.0, 1, nan, "nominal", 1.0, nan, nan, false },
        { "a negative last slope", { nan, false }, false, 1.0, 0.0, 1, -1.0, "nominal", 1.0, nan, nan, false },
        { "a known slope that is no slope", { nan, false }, true, nan, 1e-4, 1, 1.00003, "last", 1.00003, nan, nan, false },
        { "an accepted infinite estimate", { INFINITY, true }, true, 1.00002, 1e-4, 0, 1.0, "clock", 1.00002, nan, 1.00002, false },
    };
    std::vector<float> samples (10000, 0.0f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The takes stay whole and steady in all these cases, so the estimator is asked and only
        // its answer and the slopes differ.
        auto align = threeTakes();
        align.slopeKnown = c.slopeKnown;
        align.slope = c.slope;
        align.slopeBound = c.bound;
        FakeEstimator estimator;
        estimator.capture = samples.data();
        estimator.answer = c.estimate;
        const auto decision = assessCaptureIntegrity (samples.data(), static_cast<int> (samples.size()), align, takeLength,
                                                      c.useFallback, c.fallback, estimator.function());
        EXPECT_EQ (decision.label, c.label);
        // Exact comparison works because the winning slope is handed through unchanged, with no
        // averaging of candidates.
        EXPECT_EQ (decision.decidedSlope, c.decided);
        EXPECT_EQ (decision.acousticOk, c.acousticOk);
        // NaN is unequal even to itself, so two missing slopes need this comparison to count as
        // the same.
        const auto same = [] (double a, double b) { return (std::isnan (a) && std::isnan (b)) || a == b; };
        EXPECT_TRUE (same (decision.acousticSlope, c.acoustic)) << decision.acousticSlope;
        EXPECT_TRUE (same (decision.clockSlope, c.clock)) << decision.clockSlope;
    }
}

TEST (CaptureIntegrity, WithoutAnAcousticEstimateTheClockOrTheFallbackDecides)
{
    std::vector<float> samples (10000, 0.0f);
    auto align = threeTakes();
    // The fallback is enabled with 1.1 here, which shows that a known clock slope comes before it.
    auto decision = assessCaptureIntegrity (samples.data(), static_cast<int> (samples.size()), align, takeLength, 1, 1.1, noAcousticEstimate);
    EXPECT_EQ (decision.label, "clock");
    EXPECT_EQ (decision.decidedSlope, 1.00002);
    EXPECT_TRUE (std::isnan (decision.acousticSlope));
    EXPECT_FALSE (decision.acousticOk);

    // Only the flag is cleared; 1.00002 stays in the record and must be ignored.
    align.slopeKnown = false;
    decision = assessCaptureIntegrity (samples.data(), static_cast<int> (samples.size()), align, takeLength, 1, 1.1, noAcousticEstimate);
    EXPECT_EQ (decision.label, "last");
    EXPECT_EQ (decision.decidedSlope, 1.1);
    // With the flag at 0 the offered 1.1 is not used and the slope becomes 1.0.
    decision = assessCaptureIntegrity (samples.data(), static_cast<int> (samples.size()), align, takeLength, 0, 1.1, noAcousticEstimate);
    EXPECT_EQ (decision.label, "nominal");
    EXPECT_EQ (decision.decidedSlope, 1.0);
    decision = assessCaptureIntegrity (samples.data(), static_cast<int> (samples.size()), align, takeLength, 0, 1.1, {});
    EXPECT_EQ (decision.label, "nominal"); // an empty estimator is no estimate
}

TEST (CaptureIntegrity, ACopyOfTheAlignRecordOwnsItsVectors)
{
    auto original = threeTakes();
    original.breakpoints.push_back ({ 48000, 48101.5 });
    original.excludedTakes = { 2 };
    original.slopeCorrection = true;
    original.baseSlope = 0.99999;
    original.referenceOffset = 12.5;
    // Taken before any change, so it holds the values that copy must still have at the end.
    const auto kept = original;

    const Align copy (original);
    EXPECT_EQ (copy, kept);
    // The changes cover an element written in place, a vector that grows and one that is emptied.
    original.breakpoints[1].captureFrame = 0.0;
    original.breakpoints.push_back ({ 96000, 1.0 });
    original.excludedTakes.clear();
    EXPECT_EQ (copy, kept);
    EXPECT_NE (copy.breakpoints.data(), original.breakpoints.data());
}
} // namespace
