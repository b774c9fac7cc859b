#pragma once

#include <cstdint>
#include <string>

namespace RezovErizo::ChannelNameFormatter
{
/** The role of a channel that decides the word of its default name. Values outside the
    enumerators are possible (they come from stored numbers) and name a "Channel". */
enum class ChannelType : std::int32_t
{
    input = 0,
    speaker = 1,
    channel = 2,
    sub = 3,
};

/** The display name of a channel without a user-chosen name: the role's word, a blank and
    the 1-based number, e.g. (0, speaker) gives "Speaker 1". Stateless; any thread. */
std::string getDefaultChannelName (int index, ChannelType type);
} // namespace RezovErizo::ChannelNameFormatter
