// Default channel names: the word each role gives, unknown roles, and the number for
// 0-based indices at and below zero.

#include "wizard/device_selection/channel_name_formatter.h"

#include <gtest/gtest.h>

#include <climits>

namespace
{
using RezovErizo::ChannelNameFormatter::ChannelType;
using RezovErizo::ChannelNameFormatter::getDefaultChannelName;

struct NameCase
{
    int index;
    std::int32_t type;
    const char* expected;
};

TEST (ChannelNameFormatter, GivesTheRoleWordAndTheOneBasedNumber)
{
    const NameCase cases[] = {
        { 0, 1, "Speaker 1" },
        { 11, 3, "Sub 12" },
        { 4, 0, "Input 5" },
        { 2, 2, "Channel 3" },
        { 0, 7, "Channel 1" },
        { 9, -1, "Channel 10" },
        { -1, 1, "Speaker 0" },
        { -5, 3, "Sub -4" },
        { 999999, 1, "Speaker 1000000" },
        { INT_MAX, 1, "Speaker 2147483648" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (getDefaultChannelName (c.index, static_cast<ChannelType> (c.type)), c.expected)
            << "index " << c.index << ", type " << c.type;
}
} // namespace
