#include "wizard/device_selection/channel_name_formatter.h"

#include <sstream>

namespace RezovErizo::ChannelNameFormatter
{
namespace
{
const char* wordFor (ChannelType type)
{
    switch (type)
    {
        case ChannelType::input: return "Input";
        case ChannelType::speaker: return "Speaker";
        case ChannelType::sub: return "Sub";
        case ChannelType::channel: break;
    }
    return "Channel";
}
} // namespace

std::string getDefaultChannelName (int index, ChannelType type)
{
    // A default-constructed stream: the classic locale, so no digit grouping or fill.
    std::ostringstream name;
    // Widened first: index + 1 must not overflow for the largest int.
    name << wordFor (type) << ' ' << static_cast<long long> (index) + 1;
    return name.str();
}
} // namespace RezovErizo::ChannelNameFormatter
