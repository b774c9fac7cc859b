/*
 * Builds text in fixed-capacity buffers and compares it with literal strings in the printf forms
 * or, for time stamps, with strftime run on the same instant. The number, address and time checks
 * walk a table with fresh buffers for every row, while the capacity check reuses one buffer after
 * clearing it.
 */
#include "common/crash/signal_safe_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>

using RezovErizo::FixedText;
using RezovErizo::FixedTextOf;

namespace
{
TEST (SignalSafeText, FormatsNumbersAsPrintfWould)
{
    struct Case
    {
        long long value;
        int width;
        const char* decimal;    // "%*lld"
        const char* zeroPadded; // "%0*lld"
    };
    // Width is a minimum and counts the sign: 123 at width 2 keeps its three digits, and -5 at
    // width 3 becomes " -5" or "-05". LLONG_MIN is listed because its magnitude does not fit in a
    // long long.
    const Case cases[] = {
        { 0, 0, "0", "0" },
        { 7, 2, " 7", "07" },
        { 63, 2, "63", "63" },
        { 123, 2, "123", "123" },
        { -5, 3, " -5", "-05" },
        { LLONG_MAX, 0, "9223372036854775807", "9223372036854775807" },
        { LLONG_MIN, 0, "-9223372036854775808", "-9223372036854775808" },
    };
    for (const auto& c : cases)
    {
        FixedTextOf<64> decimal, zeroPadded;
        decimal.addDecimal (c.value, c.width);
        zeroPadded.addZeroPadded (c.value, c.width);
        EXPECT_STREQ (decimal.text(), c.decimal) << c.value;
        EXPECT_STREQ (zeroPadded.text(), c.zeroPadded) << c.value;
    }
}

TEST (SignalSafeText, FormatsAddressesInTheFormOfPercentP)
{
    const std::pair<std::uintptr_t, const char*> cases[] = {
        { 0, "0x0" },
        { 0x7f3a1b2c, "0x7f3a1b2c" },
        { UINTPTR_MAX, "0xffffffffffffffff" },
    };
    for (const auto& [value, expected] : cases)
    {
        FixedTextOf<32> text;
        EXPECT_STREQ (text.addAddress (value).text(), expected);
    }
}

TEST (SignalSafeText, CutsAtTheCapacityAndStaysTerminated)
{
    FixedTextOf<8> text;
    // The capacity of 8 includes the terminator, so seven characters of "Signal: " fit, and its
    // trailing space and the "11" are lost.
    text.add ("Signal: ").addDecimal (11);
    EXPECT_STREQ (text.text(), "Signal:");
    EXPECT_EQ (text.length(), 7u);
    EXPECT_TRUE (text.isCut());

    text.clear();
    text.add (nullptr).add ("ok");
    EXPECT_STREQ (text.text(), "ok");
    EXPECT_FALSE (text.isCut());
}

TEST (SignalSafeText, TimeStampsMatchStrftimeOverCalendarEdges)
{
    const long long instants[] = {
        0,            // the epoch
        -1,           // the second before it
        951782399,    // 2000-02-28 23:59:59, before a leap day of a century divisible by 400
        951868800,    // 2000-03-01
        1709164800,   // 2024-02-29
        4107542399,   // 2100-02-28 23:59:59: no leap day in 2100
        4107542400,   // 2100-03-01
        253402300799, // 9999-12-31 23:59:59
    };
    for (const long long instant : instants)
    {
        const std::time_t time = static_cast<std::time_t> (instant);
        std::tm broken {};
        // gmtime_r works in UTC, so the expected text does not depend on the machine's time zone;
        // -1 gives 1969-12-31_23-59-59.
        ASSERT_NE (gmtime_r (&time, &broken), nullptr);
        char expected[32];
        std::strftime (expected, sizeof (expected), "%Y-%m-%d_%H-%M-%S", &broken);

        FixedTextOf<32> text;
        EXPECT_STREQ (text.addTimeStamp (instant).text(), expected) << instant;
    }
}
} // namespace
